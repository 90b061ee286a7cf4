// SPDX-License-Identifier: Apache-2.0
#include "run/read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <ranges>
#include <semaphore>
#include <string_view>
#include <utility>

#include "common/c_owner.hpp"
#include "common/names.hpp"
#include "name_reader/manifest_name.hpp"
#include "system/file_io.hpp"
#include "system/interruption.hpp"

namespace crs {

namespace {

// A directory stream and the descriptor it reads, closed on every way out.
using DirectoryStream = COwner<DIR, ::closedir>;

// Each worker's stack, whatever `ulimit -s` says: a thread otherwise gets the limit, so a
// small one would leave a worker too little and a large one would reserve that much
// address space for every worker (8 MiB each by default). Nothing a worker runs recurses
// with the document: reading and naming a manifest measured at most 12 KiB of stack (21
// KiB under AddressSanitizer) over the corpora and nests as deep as the limit lets them,
// so 256 KiB leaves ten times that for a libc or libyaml that takes more.
constexpr std::size_t kWorkerStack = std::size_t{256} << 10;

// How many manifests the workers may have claimed beyond the one the run waits for,
// per worker: enough to keep every worker busy, few enough that a category of small
// manifests does not queue up thousands of results.
constexpr std::size_t kClaimsPerWorker = 32;

// At most this many taken manifests, and bytes of them, wait for a worker to free them:
// the run hands them over rather than free them itself, which returned memory to the
// system hundreds of times a run, each a TLB flush that it waited for on every CPU.
// Beyond either bound it frees them itself.
constexpr std::size_t kSpentCapacity = 64;
constexpr std::size_t kSpentBytes = std::size_t{4} << 20;
// What a worker frees at a time, with the lock let go.
constexpr std::size_t kSpentBatch = 16;

// The descriptors that the run needs at once beyond those open when it starts the
// workers: a combined file, a manifest, the two pipes of a child and the child's copy
// of the null device, two for a walk of one component at a time, and the file in
// memory and error pipe of a print that runs on meanwhile; and the second one that the
// worker reading a category's directory holds while it asks a manifest's size.
constexpr std::size_t kRunDescriptors = 11;

// What reading a manifest of `size` bytes counts for in the budget while it is read and
// named: the bytes and the name reader's memory, once more the size beyond a fixed part.
// The reader allocates at its peak up to 9.5 times the file's size beyond a fixed 70 KB
// (measured on the 2422 real manifests of the benchmarks' corpus), but touches far less
// (its node arrays are reserved ahead), and no worker runs under a limit of allocations
// (ShareOfThisProcess): resident memory, what the peak is, grew by at most the size
// beyond the bytes and 80 KB (measured on real manifests of 4 KB to 2.7 MB read alone,
// and 14 at once).
constexpr std::size_t kParseFixed = std::size_t{80} << 10;
std::size_t ReadingCost(std::size_t size) { return size + size + kParseFixed; }

// The descriptors of a listing started ahead of its turn that the run holds beside its
// own: the read ends of the child's two streams (its start takes no more than a child
// in its turn, whose place it has while it starts).
constexpr std::size_t kListingAheadDescriptors = 2;

// The descriptors beyond the open ones and the run's own that the soft limit leaves.
std::size_t DescriptorsToSpare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t open = 0;
  if (const DirectoryStream descriptors(::opendir("/proc/self/fd")); descriptors != nullptr) {
    while (const dirent* entry = ::readdir(descriptors.get())) {
      if (entry->d_name[0] != '.') ++open;
    }
    --open;  // the listing's own
  } else {
    // Without /proc (or at the limit already): test the first descriptors one by one.
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
      if (::fcntl(descriptor, F_GETFD) != -1) ++open;
    }
  }
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  return allowed > open + kRunDescriptors ? allowed - open - kRunDescriptors : 0;
}

// Whether threads count against a limit of processes (RLIMIT_NPROC) that the children
// must also fit under.
bool ProcessesLimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

// Waits until the ended thread `thread` no longer counts as a process of the user: the
// kernel lets a join return a moment before it releases the thread's place. It runs
// while the workers wait, so it allocates nothing: a failure here would leave the
// constructor with them running, and the pool's teardown would wait for them for ever.
void AwaitRelease(pid_t thread) noexcept {
  constexpr std::string_view kTasks = "/proc/self/task/";
  std::array<char, kTasks.size() + std::numeric_limits<pid_t>::digits10 + 3> entry{};
  const auto [end, failed] = std::to_chars(std::ranges::copy(kTasks, entry.begin()).out, &entry.back(), thread);
  if (failed != std::errc()) return;
  *end = '\0';
  for (int tries = 0; tries < 100000 && ::access(entry.data(), F_OK) == 0; ++tries) std::this_thread::yield();
}

