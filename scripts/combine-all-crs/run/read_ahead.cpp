// SPDX-License-Identifier: Apache-2.0
#include "run/read_ahead.hpp"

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
  return cpus > 2 ? cpus - 1 : 0;
}

ReadAheadPool::ReadAheadPool(int root, std::size_t workers) : root_(root) {
  // Without room for its ring or threads the run reads each manifest itself, as on one CPU.
  try {
    held_.resize(workers * kClaimsPerWorker);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::exception&) {
    if (workers_.empty()) held_.clear();
  }
  window_ = workers_.empty() ? 0 : held_.size();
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
    const bool kept = ReadClaimed(generation, index, path, held);
    lock.lock();
    --busy_;
    const bool current = generation_ == generation;
    if (kept && current) {
      held.ready = true;
    } else {
      held = HeldManifest();
    }
    // The run waits for this result, or, once the category ends, for the last worker.
    if ((current && index == nextTake_) || (!current && busy_ == 0)) runWaits_.notify_one();
  }
}

bool ReadAheadPool::ReadClaimed(std::uint64_t generation, std::size_t index, const std::string& path,
                                HeldManifest& held) {
  Result<std::optional<FileDescriptor>> opened = OpenFileIfExists(root_, path);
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
    room_.wait(lock, [&] { return stopping_ || generation_ != generation || MayRead(index, size); });
    --waitingForRoom_;
    if (stopping_ || generation_ != generation) return false;
    heldBytes_ += size;
    held.bytes = size;
  }
  // The held manifest is this worker's alone until it is marked ready.
  if (!deferred) held.read = ReadOpened(std::move(opened), path);
  return true;
}

}  // namespace crs
