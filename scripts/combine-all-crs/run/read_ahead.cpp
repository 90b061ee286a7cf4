// SPDX-License-Identifier: Apache-2.0
#include "run/read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <semaphore>
#include <utility>

#include "system/file_io.hpp"
#include "name_reader/manifest_name.hpp"

namespace crs {

namespace {

// How many manifests the workers may have claimed beyond the one the run waits for,
// per worker: enough to keep every worker busy, few enough that a category of small
// manifests does not queue up thousands of results.
constexpr std::size_t kClaimsPerWorker = 32;

// The descriptors that the run needs at once beyond those open when it starts the
// workers: a combined file, a manifest, the two pipes of a child and the child's copy
// of the null device, and two for a walk of one component at a time.
constexpr std::size_t kRunDescriptors = 8;

// What reading a manifest of `size` bytes counts for in the budget while it is read and
// named: the bytes and the name reader's allocations. Measured on the 2422 real
// manifests of the benchmarks' corpus, the reader allocates at its peak at most 9.5
// times the file's size beyond a fixed 70 KB (8 times for those of a megabyte and more).
constexpr std::size_t kParsePerByte = 10;
constexpr std::size_t kParseFixed = std::size_t{80} << 10;
std::size_t ReadingCost(std::size_t size) { return size + kParsePerByte * size + kParseFixed; }

// The descriptors beyond the open ones and the run's own that the soft limit leaves.
std::size_t DescriptorsToSpare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t open = 0;
  if (DIR* const descriptors = ::opendir("/proc/self/fd"); descriptors != nullptr) {
    while (const dirent* entry = ::readdir(descriptors)) open += entry->d_name[0] != '.';
    ::closedir(descriptors);
    --open;  // the listing's own
  } else {
    // Without /proc (or at the limit already): test the first descriptors one by one.
    for (int descriptor = 0; descriptor < 1024; ++descriptor) open += ::fcntl(descriptor, F_GETFD) != -1;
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
// kernel lets a join return a moment before it releases the thread's place.
void AwaitRelease(pid_t thread) {
  const std::string entry = "/proc/self/task/" + std::to_string(thread);
  for (int tries = 0; tries < 100000 && ::access(entry.c_str(), F_OK) == 0; ++tries) std::this_thread::yield();
}


ManifestRead ReadOpened(Result<std::optional<FileDescriptor>> opened, const std::string& path) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<NamedManifest>();
  Result<std::string> childData = ReadToEnd((*opened)->Get(), path);
  if (!childData) return std::unexpected(std::move(childData.error()));
  Result<std::string> CRName = GetCRName(*childData, path);
  return std::optional<NamedManifest>(NamedManifest{.childData = std::move(*childData), .CRName = std::move(CRName)});
}

}  // namespace

ManifestRead ReadManifest(int root, const std::string& path) { return ReadOpened(OpenFileIfExists(root, path), path); }

std::size_t WorkersForThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  const auto cpus = static_cast<std::size_t>(CPU_COUNT(&allowed));
  // The run's own thread mostly waits on children and writes; the others read. With
  // two CPUs, one worker and the children would share a core and the hand-over costs
  // more than it saves (measured slower than reading in turn), so none is started.
  const std::size_t workers = cpus > 2 ? cpus - 1 : 0;
  // Each worker holds one descriptor at a time; the run keeps what it needs itself.
  return std::min(workers, DescriptorsToSpare());
}

ReadAheadPool::ReadAheadPool(int root, std::size_t workers) : root_(root) {
  if (workers == 0) return;
  // Under a limit of processes, one thread more is started first and ended once the
  // workers run, so that its place is left for the children, one at a time.
  std::binary_semaphore released(0);
  std::atomic<pid_t> placeHolder = 0;
  std::thread keepsAPlace;
  // Without room for its ring or threads the run reads each manifest itself, as on one CPU.
  try {
    if (ProcessesLimited()) {
      keepsAPlace = std::thread([&] {
        placeHolder = ::gettid();
        released.acquire();
      });
    }
    held_.resize(workers * kClaimsPerWorker);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::exception&) {
    if (workers_.empty()) held_.clear();
  }
  window_ = workers_.empty() ? 0 : held_.size();
  if (keepsAPlace.joinable()) {
    released.release();
    keepsAPlace.join();
    AwaitRelease(placeHolder);
  }
}

ReadAheadPool::~ReadAheadPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  claimable_.notify_all();
  room_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

ReadAheadPool::Category ReadAheadPool::Begin(const std::vector<std::string>& paths, FileIdentity written) {
  {
    const std::lock_guard lock(mutex_);
    paths_ = &paths;
    ++generation_;
    written_ = written;
    nextClaim_ = 0;
    nextTake_ = 0;
    heldBytes_ = 0;
  }
  claimable_.notify_all();
  return Category(*this);
}

