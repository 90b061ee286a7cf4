// SPDX-License-Identifier: Apache-2.0
#include "read_ahead/schedule.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <new>
#include <ranges>
#include <string_view>

#include "common/names.hpp"

namespace crs {

namespace {

// What reading a manifest counts for beyond twice its size. The reader allocates at its
// peak up to 9.5 times the file's size beyond a fixed 70 KB (measured on the 2422 real
// manifests of the benchmarks' corpus), but touches far less (its node arrays are
// reserved ahead), and no worker runs under a limit of allocations (ShareOfThisProcess):
// resident memory, what the peak is, grew by at most the size beyond the bytes and 80 KB
// (measured on real manifests of 4 KB to 2.7 MB read alone, and 14 at once).
constexpr std::size_t kParseFixed = std::size_t{80} << 10;

// A worker takes about this many times as long to read and name a byte of a manifest as
// the run takes to write it and go on (on 15 CPUs, about 20 ns against 2): a manifest
// read only once the run is this many times its size in bytes before it keeps the run
// waiting, such as one of 2.7 MB, which takes about 50 ms.
constexpr std::size_t kReadToTake = 8;
// The run's own work on each manifest, in bytes of a manifest's worth.
constexpr std::size_t kTakePerManifest = std::size_t{4} << 10;
// Sizes from this one on order alike, so that no reckoning with them overflows.
constexpr std::size_t kLargestOrdered = std::size_t{1} << 40;
// A later category's manifests that are read before it begins, while the run is still on
// the one before: at most a quarter of the held budget, and a window's share of claims, so
// that the claims of later categories still leave room for them all.
constexpr std::size_t kEarlyShare = 4;
constexpr std::size_t kEarlyClaims = kClaimsPerWorker;
// A manifest of this size or more of a category beyond the next is read further ahead,
// behind the current and the next category rather than behind every category before its
// own: its read, 20 ms a megabyte, would else start too late when the categories before
// it are small. Categories are foreseen while the queue holds fewer than this many
// windows of claims, so that such manifests are known in time. At most a quarter of the
// held budget is queued so, beside as much that goes ahead of the current category's rest.
constexpr std::size_t kFarAheadSize = std::size_t{1} << 20;
constexpr std::size_t kFarAheadShare = 4;
constexpr std::size_t kForeseenWindows = 4;
// The largest manifest, by the size its directory's reading saw, that the run reads ahead
// itself while it waits for a worker: a few milliseconds of reading at most, by which it
// may be late for the one it waits for.
constexpr std::size_t kHelpedSize = std::size_t{256} << 10;

// When each manifest of a category must start, in bytes that the run takes from its
// category's start on, given their sizes in the run's order: negative for those that must
// start before it. Ordered by it, and of equal starts in the run's order, they are read in
// time for the run.
class StartOrder {
 public:
  std::int64_t Next(std::size_t size) {
    const std::size_t ordered = std::min(size, kLargestOrdered);
    const auto start = static_cast<std::int64_t>(before_) - static_cast<std::int64_t>(kReadToTake * ordered);
    before_ += ordered + kTakePerManifest;
    return start;
  }