ManifestRead ReadOpened(Result<std::optional<FileDescriptor>> opened, const std::string& path,
                        const BeforeReading& before = {}) {
  ManifestRead read;
  if (!opened) {
    read.error = std::move(opened.error());
    return read;
  }
  const std::optional<FileDescriptor>& found = *opened;
  if (!found) return read;
  if (before) {
    if (std::optional<Error> refused = before(path, found->Get())) {
      read.error = std::move(refused);
      return read;
    }
  }
  Result<std::string> childData = ReadToEnd(found->Get(), path);
  if (!childData) {
    read.error = std::move(childData.error());
    return read;
  }
  read.found = ManifestRead::Found::kManifest;
  read.childData = std::move(*childData);
  Result<ManifestName> named = GetCRName(read.childData, path);
  if (named) {
    read.name = std::move(*named);
  } else {
    read.error = std::move(named.error());
  }
  return read;
}

}  // namespace

ManifestRead ReadManifest(int root, const std::string& path, const BeforeReading& before) {
  return ReadOpened(OpenFileIfExists(root, path), path, before);
}

ProcessShare ShareOfThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const std::size_t cpus =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<std::size_t>(CPU_COUNT(&allowed)) : 0;
  // The run's own thread does the children, the writes and what no worker has begun;
  // the others read. From two CPUs on one worker beside it wins (it parses while the run
  // does the rest, and the run reads itself what it finds still queued), and on three and
  // four a worker per CPU beyond the first beats one alone. None starts under a limit of
  // address space or of data: what the workers hold within their budgets would fail the
  // run's own allocations where one CPU's run goes on.
  const std::size_t wanted = cpus > 1 && AllocationLimit() == RLIM_INFINITY ? cpus - 1 : 0;
  // Each worker holds one descriptor at a time; the run keeps what it needs itself, and
  // a listing ahead takes only what is left then, so that under a tight limit the run
  // fails only where it would without it.
  const std::size_t spare = DescriptorsToSpare();
  const std::size_t workers = std::min(wanted, spare);
  return ProcessShare{.workers = workers, .listsAhead = spare - workers >= kListingAheadDescriptors};
}

bool FileStamp::operator==(const FileStamp& other) const {
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return identity == other.identity && size == other.size && same(modified, other.modified) &&
         same(changed, other.changed);
}