ManifestRead ReadAheadPool::Take() {
  if (workers_.empty()) return ReadManifest(root_, (*paths_)[nextTake_++]);
  std::unique_lock lock(mutex_);
  HeldManifest& held = HeldOf(nextTake_);
  if (!held.ready) {
    // The run holds no manifest now: the one it waits for may be read whatever its size.
    runWaiting_ = true;
    if (waitingForRoom_ > 0) room_.notify_all();
    runWaits_.wait(lock, [&] { return held.ready; });
    runWaiting_ = false;
  }
  std::optional<ManifestRead> read = std::move(held.read);
  heldBytes_ -= held.bytes;
  held = HeldManifest();
  const std::string& path = (*paths_)[nextTake_++];
  const bool roomAwaited = waitingForRoom_ > 0;
  // Idle workers are woken together once half the window is free, not one per path taken.
  const bool refill = waitingToClaim_ > 0 && nextClaim_ < paths_->size() && nextClaim_ - nextTake_ <= window_ / 2;
  lock.unlock();
  if (refill) claimable_.notify_all();
  if (roomAwaited) room_.notify_all();
  return read ? std::move(*read) : ReadManifest(root_, path);
}

void ReadAheadPool::End() {
  std::unique_lock lock(mutex_);
  paths_ = nullptr;  // claims stop, and a worker waiting for room drops its manifest
  ++generation_;
  room_.notify_all();
  runWaits_.wait(lock, [&] { return busy_ == 0; });
  for (HeldManifest& held : held_) held = HeldManifest();
  heldBytes_ = 0;
}

bool ReadAheadPool::MayRead(std::size_t index, std::size_t size) const {
  return heldBytes_ + size <= kBudget || (index == nextTake_ && runWaiting_);
}

void ReadAheadPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waitingToClaim_;
    claimable_.wait(lock, [&] {
      return stopping_ || (paths_ != nullptr && nextClaim_ < paths_->size() && nextClaim_ < nextTake_ + window_);
    });
    --waitingToClaim_;
    if (stopping_) return;
    const std::uint64_t generation = generation_;
    const std::size_t index = nextClaim_++;
    HeldManifest& held = HeldOf(index);
    // The paths stay until the category's end, which waits for this worker to let go.
    const std::string& path = (*paths_)[index];
    ++busy_;
    lock.unlock();
    const std::optional<std::size_t> reserved = ReadClaimed(generation, index, path, held);
    lock.lock();
    --busy_;
    const bool current = generation_ == generation;
    if (reserved && current) {
      // What the reading took beyond the bytes now held is free again.
      heldBytes_ = heldBytes_ + held.bytes - *reserved;
      held.ready = true;
      if (waitingForRoom_ > 0 && *reserved > held.bytes) room_.notify_all();
    } else {
      held = HeldManifest();
    }
    // The run waits for this result, or, once the category ends, for the last worker.
    if ((current && index == nextTake_) || (!current && busy_ == 0)) runWaits_.notify_one();
  }
}

std::optional<std::size_t> ReadAheadPool::ReadClaimed(std::uint64_t generation, std::size_t index,
                                                       const std::string& path, HeldManifest& held) {
  Result<std::optional<FileDescriptor>> opened = OpenFileIfExists(root_, path);
  std::size_t cost = 0;
  bool deferred = false;
  struct stat status {};
  if (opened && *opened && ::fstat((*opened)->Get(), &status) == 0) {
    deferred = FileIdentity{status.st_dev, status.st_ino} == written_;  // written_ is fixed until End
    if (!deferred) cost = ReadingCost(status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0);
  }
  {
    std::unique_lock lock(mutex_);
    ++waitingForRoom_;
    room_.wait(lock, [&] { return stopping_ || generation_ != generation || MayRead(index, cost); });
    --waitingForRoom_;
    if (stopping_ || generation_ != generation) return std::nullopt;
    heldBytes_ += cost;
  }
  // The held manifest is this worker's alone until it is marked ready.
  if (deferred || !opened) return cost;  // the run opens it again and records what it finds
  try {
    ManifestRead read = ReadOpened(std::move(opened), path);
    // A failure ends the run, with the record of the run's own read: a worker may lack
    // what the run has (descriptors, memory), so it hands the manifest back.
    if (!read || (*read && !(*read)->CRName)) return cost;
    held.bytes = *read ? (*read)->childData.size() : 0;
    held.read = std::move(read);
  } catch (const std::exception&) {
    held = HeldManifest();
  }
  return cost;
}

}  // namespace crs