 private:
  std::uint64_t before_ = 0;
};

// The first path that may lie below the directory `directory`: the directory and a
// slash, as the entries' paths are compared with it, without making that text.
struct FirstBelow {
  std::string_view directory;
};

// Whether `path` comes before the directory of `below` and a slash, in bytes as
// std::string orders them: the map's lower bound of the paths below it.
bool operator<(std::string_view path, FirstBelow below) {
  const std::string_view directory = below.directory;
  const std::string_view head = path.substr(0, directory.size());
  if (const std::strong_ordering order = head <=> directory.substr(0, head.size()); order != 0) return order < 0;
  return path.size() <= directory.size() || static_cast<unsigned char>(path[directory.size()]) < '/';
}

}  // namespace

std::size_t ReadingCost(std::size_t size) { return size + size + kParseFixed; }

Foreseen ForeseenOrder(std::vector<ForeseenExperiment> experiments, bool sort, const ReadAheadBudgets& budgets) {
  if (sort) std::ranges::sort(experiments, {}, &ForeseenExperiment::path);
  std::vector<std::pair<std::int64_t, std::size_t>> starts;
  starts.reserve(experiments.size());
  StartOrder starting;
  for (std::size_t index = 0; index < experiments.size(); ++index) {
    starts.emplace_back(starting.Next(experiments[index].size), index);
  }
  std::ranges::sort(starts);
  Foreseen foreseen;
  foreseen.manifests.reserve(experiments.size());
  foreseen.sizes.reserve(experiments.size());
  std::size_t earlyBytes = 0;
  for (const auto& [start, index] : starts) {
    ForeseenExperiment& experiment = experiments[index];
    if (foreseen.early == foreseen.manifests.size() && start < 0 && foreseen.early < kEarlyClaims &&
        earlyBytes + experiment.size <= budgets.held / kEarlyShare) {
      ++foreseen.early;
      earlyBytes += experiment.size;
    }
    foreseen.manifests.push_back(std::move(experiment.path.append(kManifestSuffix)));
    foreseen.sizes.push_back(experiment.size);
  }
  return foreseen;
}

void ReadAheadSchedule::Plan(std::vector<std::string> categories,
                             std::vector<std::pair<FileIdentity, std::size_t>> written, bool sort) {
  std::ranges::sort(written, [](const auto& a, const auto& b) {
    return std::pair(a.first.device, a.first.inode) < std::pair(b.first.device, b.first.inode);
  });
  categories_ = std::move(categories);
  written_ = std::move(written);
  sort_ = sort;
}

bool ReadAheadSchedule::StillWritten(const FileIdentity& identity) const {
  // Of a file that several categories write, the last one counts.
  for (auto at =
           std::ranges::lower_bound(written_, std::pair(identity.device, identity.inode), {},
                                    [](const auto& entry) { return std::pair(entry.first.device, entry.first.inode); });
       at != written_.end() && at->first == identity; ++at) {
    if (at->second >= current_) return true;
  }
  return false;
}

bool ReadAheadSchedule::Begin(std::size_t category, const std::vector<std::string>& paths) {
  // A category passed over without a listing (a check goes on past one that failed)
  // leaves what was foreseen of it.
  for (std::size_t passed = begun_; passed < category && passed < categories_.size(); ++passed) {
    const auto [from, to] = EntriesOf(passed);
    for (auto at = from; at != to;) {
      NearBy(at->second);
      Drop(at++);
    }
  }
  const bool readsAhead = window_ > 0;
  // Its manifests queued far ahead are near now.
  if (readsAhead) {
    const auto [from, to] = EntriesOf(category);
    for (auto at = from; at != to; ++at) NearBy(at->second);
  }
  begun_ = category + 1;
  current_ = category;
  listed_ = true;
  if (!readsAhead) return false;
  try {
    return Reconcile(category, paths);
  } catch (const std::bad_alloc&) {
    // What was read before the listing may not be taken unchecked, nor what it does not
    // hold at all: the run reads the whole category in its turn.
    byPlace_.clear();
    const auto [from, to] = EntriesOf(category);
    for (auto at = from; at != to;) Drop(at++);
    return !queue_.empty();
  }
}

bool ReadAheadSchedule::Reconcile(std::size_t category, const std::vector<std::string>& paths) {
  // Each listed path's entry by its place, for the run to take it without a look-up; none
  // for a path that the run is to read itself.
  byPlace_.clear();
  byPlace_.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto [at, inserted] = entries_.try_emplace(path);
    Entry& entry = at->second;
    if (inserted) entry.category = category;
    if (entry.category != category || entry.stage == Stage::kLeftInQueue || entry.stage == Stage::kLeftToReader ||
        entry.place != kUnplaced) {
      byPlace_.push_back(entries_.end());  // another category's, or a path listed twice
      continue;
    }
    entry.place = byPlace_.size();
    byPlace_.push_back(at);
  }
  // The listing is the truth: what it does not hold goes, and what was read before it
  // must still be the file it was.
  bool queued = false;
  const auto [from, to] = EntriesOf(category);
  for (auto at = from; at != to;) {
    const auto next = std::next(at);
    Entry& entry = at->second;
    if (entry.category < category || (entry.category == category && entry.place == kUnplaced)) {
      Drop(at);
    } else if (entry.category == category && entry.stage != Stage::kQueued) {
      // Read early in the order of its directory, which the listing's may not follow, it
      // widens the category's window rather than fill it: else a listing that lists in
      // another order, as find does a directory of more than 10,000 names, would find
      // the window full of manifests that the run needs only later.
      entry.window = Window::kWidening;
      ++currentClaims_;
      ++widened_;
      if (entry.stage == Stage::kReading) {
        entry.stage = Stage::kReadingListed;
      } else if (entry.read) {
        // Held: a worker checks that a file read early is still the one read, not the run.
        queue_.push_front(at);
        entry.stage = Stage::kQueuedForCheck;
        queued = true;
      }
    }
    at = next;
  }
  return QueueAnew(category) || queued;
}

