// SPDX-License-Identifier: Apache-2.0
#include "read_ahead/pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <semaphore>
#include <string_view>
#include <thread>
#include <utility>

#include "common/c_owner.hpp"
#include "common/names.hpp"
#include "read_ahead/process_share.hpp"
#include "system/file_io.hpp"
#include "system/interruption.hpp"

namespace crs {

namespace {

// Each worker's stack, whatever `ulimit -s` says: a thread otherwise gets the limit, so a
// small one would leave a worker too little and a large one would reserve that much
// address space for every worker (8 MiB each by default). Nothing a worker runs recurses
// with the document: reading and naming a manifest measured at most 12 KiB of stack (21
// KiB under AddressSanitizer) over the corpora and nests as deep as the limit lets them,
// so 256 KiB leaves ten times that for a libc or libyaml that takes more.
constexpr std::size_t kWorkerStack = std::size_t{256} << 10;

// At most this many taken manifests, and bytes of them, wait for a worker to free them:
// the run hands them over rather than free them itself, which returned memory to the
// system hundreds of times a run, each a TLB flush that it waited for on every CPU.
// Beyond either bound it frees them itself.
constexpr std::size_t kSpentCapacity = 64;
constexpr std::size_t kSpentBytes = std::size_t{4} << 20;
// What a worker frees at a time, with the lock let go.
constexpr std::size_t kSpentBatch = 16;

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

// The manifest read from `opened`, or none when the run is to read it itself. A failure
// ends the run with the record of the run's own read: a worker may lack what the run
// has (descriptors, memory), so it hands the manifest back.
std::optional<ManifestRead> ReadToHold(Result<std::optional<FileDescriptor>> opened, const std::string& path,
                                       const std::optional<FileStamp>& stamp) {
  try {
    ManifestRead read =
        ReadOpenedManifest(std::move(opened), path, {}, stamp ? std::optional(stamp->size) : std::nullopt);
    if (read.error) return std::nullopt;
    return read;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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

// The experiments that the listing of the category `directory` will most likely hold:
// the directory's subdirectories, in the order read, with their manifests' sizes.
std::vector<ForeseenExperiment> ForeseenExperiments(int root, const std::string& directory) {
  std::vector<ForeseenExperiment> experiments;
  Opened opened = OpenInRepository(root, directory, O_RDONLY | O_DIRECTORY);
  if (!opened) return {};
  const DirectoryStream listing = StreamOf(std::move(*opened));
  if (listing == nullptr) return {};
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
  return experiments;
}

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

#ifdef CRS_POOL_STATS
PoolCounts::Taken* PoolCounts::Of(std::size_t category) {
  try {
    if (taken_.size() <= category) taken_.resize(category + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &taken_[category];
}

void PoolCounts::Take(std::size_t category, bool selfRead, std::chrono::nanoseconds waited) {
  Taken* const taken = Of(category);
  if (taken == nullptr) return;
  ++taken->manifests;
  if (selfRead) ++taken->selfRead;
  taken->waited += waited;
  if (waited.count() > 0) ++taken->waits;
  if (waited > taken->longest) {
    taken->longest = waited;
    taken->longestAt = taken->manifests - 1;
  }
}

void PoolCounts::Help(std::size_t category) {
  if (Taken* const taken = Of(category)) ++taken->helped;
}

void PoolCounts::Write() const {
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
}
#endif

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
  schedule_.Open(workers_.size() * kClaimsPerWorker);
}

ReadAheadPool::~ReadAheadPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  claimable_.notify_all();
  room_.notify_all();
  workers_.clear();  // joins them
  counts_.Write();
}

void* ReadAheadPool::RunWorker(void* pool) noexcept {
  static_cast<ReadAheadPool*>(pool)->Work();
  return nullptr;
}

void ReadAheadPool::Plan(std::vector<std::string> categories, std::vector<std::pair<FileIdentity, std::size_t>> written,
                         bool sort) {
  if (workers_.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    schedule_.Plan(std::move(categories), std::move(written), sort);
  }
  claimable_.notify_all();
}

ReadAheadPool::Category ReadAheadPool::Begin(std::size_t category, const std::vector<std::string>& paths) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    paths_ = &paths;
    nextTake_ = 0;
    const bool queued = schedule_.Begin(category, paths);
    // Its claims now count in its own window, which may leave room for later categories.
    wake = (queued || waitingToClaim_ > 0) && schedule_.HasWork();
  }
  if (wake) claimable_.notify_all();
  return Category(*this);
}

void ReadAheadPool::End() {
  const std::lock_guard lock(mutex_);
  paths_ = nullptr;
  schedule_.End();
}

ManifestRead ReadAheadPool::ReadItself(const std::string& path, const BeforeReading& before) {
  counts_.Take(schedule_.Current(), true, {});
  return ReadManifest(root_, path, before);
}

void ReadAheadPool::HandOver(std::string& spent) {
  if (spent.size() > std::string().capacity() && spent_.size() < kSpentCapacity &&
      spentBytes_ + spent.size() <= kSpentBytes) {
    spentBytes_ += spent.size();
    spent_.push_back(std::move(spent));  // reserved: no allocation
  }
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
  HandOver(spent);
  const std::optional<Handle> at = schedule_.ToTake(place, path);
  if (!at) {
    lock.unlock();
    return lastTaken_ = ReadItself(path, before);
  }
  const std::chrono::nanoseconds waited =
      ReadAheadSchedule::Pending(*at) ? AwaitRead(*at, lock) : std::chrono::nanoseconds{};
  ReadAheadSchedule::Taken taken = schedule_.Take(*at);
  const bool roomAwaited = waitingForRoom_ > 0;
  // Idle workers are woken together once half the window is free, not one per path taken.
  const bool refill = waitingToClaim_ > 0 && schedule_.HalfFree() && schedule_.HasWork();
  lock.unlock();
  if (refill) claimable_.notify_all();
  if (roomAwaited) room_.notify_all();
  // Read before the listing, it counts only if the file is still the one read.
  if (taken.read && taken.check && !Unchanged(root_, path, taken.stamp)) taken.read.reset();
  counts_.Take(schedule_.Current(), !taken.read, waited);
  return lastTaken_ = taken.read ? std::move(*taken.read) : ReadManifest(root_, path, before);
}

std::chrono::nanoseconds ReadAheadPool::AwaitRead(Handle at, std::unique_lock<std::mutex>& lock) {
  // The run holds no manifest now: the one it waits for may be read whatever its size.
  schedule_.Await(at);
  if (waitingForRoom_ > 0) room_.notify_all();
  const PoolCounts::Instant start = PoolCounts::Now();
  while (ReadAheadSchedule::Pending(at) && HelpWhileWaiting(lock)) {
  }
  runWaits_.wait(lock, [&] { return !ReadAheadSchedule::Pending(at); });
  return PoolCounts::Since(start);
}

bool ReadAheadPool::HelpWhileWaiting(std::unique_lock<std::mutex>& lock) {
  const std::optional<Handle> at = schedule_.ClaimToHelp();
  if (!at) return false;
  ReadEntry(*at, lock, true);
  counts_.Help(schedule_.Current());
  return true;
}

void ReadAheadPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!spent_.empty()) FreeSpent(lock);
    ++waitingToClaim_;
    claimable_.wait(lock, [&] { return stopping_ || schedule_.HasWork(); });
    --waitingToClaim_;
    if (stopping_) return;
    const ReadAheadSchedule::Work work = schedule_.Claim();
    switch (work.kind) {
      case ReadAheadSchedule::Work::Kind::kRead: ReadEntry(work.entry, lock, false); break;
      case ReadAheadSchedule::Work::Kind::kCheck: Recheck(work.entry, lock); break;
      case ReadAheadSchedule::Work::Kind::kForesee:
        Foresee(work.category, lock);
        schedule_.Foresaw();
        break;
    }
  }
}