namespace {

// The file open at `descriptor` as it is now, or why fstat could not say.
std::expected<FileStamp, SystemError> StampOf(int descriptor) {
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(SystemError{errno});
  return FileStamp{.identity = {status.st_dev, status.st_ino},
                   .size = status.st_size,
                   .modified = status.st_mtim,
                   .changed = status.st_ctim};
}

// Whether the manifest at `path` is still the file `stamp` that was read early.
bool Unchanged(int root, const std::string& path, const FileStamp& stamp) {
  const Result<std::optional<FileDescriptor>> opened = OpenFileIfExists(root, path);
  if (!opened) return false;
  const std::optional<FileDescriptor>& found = *opened;
  if (!found) return false;
  const std::expected<FileStamp, SystemError> now = StampOf(found->Get());
  return now && *now == stamp;
}

// The manifest read from `opened`, or none when the run is to read it itself. A failure
// ends the run with the record of the run's own read: a worker may lack what the run
// has (descriptors, memory), so it hands the manifest back.
std::optional<ManifestRead> ReadToHold(Result<std::optional<FileDescriptor>> opened, const std::string& path) {
  try {
    ManifestRead read = ReadOpened(std::move(opened), path);
    if (read.error) return std::nullopt;
    return read;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The bytes that the read `read` holds.
std::size_t BytesOf(const std::optional<ManifestRead>& read) { return read ? read->childData.size() : 0; }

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
// the one before: at most this many bytes of them, and a window's share of claims, so
// that the claims of later categories still leave room for them all.
constexpr std::size_t kEarlyBytes = ReadAheadPool::kBudget / 4;
constexpr std::size_t kEarlyClaims = kClaimsPerWorker;
// A manifest of this size or more of a category beyond the next is read further ahead,
// behind the current and the next category rather than behind every category before its
// own: its read, 20 ms a megabyte, would else start too late when the categories before
// it are small. Categories are foreseen while the queue holds fewer than this many
// windows of claims, so that such manifests are known in time. At most a quarter of the
// budget is queued so, beside as much that goes ahead of the current category's rest.
constexpr std::size_t kFarAheadSize = std::size_t{1} << 20;
constexpr std::size_t kFarAheadBytes = ReadAheadPool::kBudget / 4;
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

// The size of the manifest of the experiment `name` in the directory `category`, or 0
// when it cannot be told. The experiment is opened as a path of its own, never through
// a link, so that only a file inside is asked, and never when it is a ".git", which
// nothing enters; a failure only loses the hint.
std::size_t ForeseenSize(int category, const char* name) {
  if (IsGitName(name)) return 0;
  const FileDescriptor experiment(
      RetryOnInterrupt([&] { return ::openat(category, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!experiment.IsOpen()) return 0;
  const std::string_view manifest = kManifestSuffix.substr(1);  // without its slash
  std::array<char, kManifestSuffix.size()> file{};
  std::ranges::copy(manifest, file.begin());
  struct stat status{};
  if (::fstatat(experiment.Get(), file.data(), &status, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size < 0) {
    return 0;
  }
  return static_cast<std::size_t>(status.st_size);
}

// The manifests that the listing of a category will most likely hold, in the order in
// which they are best read: each one by when it must start so that the run does not wait
// for it, which is the sooner the more bytes it has and the earlier the run needs it.
struct Foreseen {
  std::vector<std::string> manifests;
  std::vector<std::size_t> sizes;  // each one's, as its directory's reading saw it
  // The first ones of them that must start before their category begins.
  std::size_t early = 0;
};

// The manifests that the listing of the category `directory` will most likely hold: the
// directory's subdirectories, the run's order being the file system's or, with `sort`,
// byte order.
Foreseen ForeseenManifests(int root, const std::string& directory, bool sort) {
  struct Experiment {
    std::string path;
    std::size_t size = 0;
  };
  std::vector<Experiment> experiments;
  Opened opened = OpenInRepository(root, directory, O_RDONLY | O_DIRECTORY);
  if (!opened) return {};
  const DirectoryStream listing(::fdopendir(opened->Get()));
  if (listing == nullptr) return {};
  (void)opened->Release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status{};
      isDirectory = ::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(status.st_mode);
    }
    if (!isDirectory) continue;
    std::string experiment;
    experiment.reserve(directory.size() + name.size() + kManifestSuffix.size() + 1);
    experiment.append(directory).append("/").append(name);
    experiments.push_back({.path = std::move(experiment), .size = ForeseenSize(::dirfd(listing.get()), entry->d_name)});
  }
  if (sort) std::ranges::sort(experiments, {}, &Experiment::path);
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
    Experiment& experiment = experiments[index];
    if (foreseen.early == foreseen.manifests.size() && start < 0 && foreseen.early < kEarlyClaims &&
        earlyBytes + experiment.size <= kEarlyBytes) {
      ++foreseen.early;
      earlyBytes += experiment.size;
    }
    foreseen.manifests.push_back(std::move(experiment.path.append(kManifestSuffix)));
    foreseen.sizes.push_back(experiment.size);
  }
  return foreseen;
}

}  // namespace

rlim_t AllocationLimit() {
  rlim_t limited = RLIM_INFINITY;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      limited = std::min(limited, limit.rlim_cur);
  }
  return limited;
}

namespace {

// A thread that only keeps a place among the user's processes until it is released.
struct PlaceHolder {
  std::binary_semaphore released{0};
  std::atomic<pid_t> thread = 0;
};

void* KeepAPlace(void* place) noexcept {
  auto& holder = *static_cast<PlaceHolder*>(place);
  holder.thread = ::gettid();
  holder.released.acquire();
  return nullptr;
}

}  // namespace

ReadAheadPool::ReadAheadPool(int root, std::size_t workers) : root_(root) {
  if (workers == 0) return;
  // Without room for its threads the run reads each manifest itself, as on one CPU. From
  // here on nothing allocates, so no failure leaves a thread started and not joined.
  try {
    workers_.reserve(workers);
    spent_.reserve(kSpentCapacity);
  } catch (const std::exception&) {
    return;  // none: the run reads every manifest in turn
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  const COwner<pthread_attr_t, ::pthread_attr_destroy> ownedAttributes(&attributes);
  if (::pthread_attr_setstacksize(&attributes, kWorkerStack) != 0) return;
  // Under a limit of processes, one thread more is started first and ended once the
  // workers run, so that its place is left for the children, one at a time.
  PlaceHolder place;
  const bool limited = ProcessesLimited();
  {
    const InterruptionsKept kept;  // from the workers, for the run's own waits to see
    const JoinedThread keepsAPlace = limited ? JoinedThread(attributes, &KeepAPlace, &place) : JoinedThread();
    if (limited && !keepsAPlace) return;  // none: the children keep every place there is
    while (workers_.size() < workers) {
      JoinedThread worker(attributes, &RunWorker, this);
      if (!worker) break;
      workers_.push_back(std::move(worker));  // reserved: cannot throw
    }
    place.released.release();
  }  // the place holder is joined
  if (limited) AwaitRelease(place.thread);
  // Fewer, or none: the run reads the rest in turn.
  window_ = workers_.size() * kClaimsPerWorker;
}

ReadAheadPool::~ReadAheadPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  claimable_.notify_all();
  room_.notify_all();
  workers_.clear();  // joins them
#ifdef CRS_POOL_STATS
  const char* const statsPath = std::getenv("CRS_POOL_STATS");
  if (statsPath == nullptr) return;
  std::FILE* const stats = std::fopen(statsPath, "we");
  if (stats == nullptr) return;
  for (std::size_t category = 0; category < taken_.size(); ++category) {
    const Taken& taken = taken_[category];
    (void)std::fprintf(stats, "%zu %zu %zu %lld %zu %lld %zu %zu\n", category, taken.manifests, taken.selfRead,
                       static_cast<long long>(taken.waited.count()), taken.waits,
                       static_cast<long long>(taken.longest.count()), taken.longestAt, taken.helped);
  }
  (void)std::fclose(stats);
#endif
}

void* ReadAheadPool::RunWorker(void* pool) noexcept {
  static_cast<ReadAheadPool*>(pool)->Work();
  return nullptr;
}

void ReadAheadPool::Plan(std::vector<std::string> categories, std::vector<std::pair<FileIdentity, std::size_t>> written,
                         bool sort) {
  if (workers_.empty()) return;
  std::ranges::sort(written, [](const auto& a, const auto& b) {
    return std::pair(a.first.device, a.first.inode) < std::pair(b.first.device, b.first.inode);
  });
  {
    const std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
    written_ = std::move(written);
    sort_ = sort;
  }
  claimable_.notify_all();
}

bool ReadAheadPool::StillWritten(const FileIdentity& identity) const {
  // Of a file that several categories write, the last one counts.
  for (auto at =
           std::ranges::lower_bound(written_, std::pair(identity.device, identity.inode), {},
                                    [](const auto& entry) { return std::pair(entry.first.device, entry.first.inode); });
       at != written_.end() && at->first == identity; ++at) {
    if (at->second >= current_) return true;
  }
  return false;
}

ReadAheadPool::Category ReadAheadPool::Begin(std::size_t category, const std::vector<std::string>& paths) {
  bool queued = false;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    // A category passed over without a listing (a check goes on past one that failed)
    // leaves what was foreseen of it.
    for (std::size_t passed = begun_; passed < category && passed < categories_.size(); ++passed) {
      const auto [from, to] = EntriesOf(passed);
      for (auto at = from; at != to;) {
        NearBy(at->second);
        Drop(at++);
      }
    }
    // Its manifests queued far ahead are near now.
    if (!workers_.empty()) {
      const auto [from, to] = EntriesOf(category);
      for (auto at = from; at != to; ++at) NearBy(at->second);
    }
    begun_ = category + 1;
    current_ = category;
    listed_ = true;
    paths_ = &paths;
    nextTake_ = 0;
    if (!workers_.empty()) {
      try {
        queued = Reconcile(category, paths);
      } catch (const std::bad_alloc&) {
        // What was read before the listing may not be taken unchecked, nor what it does
        // not hold at all: the run reads the whole category in its turn.
        byPlace_.clear();
        const auto [from, to] = EntriesOf(category);
        for (auto at = from; at != to;) Drop(at++);
        queued = !queue_.empty();
      }
    }
    // Its claims now count in its own window, which may leave room for later categories.
    wake = (queued || waitingToClaim_ > 0) && HasWork();
  }
  if (wake) claimable_.notify_all();
  return Category(*this);
}

bool ReadAheadPool::Reconcile(std::size_t category, const std::vector<std::string>& paths) {
  // Each listed path's entry by its place, for the run to take it without a look-up, and
  // marked as listed; none for a path that the run is to read itself.
  byPlace_.clear();
  byPlace_.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto [at, inserted] = entries_.try_emplace(path);
    Entry& entry = at->second;
    if (inserted) entry.category = category;
    if (entry.category != category || entry.dropped || entry.listed) {
      byPlace_.push_back(entries_.end());  // another category's, or a path listed twice
      continue;
    }
    entry.listed = true;
    byPlace_.push_back(at);
  }
  // The listing is the truth: what it does not hold goes, and what was read before it
  // must still be the file it was.
  bool queued = false;
  const auto [from, to] = EntriesOf(category);
  for (auto at = from; at != to;) {
    const auto next = std::next(at);
    Entry& entry = at->second;
    if (entry.category < category || (entry.category == category && !entry.listed)) {
      Drop(at);
    } else if (entry.category == category && entry.state != Entry::State::kQueued) {
      // Read early in the order of its directory, which the listing's may not follow, it
      // widens the category's window rather than fill it: else a listing that lists in
      // another order, as find does a directory of more than 10,000 names, would find
      // the window full of manifests that the run needs only later.
      entry.early = true;
      entry.counted = true;
      entry.widens = true;
      ++currentClaims_;
      ++widened_;
      // A worker checks that a file read early is still the one read, not the run.
      if (entry.state == Entry::State::kReady && entry.read) {
        queue_.push_front(at);
        entry.state = Entry::State::kRecheck;
        queued = true;
      }
    }
    at = next;
  }
  return QueueAnew(category) || queued;
}