bool ReadAheadSchedule::QueueAnew(std::size_t category) {
  // The places of what is still queued, by when each read must start in the listing's
  // order, with the sizes that its directory's reading saw; of equal starts, the
  // listing's order.
  std::vector<std::pair<std::int64_t, std::size_t>> starts;
  starts.reserve(byPlace_.size());
  StartOrder starting;
  for (std::size_t place = 0; place < byPlace_.size(); ++place) {
    const Handle at = byPlace_[place];
    const std::int64_t start = starting.Next(at == entries_.end() ? 0 : at->second.size);
    if (at != entries_.end() && at->second.stage == Stage::kQueued) starts.emplace_back(start, place);
  }
  std::ranges::sort(starts);
  // The checks first, as claimed already, then the category by its starts, then the rest:
  // what is queued of the category and still wanted is among its starts.
  std::deque<Handle> requeued;
  const auto isCheck = [](Handle at) { return at->second.stage == Stage::kQueuedForCheck; };
  const auto isStarted = [&](Handle at) {
    return at->second.category == category && at->second.stage == Stage::kQueued;
  };
  std::ranges::copy_if(queue_, std::back_inserter(requeued), isCheck);
  for (const auto& [start, place] : starts) requeued.push_back(byPlace_[place]);
  std::ranges::copy_if(queue_, std::back_inserter(requeued), [&](Handle at) { return !isCheck(at) && !isStarted(at); });
  queue_.swap(requeued);
  return !starts.empty();
}

void ReadAheadSchedule::End() {
  listed_ = false;
  byPlace_.clear();
  const auto [from, to] = EntriesOf(current_);
  for (auto at = from; at != to;) {
    const auto next = std::next(at);
    if (at->second.category <= current_) Drop(at);
    at = next;
  }
  ++current_;
}

std::pair<ReadAheadSchedule::Handle, ReadAheadSchedule::Handle> ReadAheadSchedule::EntriesOf(std::size_t category) {
  if (category >= categories_.size()) return {entries_.begin(), entries_.end()};
  // Its paths, and only they, start with its directory and a slash.
  const std::string& directory = categories_[category];
  const auto from = entries_.lower_bound(FirstBelow{directory});
  auto to = from;
  while (to != entries_.end() && to->first.size() > directory.size() && to->first.starts_with(directory) &&
         to->first[directory.size()] == '/') {
    ++to;
  }
  return {from, to};
}

void ReadAheadSchedule::Drop(Handle at) {
  Entry& entry = at->second;
  switch (entry.stage) {
    case Stage::kQueued: entry.stage = Stage::kLeftInQueue; return;
    case Stage::kReading:
    case Stage::kReadingListed:
    case Stage::kChecking: entry.stage = Stage::kLeftToReader; return;
    case Stage::kLeftInQueue:
    case Stage::kLeftToReader: return;
    case Stage::kQueuedForCheck:
      // Queued: the queue lets it go when it comes to its turn.
      heldBytes_ -= entry.bytes;
      Unclaim(entry);
      entry.read.reset();
      entry.stage = Stage::kLeftInQueue;
      return;
    case Stage::kHeld:
      heldBytes_ -= entry.bytes;
      Unclaim(entry);
      entries_.erase(at);
      return;
  }
}

void ReadAheadSchedule::NearBy(Entry& entry) {
  if (!entry.farAhead) return;
  farAheadBytes_ -= entry.size;
  entry.farAhead = false;
}