void ReadAheadPool::Foresee(std::size_t category, std::unique_lock<std::mutex>& lock) {
  if (!schedule_.Foreseeable(category)) return;  // its listing is known
  // A worker's one catch: without the memory to read the directory, nothing is foreseen,
  // and its manifests are read ahead once listed, or in their turn. The lock is taken
  // again however the reading ends.
  Foreseen foreseen;
  try {
    const std::string directory = schedule_.Directory(category);
    const bool sort = schedule_.Sorted();
    foreseen =
        Unlocked(lock, [&] { return ForeseenOrder(ForeseenExperiments(root_, directory), sort, schedule_.Budgets()); });
  } catch (const std::bad_alloc&) {
    foreseen = {};
  }
  if (schedule_.Queue(category, std::move(foreseen)) && waitingToClaim_ > 0) claimable_.notify_all();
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

void ReadAheadPool::ReadEntry(Handle at, std::unique_lock<std::mutex>& lock, bool byRun) {
  const std::string& path = at->first;  // stays while the entry is read
  ManifestOpening opening = Unlocked(lock, [&] { return OpenToRead(root_, path); });
  const bool admitted = Admit(at, opening, lock, byRun);
  std::optional<ManifestRead> read;
  if (admitted) {
    read = Unlocked(lock, [&] { return ReadToHold(std::move(opening.opened), path, opening.stamp); });
    schedule_.ReadingEnds(opening.cost);
  }
  if (opening.stamp) at->second.stamp = *opening.stamp;
  if (read && !stopping_ && ReadAheadSchedule::ListedWhileRead(at)) {
    // Its category was listed while it was read: the file must still be the one read.
    const FileStamp& stamp = at->second.stamp;
    if (!Unlocked(lock, [&] { return Unchanged(root_, path, stamp); })) read.reset();
    ReadAheadSchedule::CheckedWhileRead(at);
  }
  Hold(at, std::move(read), admitted);
}

bool ReadAheadPool::Admit(Handle at, const ManifestOpening& opening, std::unique_lock<std::mutex>& lock, bool byRun) {
  // A combined file still to be written is read in its turn, as reading in order finds it.
  if (opening.stamp && schedule_.StillWritten(opening.stamp->identity)) return false;
  if (opening.found) {
    ++waitingForRoom_;
    // Only the run's taking frees room, so a read of its own never waits for it.
    room_.wait(lock, [&] { return stopping_ || byRun || schedule_.MayRead(at, opening.size, opening.cost); });
    --waitingForRoom_;
    if (stopping_ || ReadAheadSchedule::LeftToReader(at)) return false;
  }
  schedule_.ReadingStarts(opening.cost);
  return true;
}

void ReadAheadPool::Hold(Handle at, std::optional<ManifestRead> read, bool admitted) {
  const bool awaited = schedule_.Hold(at, std::move(read));
  if (waitingForRoom_ > 0 && admitted) room_.notify_all();
  if (awaited) runWaits_.notify_one();
}

void ReadAheadPool::Recheck(Handle at, std::unique_lock<std::mutex>& lock) {
  const FileStamp& stamp = at->second.stamp;
  const bool same = Unlocked(lock, [&] { return Unchanged(root_, at->first, stamp); });
  // What changed, the run reads in its turn; its bytes are freed once the lock is left.
  ReadAheadSchedule::Rechecked checked = schedule_.Checked(at, same);
  if (!same && waitingForRoom_ > 0) room_.notify_all();
  if (checked.awaited) runWaits_.notify_one();
  if (checked.changed) Unlocked(lock, [&] { checked.changed.reset(); });
}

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