bool ReadAheadPool::QueueAnew(std::size_t category) {
  // The places of what is still queued, by when each read must start in the listing's
  // order, with the sizes that its directory's reading saw; of equal starts, the
  // listing's order.
  std::vector<std::pair<std::int64_t, std::size_t>> starts;
  starts.reserve(byPlace_.size());
  StartOrder starting;
  for (std::size_t place = 0; place < byPlace_.size(); ++place) {
    const Entries::iterator at = byPlace_[place];
    const std::int64_t start = starting.Next(at == entries_.end() ? 0 : at->second.size);
    if (at == entries_.end()) continue;
    at->second.listed = false;
    if (at->second.state == Entry::State::kQueued) starts.emplace_back(start, place);  // else under way or read
  }
  std::ranges::sort(starts);
  // The checks first, as claimed already, then the category by its starts, then the rest:
  // what is queued of the category and not dropped is among its starts.
  std::deque<Entries::iterator> requeued;
  const auto isCheck = [](Entries::iterator at) { return at->second.state == Entry::State::kRecheck; };
  const auto isStarted = [&](Entries::iterator at) {
    return at->second.category == category && at->second.state == Entry::State::kQueued && !at->second.dropped;
  };
  std::ranges::copy_if(queue_, std::back_inserter(requeued), isCheck);
  for (const auto& [start, place] : starts) requeued.push_back(byPlace_[place]);
  std::ranges::copy_if(queue_, std::back_inserter(requeued),
                       [&](Entries::iterator at) { return !isCheck(at) && !isStarted(at); });
  queue_.swap(requeued);
  return !starts.empty();
}