void ReadAheadSchedule::Unclaim(Entry& entry) {
  --claimed_;
  if (entry.window == Window::kCurrent || entry.window == Window::kWidening) --currentClaims_;
  if (entry.window == Window::kWidening) --widened_;
  entry.window = Window::kNone;
}

void ReadAheadSchedule::PruneQueue() {
  while (!queue_.empty()) {
    const Handle front = queue_.front();
    if (front->second.stage != Stage::kLeftInQueue && front->second.category >= current_) return;
    queue_.pop_front();
    entries_.erase(front);
  }
}

bool ReadAheadSchedule::Claimable() {
  PruneQueue();
  if (queue_.empty()) return false;
  const Entry& front = queue_.front()->second;
  if (front.stage == Stage::kQueuedForCheck) return true;  // claimed already
  // The current category's entries, which the queue holds first, have a window of their
  // own: later categories' claims never keep a worker from what the run needs next.
  if (front.category == current_ && listed_) return currentClaims_ - widened_ < window_;
  return claimed_ - currentClaims_ < window_;
}

bool ReadAheadSchedule::HasWork() {
  // The next category's directory is read as soon as the current one begins, so that its
  // longest reads can start in time; later ones while the queue holds a few windows.
  return Claimable() || (!foreseeing_ && nextForeseen_ < categories_.size() &&
                         (queue_.size() < kForeseenWindows * window_ || (listed_ && nextForeseen_ == current_ + 1)));
}

ReadAheadSchedule::Work ReadAheadSchedule::Claim() {
  if (!Claimable()) {
    // One directory is read at a time, so that categories are queued in the run's order
    // whichever read would end first.
    foreseeing_ = true;
    return {.kind = Work::Kind::kForesee, .entry = entries_.end(), .category = nextForeseen_++};
  }
  const Handle at = queue_.front();
  queue_.pop_front();
  Entry& entry = at->second;
  if (entry.stage == Stage::kQueuedForCheck) {
    entry.stage = Stage::kChecking;
    return {.kind = Work::Kind::kCheck, .entry = at, .category = entry.category};
  }
  if (entry.category == current_ && listed_) {
    entry.window = Window::kCurrent;
    ++currentClaims_;
  } else {
    entry.window = Window::kLater;
  }
  entry.stage = Stage::kReading;
  ++claimed_;
  return {.kind = Work::Kind::kRead, .entry = at, .category = entry.category};
}

bool ReadAheadSchedule::Foreseeable(std::size_t category) const {
  return category > current_ || (category == current_ && !listed_);  // else its listing is known
}

bool ReadAheadSchedule::Queue(std::size_t category, Foreseen foreseen) {
  if (!Foreseeable(category)) return false;
  // Those of the category after the current one that must start before it begins go
  // ahead of what the current one has left; at most a window's share of claims.
  const bool ahead = category == current_ + 1 && listed_;
  const auto early = static_cast<std::ptrdiff_t>(ahead ? foreseen.early : 0);
  // Those of a category beyond the next that are large go behind the current and the
  // next category, and behind those of the categories before their own that went there.
  const bool beyond = category > current_ + 1;
  std::size_t farEnd = 0;
  while (beyond && farEnd < queue_.size() &&
         (queue_[farEnd]->second.category <= current_ + 1 || queue_[farEnd]->second.farAhead)) {
    ++farEnd;
  }
  bool queued = false;
  try {
    auto earlyEnd = queue_.begin();
    for (std::size_t index = 0; index < foreseen.manifests.size(); ++index) {
      const auto [at, inserted] = entries_.try_emplace(std::move(foreseen.manifests[index]));
      if (!inserted) continue;  // a category listed twice: the first counts
      at->second.category = category;
      at->second.size = foreseen.sizes[index];
      if (std::cmp_less(index, early)) {
        earlyEnd = std::next(queue_.insert(earlyEnd, at));
      } else if (beyond && foreseen.sizes[index] >= kFarAheadSize &&
                 farAheadBytes_ + foreseen.sizes[index] <= budgets_.held / kFarAheadShare) {
        at->second.farAhead = true;
        farAheadBytes_ += foreseen.sizes[index];
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(farEnd++), at);
      } else {
        queue_.push_back(at);
      }
      queued = true;
    }
  } catch (const std::bad_alloc&) {
    queued = !queue_.empty();  // what is not queued, the run reads in its turn
  }
  return queued;
}

