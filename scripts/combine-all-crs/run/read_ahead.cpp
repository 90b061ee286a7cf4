// SPDX-License-Identifier: Apache-2.0
#include "run/read_ahead.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "system/file_io.hpp"
#include "name_reader/manifest_name.hpp"

namespace crs {

namespace {

// How many manifests the workers may have claimed beyond the one the run waits for,
// per worker: enough to keep every worker busy, few enough that a category of small
// manifests does not queue up thousands of results.
constexpr std::size_t kClaimsPerWorker = 32;

constexpr int kMmapThreshold = 1 << 20;

// Each worker's stack, whatever `ulimit -s` says: a thread otherwise gets the limit, so a
// small one would leave a worker too little and a large one would reserve that much
// address space for every worker (8 MiB each by default). Nothing a worker runs recurses
// with the document: reading and naming a manifest measured at most 12 KiB of stack (21
// KiB under AddressSanitizer) over the corpora and nests as deep as the limit lets them,
// so 256 KiB leaves ten times that for a libc or libyaml that takes more.
constexpr std::size_t kWorkerStack = std::size_t{256} << 10;

ManifestRead ReadOpened(std::optional<Result<FileDescriptor>> opened, const std::string& path) {
  ManifestRead read;
  if (!opened) return read;
  if (!*opened) {
    read.childData = std::unexpected(std::move(opened->error()));
    return read;
  }
  read.childData = ReadToEnd((*opened)->Get(), path);
  if (*read.childData) read.CRName = GetCRName(**read.childData, path);
  return read;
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
  return cpus > 2 ? cpus - 1 : 0;
}

ReadAheadPool::ReadAheadPool(int root, std::size_t workers) : root_(root) {
  // Without room for its slots or threads the run reads each manifest itself, as on one CPU.
  try {
    slots_.resize(workers * kClaimsPerWorker);
    workers_.reserve(workers);
  } catch (const std::exception&) {
    workers = 0;
  }
  pthread_attr_t attributes;
  if (workers > 0 && ::pthread_attr_init(&attributes) == 0) {
    if (::pthread_attr_setstacksize(&attributes, kWorkerStack) == 0) {
      while (workers_.size() < workers) {
        pthread_t worker{};
        if (::pthread_create(&worker, &attributes, &RunWorker, this) != 0) break;
        workers_.push_back(worker);  // reserved: cannot throw
      }
    }
    ::pthread_attr_destroy(&attributes);
  }
  if (workers_.empty()) slots_.clear();
  window_ = workers_.empty() ? 0 : slots_.size();
  // Each worker's heap would keep the pages of the largest scratch it ever held; a fixed
  // threshold sends large buffers to mmap, which returns them when they are freed.
  if (!workers_.empty()) ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

ReadAheadPool::~ReadAheadPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  claimable_.notify_all();
  room_.notify_all();
  for (const pthread_t worker : workers_) ::pthread_join(worker, nullptr);
}

void* ReadAheadPool::RunWorker(void* pool) noexcept {
  static_cast<ReadAheadPool*>(pool)->Work();
  return nullptr;
}

void ReadAheadPool::Begin(const std::vector<std::string>& paths, FileIdentity written) {
  {
    const std::lock_guard lock(mutex_);
    paths_ = &paths;
    written_ = written;
    nextClaim_ = 0;
    nextTake_ = 0;
    heldBytes_ = 0;
  }
  claimable_.notify_all();
}

ManifestRead ReadAheadPool::Take() {
  if (workers_.empty()) return ReadManifest(root_, (*paths_)[nextTake_++]);
  std::unique_lock lock(mutex_);
  Slot& slot = SlotOf(nextTake_);
  if (!slot.ready) {
    // The run holds no manifest now: the one it waits for may be read whatever its size.
    runWaiting_ = true;
    if (waitingForRoom_ > 0) room_.notify_all();
    runWaits_.wait(lock, [&] { return slot.ready; });
    runWaiting_ = false;
  }
  std::optional<ManifestRead> read = std::move(slot.read);
  heldBytes_ -= slot.bytes;
  slot = Slot();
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
  room_.notify_all();
  runWaits_.wait(lock, [&] { return busy_ == 0; });
  for (Slot& slot : slots_) slot = Slot();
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
    const std::vector<std::string>* paths = paths_;
    const std::size_t index = nextClaim_++;
    Slot& slot = SlotOf(index);
    ++busy_;
    lock.unlock();
    const bool kept = ReadClaimed(*paths, index, slot);
    lock.lock();
    --busy_;
    if (kept && paths_ == paths) {
      slot.ready = true;
    } else {
      slot = Slot();
    }
    // The run waits for this result, or, once the category ends, for the last worker.
    if (index == nextTake_ || (paths_ != paths && busy_ == 0)) runWaits_.notify_one();
  }
}

bool ReadAheadPool::ReadClaimed(const std::vector<std::string>& paths, std::size_t index, Slot& slot) {
  const std::string& path = paths[index];
  std::optional<Result<FileDescriptor>> opened = OpenFileIfExists(root_, path);
  std::size_t size = 0;
  bool deferred = false;
  struct stat status {};
  if (opened && *opened && ::fstat((*opened)->Get(), &status) == 0) {
    deferred = FileIdentity{status.st_dev, status.st_ino} == written_;  // written_ is fixed until End
    size = status.st_size > 0 && !deferred ? static_cast<std::size_t>(status.st_size) : 0;
  }
  {
    std::unique_lock lock(mutex_);
    ++waitingForRoom_;
    room_.wait(lock, [&] { return stopping_ || paths_ != &paths || MayRead(index, size); });
    --waitingForRoom_;
    if (stopping_ || paths_ != &paths) return false;
    heldBytes_ += size;
    slot.bytes = size;
  }
  // The slot is this worker's alone until it is marked ready.
  if (!deferred) slot.read = ReadOpened(std::move(opened), path);
  return true;
}

}  // namespace crs