void ReadAheadPool::Drop(Entries::iterator at) {
  Entry& entry = at->second;
  if (entry.state == Entry::State::kReading) {
    entry.dropped = true;
    return;
  }
  if (entry.state == Entry::State::kReady || entry.state == Entry::State::kRecheck) {
    heldBytes_ -= entry.bytes;
    Unclaim(entry);
    if (entry.state == Entry::State::kRecheck) {
      // Queued: the queue lets it go when it comes to its turn.
      entry.state = Entry::State::kQueued;
      entry.read.reset();
      entry.dropped = true;
      return;
    }
  } else {
    // Queued: the queue lets it go when it comes to its turn.
    entry.dropped = true;
    return;
  }
  entries_.erase(at);
}

void ReadAheadPool::Count([[maybe_unused]] bool selfRead, [[maybe_unused]] std::chrono::nanoseconds waited) {
#ifdef CRS_POOL_STATS
  try {
    if (taken_.size() <= current_) taken_.resize(current_ + 1);
  } catch (const std::bad_alloc&) {
    return;  // only the counts go short
  }
  Taken& taken = taken_[current_];
  ++taken.manifests;
  if (selfRead) ++taken.selfRead;
  taken.waited += waited;
  if (waited.count() > 0) ++taken.waits;
  if (waited > taken.longest) {
    taken.longest = waited;
    taken.longestAt = taken.manifests - 1;
  }
#endif
}

ManifestRead ReadAheadPool::ReadItself(const std::string& path, const BeforeReading& before) {
  Count(true, {});
  return ReadManifest(root_, path, before);
}