bool ReadAheadSchedule::MayRead(Handle at, std::size_t size, std::size_t cost) const {
  return at->second.stage == Stage::kLeftToReader || &at->second == awaited_ ||
         (heldBytes_ + size <= budgets_.held && readingBytes_ + cost <= budgets_.reading);
}

void ReadAheadSchedule::CheckedWhileRead(Handle at) {
  if (at->second.stage == Stage::kReadingListed) at->second.stage = Stage::kReading;
}

bool ReadAheadSchedule::Hold(Handle at, std::optional<ManifestRead> read) {
  Entry& entry = at->second;
  entry.bytes = read ? read->childData.size() : 0;
  entry.read = std::move(read);
  heldBytes_ += entry.bytes;
  const bool wanted = entry.stage != Stage::kLeftToReader;
  entry.stage = Stage::kHeld;
  if (!wanted) {
    Drop(at);
    return false;
  }
  return &entry == awaited_;
}

ReadAheadSchedule::Rechecked ReadAheadSchedule::Checked(Handle at, bool same) {
  Entry& entry = at->second;
  Rechecked checked;
  if (!same) {
    // The run reads it in its turn.
    heldBytes_ -= entry.bytes;
    entry.bytes = 0;
    checked.changed = std::move(entry.read);
    entry.read.reset();
  }
  const bool wanted = entry.stage != Stage::kLeftToReader;
  entry.stage = Stage::kHeld;
  if (wanted) {
    checked.awaited = &entry == awaited_;
  } else {
    Drop(at);
  }
  return checked;
}

std::optional<ReadAheadSchedule::Handle> ReadAheadSchedule::ToTake(std::size_t place, const std::string& path) {
  const auto at = place < byPlace_.size() ? byPlace_[place] : entries_.find(path);
  if (at == entries_.end() || at->second.category != current_) return std::nullopt;
  Entry& entry = at->second;
  switch (entry.stage) {
    case Stage::kLeftInQueue:
    case Stage::kLeftToReader: return std::nullopt;
    case Stage::kQueued:
      // Not begun: the run reads it itself rather than wait for a worker.
      entry.stage = Stage::kLeftInQueue;
      return std::nullopt;
    default: return at;
  }
}

bool ReadAheadSchedule::Pending(Handle at) {
  const Stage stage = at->second.stage;
  return stage == Stage::kReading || stage == Stage::kReadingListed || stage == Stage::kChecking;
}

std::optional<ReadAheadSchedule::Handle> ReadAheadSchedule::ClaimToHelp() {
  PruneQueue();
  if (queue_.empty()) return std::nullopt;
  const Handle at = queue_.front();
  Entry& entry = at->second;
  if (entry.stage != Stage::kQueued || entry.category != current_ || entry.size > kHelpedSize ||
      currentClaims_ - widened_ >= window_ || heldBytes_ + entry.size > budgets_.held ||
      readingBytes_ + ReadingCost(entry.size) > budgets_.reading) {
    return std::nullopt;
  }
  queue_.pop_front();
  entry.window = Window::kCurrent;
  ++currentClaims_;
  entry.stage = Stage::kReading;
  ++claimed_;
  return at;
}

ReadAheadSchedule::Taken ReadAheadSchedule::Take(Handle at) {
  Entry& entry = at->second;
  Taken taken{.read = std::move(entry.read), .check = entry.stage == Stage::kQueuedForCheck, .stamp = entry.stamp};
  heldBytes_ -= entry.bytes;
  Unclaim(entry);
  awaited_ = nullptr;
  if (taken.check) {
    // Still queued for its check, which the run now makes itself: the queue lets it go.
    entry.stage = Stage::kLeftInQueue;
  } else {
    entries_.erase(at);
  }
  return taken;
}

ReadAheadSchedule::Counts ReadAheadSchedule::Tally() const {
  return {.held = heldBytes_, .reading = readingBytes_, .claims = claimed_};
}

}  // namespace crs