ManifestRead& ReadAheadPool::Take(const BeforeReading& before) {
  const std::size_t place = nextTake_++;
  const std::string& path = (*paths_)[place];
  if (workers_.empty()) {
    // The bytes of the manifest taken last go first, so that their room serves the read.
    std::string().swap(lastTaken_.childData);
    return lastTaken_ = ReadItself(path, before);
  }
  // The bytes of the manifest taken last, handed to the workers to free if they have room,
  // else freed on the way out, once the lock is let go.
  std::string spent = std::move(lastTaken_.childData);
  std::unique_lock lock(mutex_);
  if (spent.size() > std::string().capacity() && spent_.size() < kSpentCapacity &&
      spentBytes_ + spent.size() <= kSpentBytes) {
    spentBytes_ += spent.size();
    spent_.push_back(std::move(spent));  // reserved: no allocation
  }
  const auto at = place < byPlace_.size() ? byPlace_[place] : entries_.find(path);
  if (at == entries_.end() || at->second.dropped || at->second.category != current_) {
    lock.unlock();
    return lastTaken_ = ReadItself(path, before);
  }
  Entry& entry = at->second;
  if (entry.state == Entry::State::kQueued) {
    // Not begun: the run reads it itself rather than wait for a worker.
    entry.dropped = true;
    lock.unlock();
    return lastTaken_ = ReadItself(path, before);
  }
  std::chrono::nanoseconds waited{};
  if (entry.state == Entry::State::kReading) {
    // The run holds no manifest now: the one it waits for may be read whatever its size.
    entry.awaited = true;
    if (waitingForRoom_ > 0) room_.notify_all();
#ifdef CRS_POOL_STATS
    const auto start = std::chrono::steady_clock::now();
#endif
    while (entry.state == Entry::State::kReading && HelpWhileWaiting(lock)) {
    }
    runWaits_.wait(lock, [&] { return entry.state == Entry::State::kReady; });
#ifdef CRS_POOL_STATS
    waited = std::chrono::steady_clock::now() - start;
#endif
  }
  std::optional<ManifestRead> read = std::move(entry.read);
  const bool early = entry.early;
  const FileStamp stamp = entry.stamp;
  heldBytes_ -= entry.bytes;
  Unclaim(entry);
  if (entry.state == Entry::State::kRecheck) {
    // Still queued for its check, which the run now makes itself: the queue lets it go.
    entry.state = Entry::State::kQueued;
    entry.dropped = true;
  } else {
    entries_.erase(at);
  }
  const bool roomAwaited = waitingForRoom_ > 0;
  // Idle workers are woken together once half the window is free, not one per path taken.
  const bool refill = waitingToClaim_ > 0 && currentClaims_ - widened_ <= window_ / 2 && HasWork();
  lock.unlock();
  if (refill) claimable_.notify_all();
  if (roomAwaited) room_.notify_all();
  // Read before the listing, it counts only if the file is still the one read.
  if (read && early && !Unchanged(root_, path, stamp)) read.reset();
  Count(!read, waited);
  return lastTaken_ = read ? std::move(*read) : ReadManifest(root_, path, before);
}

bool ReadAheadPool::HelpWhileWaiting(std::unique_lock<std::mutex>& lock) {
  PruneQueue();
  if (queue_.empty()) return false;
  const Entries::iterator at = queue_.front();
  Entry& entry = at->second;
  if (entry.state != Entry::State::kQueued || entry.category != current_ || entry.size > kHelpedSize ||
      currentClaims_ - widened_ >= window_ || heldBytes_ + entry.size > kBudget ||
      readingBytes_ + ReadingCost(entry.size) > kReadingBudget) {
    return false;
  }
  queue_.pop_front();
  entry.counted = true;
  ++currentClaims_;
  entry.awaited = true;  // only the run's taking frees room, so its read never waits for it
  ReadEntry(at, lock);
#ifdef CRS_POOL_STATS
  try {
    if (taken_.size() <= current_) taken_.resize(current_ + 1);
    ++taken_[current_].helped;
  } catch (const std::bad_alloc&) {
    // only the counts go short
  }
#endif
  return true;
}

void ReadAheadPool::NearBy(Entry& entry) {
  if (!entry.farAhead) return;
  farAheadBytes_ -= entry.size;
  entry.farAhead = false;
}

void ReadAheadPool::Unclaim(const Entry& entry) {
  --claimed_;
  if (entry.counted) --currentClaims_;
  if (entry.widens) --widened_;
}

void ReadAheadPool::End() {
  const std::lock_guard lock(mutex_);
  paths_ = nullptr;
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

std::pair<ReadAheadPool::Entries::iterator, ReadAheadPool::Entries::iterator> ReadAheadPool::EntriesOf(
    std::size_t category) {
  if (category >= categories_.size()) return {entries_.begin(), entries_.end()};
  // Its paths, and only they, start with its directory and a slash.
  const std::string& directory = categories_[category];
  Entries::iterator from;
  try {
    from = entries_.lower_bound(directory + '/');
  } catch (const std::bad_alloc&) {
    return {entries_.begin(), entries_.end()};  // the end of a category may not fail
  }
  auto to = from;
  while (to != entries_.end() && to->first.size() > directory.size() && to->first.starts_with(directory) &&
         to->first[directory.size()] == '/') {
    ++to;
  }
  return {from, to};
}

void ReadAheadPool::PruneQueue() {
  while (!queue_.empty()) {
    const Entries::iterator front = queue_.front();
    if (!front->second.dropped && front->second.category >= current_) return;
    queue_.pop_front();
    entries_.erase(front);
  }
}

bool ReadAheadPool::Claimable() {
  PruneQueue();
  if (queue_.empty()) return false;
  if (queue_.front()->second.state == Entry::State::kRecheck) return true;  // claimed already
  // The current category's entries, which the queue holds first, have a window of their
  // own: later categories' claims never keep a worker from what the run needs next.
  if (queue_.front()->second.category == current_ && listed_) return currentClaims_ - widened_ < window_;
  return claimed_ - currentClaims_ < window_;
}

bool ReadAheadPool::HasWork() {
  // The next category's directory is read as soon as the current one begins, so that its
  // longest reads can start in time; later ones while the queue holds a few windows.
  return Claimable() || (!foreseeing_ && nextForeseen_ < categories_.size() &&
                         (queue_.size() < kForeseenWindows * window_ || (listed_ && nextForeseen_ == current_ + 1)));
}

void ReadAheadPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!spent_.empty()) FreeSpent(lock);
    ++waitingToClaim_;
    claimable_.wait(lock, [&] { return stopping_ || HasWork(); });
    --waitingToClaim_;
    if (stopping_) return;
    if (Claimable()) {
      const Entries::iterator at = queue_.front();
      queue_.pop_front();
      if (at->second.state == Entry::State::kRecheck) {
        Recheck(at, lock);
        continue;
      }
      if (at->second.category == current_ && listed_) {
        at->second.counted = true;
        ++currentClaims_;
      }
      ReadEntry(at, lock);
    } else {
      // One directory is read at a time, so that categories are queued in the run's
      // order whichever read would end first.
      foreseeing_ = true;
      Foresee(nextForeseen_++, lock);
      foreseeing_ = false;
    }
  }
}

void ReadAheadPool::Foresee(std::size_t category, std::unique_lock<std::mutex>& lock) {
  if (category < current_ || (category == current_ && listed_)) return;  // its listing is known
  std::string directory;
  try {
    directory = categories_[category];
  } catch (const std::bad_alloc&) {
    return;  // not foreseen: its manifests are read ahead once listed, or in their turn
  }
  lock.unlock();
  Foreseen foreseen;
  try {
    foreseen = ForeseenManifests(root_, directory, sort_);
  } catch (const std::bad_alloc&) {
    foreseen = {};
  }
  lock.lock();
  if (category < current_ || (category == current_ && listed_)) return;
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
                 farAheadBytes_ + foreseen.sizes[index] <= kFarAheadBytes) {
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
  if (queued && waitingToClaim_ > 0) claimable_.notify_all();
}

struct ManifestOpening {
  Result<std::optional<FileDescriptor>> opened;
  std::optional<FileStamp> stamp;  // none when it could not be opened or stated
  bool found = false;              // whether a file is there
  std::size_t size = 0;
  std::size_t cost = 0;  // what reading it counts for in the budget
};

namespace {

// Opens the manifest at `path` beneath `root` for a worker to read; without the lock.
ManifestOpening OpenToRead(int root, const std::string& path) {
  Result<std::optional<FileDescriptor>> opened = OpenFileIfExists(root, path);
  bool found = false;
  std::optional<FileStamp> stamp;
  if (opened) {
    const std::optional<FileDescriptor>& file = *opened;
    found = file.has_value();
    if (file) {
      if (const std::expected<FileStamp, SystemError> now = StampOf(file->Get())) stamp = *now;
    }
  }
  const std::size_t size = stamp && stamp->size > 0 ? static_cast<std::size_t>(stamp->size) : 0;
  return {
      .opened = std::move(opened), .stamp = stamp, .found = found, .size = size, .cost = found ? ReadingCost(size) : 0};
}

// Runs `step` with `lock` let go, and takes it again, whatever the step does.
template <class Step>
auto Unlocked(std::unique_lock<std::mutex>& lock, Step&& step) {
  lock.unlock();
  class Relock {
   public:
    explicit Relock(std::unique_lock<std::mutex>& lock) : lock_(lock) {}
    ~Relock() { lock_.lock(); }
    Relock(const Relock&) = delete;
    Relock& operator=(const Relock&) = delete;

   private:
    std::unique_lock<std::mutex>& lock_;
  } const relock(lock);
  return std::forward<Step>(step)();
}

}  // namespace

void ReadAheadPool::FreeSpent(std::unique_lock<std::mutex>& lock) {
  std::array<std::string, kSpentBatch> freed;
  std::size_t bytes = 0;
  for (std::string& buffer : freed) {
    if (spent_.empty()) break;
    bytes += spent_.back().size();
    buffer = std::move(spent_.back());  // into a short text: no allocation
    spent_.pop_back();
  }
  spentBytes_ -= bytes;
  Unlocked(lock, [&] {
    for (std::string& buffer : freed) std::string().swap(buffer);
  });
}

void ReadAheadPool::ReadEntry(Entries::iterator at, std::unique_lock<std::mutex>& lock) {
  Entry& entry = at->second;
  entry.state = Entry::State::kReading;
  ++claimed_;
  const std::string& path = at->first;  // stays while the entry is read
  ManifestOpening opening = Unlocked(lock, [&] { return OpenToRead(root_, path); });
  const bool admitted = Admit(entry, opening, lock);
  std::optional<ManifestRead> read;
  if (admitted) {
    read = Unlocked(lock, [&] { return ReadToHold(std::move(opening.opened), path); });
    readingBytes_ -= opening.cost;
  }
  if (opening.stamp) entry.stamp = *opening.stamp;
  if (entry.early && read && !entry.dropped && !stopping_) {
    // Its category was listed while it was read: the file must still be the one read.
    const FileStamp& stamp = entry.stamp;
    if (!Unlocked(lock, [&] { return Unchanged(root_, path, stamp); })) read.reset();
    entry.early = false;
  }
  Hold(at, std::move(read), admitted);
}

bool ReadAheadPool::Admit(Entry& entry, const ManifestOpening& opening, std::unique_lock<std::mutex>& lock) {
  // A combined file still to be written is read in its turn, as reading in order finds it.
  if (opening.stamp && StillWritten(opening.stamp->identity)) return false;
  if (opening.found) {
    ++waitingForRoom_;
    room_.wait(lock, [&] {
      return stopping_ || entry.dropped || entry.awaited ||
             (heldBytes_ + opening.size <= kBudget && readingBytes_ + opening.cost <= kReadingBudget);
    });
    --waitingForRoom_;
    if (stopping_ || entry.dropped) return false;
  }
  readingBytes_ += opening.cost;
  return true;
}

void ReadAheadPool::Hold(Entries::iterator at, std::optional<ManifestRead> read, bool admitted) {
  Entry& entry = at->second;
  entry.bytes = BytesOf(read);
  entry.read = std::move(read);
  entry.state = Entry::State::kReady;
  heldBytes_ += entry.bytes;
  if (waitingForRoom_ > 0 && admitted) room_.notify_all();
  if (entry.dropped) {
    Drop(at);
    return;
  }
  if (entry.awaited) runWaits_.notify_one();
}

void ReadAheadPool::Recheck(Entries::iterator at, std::unique_lock<std::mutex>& lock) {
  Entry& entry = at->second;
  entry.state = Entry::State::kReading;
  std::optional<ManifestRead> changed;
  const FileStamp& stamp = entry.stamp;
  const bool same = Unlocked(lock, [&] { return Unchanged(root_, at->first, stamp); });
  if (!same) {
    // The run reads it in its turn; its bytes are freed once the lock is left.
    heldBytes_ -= entry.bytes;
    entry.bytes = 0;
    changed = std::move(entry.read);
    entry.read.reset();
    if (waitingForRoom_ > 0) room_.notify_all();
  }
  entry.early = false;
  entry.state = Entry::State::kReady;
  if (entry.dropped) {
    Drop(at);
  } else if (entry.awaited) {
    runWaits_.notify_one();
  }
  if (changed) Unlocked(lock, [&] { changed.reset(); });
}

namespace {

// Buffers from this size on are mapped of their own when workers read ahead.
constexpr int kMmapThreshold = 1 << 20;

// Sets the allocator up for `workers` reading ahead beside the run.
void PrepareAllocator(std::size_t workers) {
  if (workers == 0) return;
  // Each worker's heap would keep the pages of the largest scratch it ever held; a fixed
  // threshold sends large buffers to mmap, which returns them when they are freed.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // A heap of a worker's own hands its freed top back to the system past the trim
  // threshold, 128 KiB by default: with a manifest freed at a time, hundreds of times a
  // run. Each return flushes the TLB of every CPU that runs one of the process's threads,
  // interrupting the run and the other workers alike; a megabyte kept per heap keeps
  // nearly all of them away.
  ::mallopt(M_TRIM_THRESHOLD, kMmapThreshold);
}

}  // namespace

ReadAheadPool PoolForRun(int root, std::size_t workers) {
  PrepareAllocator(workers);
  return {root, workers};
}

std::vector<std::pair<FileIdentity, std::size_t>> CombinedFilesOf(int root,
                                                                  const std::vector<const std::string*>& categories) {
  std::vector<std::pair<FileIdentity, std::size_t>> combined;
  combined.reserve(categories.size());
  std::string filePath;
  for (std::size_t category = 0; category < categories.size(); ++category) {
    filePath.assign(*categories[category]).append(kCombinedFileSuffix);
    const Opened file = OpenInRepository(root, filePath, O_RDONLY);
    combined.emplace_back(file ? IdentityOf(file->Get()).value_or(FileIdentity{}) : FileIdentity{}, category);
  }
  return combined;
}

void PlanRun(ReadAheadPool& pool, const std::vector<const std::string*>& categories,
             std::vector<std::pair<FileIdentity, std::size_t>> written, bool sort) {
  if (!pool.ReadsAhead()) return;
  std::vector<std::string> directories;
  try {
    directories.reserve(categories.size());
    for (const std::string* category : categories) directories.push_back(*category);
  } catch (const std::bad_alloc&) {
    return;  // each category's listed manifests are read ahead all the same
  }
  pool.Plan(std::move(directories), std::move(written), sort);
}

}  // namespace crs
