// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the manifests of a category ahead of the run, on worker threads: the name
// reading of independent files runs on every core, while the run still takes the
// results one by one, in listing order, and does everything else itself.

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace crs {

// One experiment's manifest as the run needs it.
struct ManifestRead {
  // Nothing when the experiment has no manifest; else its bytes or the open or read error.
  std::optional<Result<std::string>> childData;
  // The name, read only from bytes that were read.
  Result<std::string> CRName = std::string();
};

// A file as the file system knows it, whatever path leads to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Reads and names the manifest at `path` beneath the directory `root`.
ManifestRead ReadManifest(int root, const std::string& path);

// The workers that the CPUs this process may run on allow: one per CPU beyond the
// first from three CPUs on; none with one or two, where the run reads each manifest
// itself when it takes it.
std::size_t WorkersForThisProcess();

// Threads that read the manifests of one category at a time ahead of the run. The
// bytes read ahead and not yet taken stay within a budget; beyond it, only the manifest
// that the run waits for is read, once the run has let go of the one before. Nothing but reading is done ahead: no
// write, no child, no record.
class ReadAheadPool {
 public:
  // Bytes read ahead beyond the one manifest that the run holds or waits for.
  static constexpr std::size_t kBudget = std::size_t{32} << 20;

  ReadAheadPool(int root, std::size_t workers);
  ~ReadAheadPool();
  ReadAheadPool(const ReadAheadPool&) = delete;
  ReadAheadPool& operator=(const ReadAheadPool&) = delete;

  // Starts on the manifests at `paths`, which must stay unchanged until End. A manifest
  // that is the file `written` (device and inode), which the run appends to meanwhile,
  // is read only when the run takes it, as reading it in order would find it.
  void Begin(const std::vector<std::string>& paths, FileIdentity written);
  // The manifest at the next of the paths, in their order; waits until it is read.
  ManifestRead Take();
  // Drops whatever was read ahead and waits until no worker holds a manifest of the
  // category, so that the next one starts afresh.
  void End();

 private:
  // A manifest read ahead, waiting for the run.
  struct Slot {
    bool ready = false;
    std::optional<ManifestRead> read;  // none: the run reads it itself
    std::size_t bytes = 0;             // what it counts for in the budget
  };

  void Work();
  // A worker's start routine, `pool` being the pool; like a std::thread, a worker that
  // throws ends the process.
  static void* RunWorker(void* pool) noexcept;
  // Reads the claimed path `index` into its slot once the budget lets it, without the
  // lock; false when the category ended meanwhile.
  bool ReadClaimed(const std::vector<std::string>& paths, std::size_t index, Slot& slot);
  // The slot of the path `index`: claims stay within the window, so no two share one.
  Slot& SlotOf(std::size_t index) { return slots_[index % slots_.size()]; }
  // Whether the manifest `index` of `size` bytes may be read now.
  [[nodiscard]] bool MayRead(std::size_t index, std::size_t size) const;

  int root_;
  std::mutex mutex_;
  // Each kind of waiter has its own, so that a change wakes only who it concerns.
  std::condition_variable claimable_;  // workers: a path may be claimed, or the pool stops
  std::condition_variable room_;       // workers: the budget has room, or their read is dropped
  std::condition_variable runWaits_;   // the run: its next result arrived, or the workers let go
  const std::vector<std::string>* paths_ = nullptr;
  std::size_t nextClaim_ = 0;  // the next path that a worker takes on
  std::size_t nextTake_ = 0;   // the next path that the run takes
  std::size_t heldBytes_ = 0;  // read ahead and not yet taken
  std::size_t busy_ = 0;       // workers holding a claimed path
  std::size_t waitingForRoom_ = 0;
  std::size_t waitingToClaim_ = 0;
  bool runWaiting_ = false;  // the run waits in Take, holding no manifest
  std::size_t window_ = 0;   // how far claims may run ahead of the run
  FileIdentity written_;
  // A ring of one slot per path of the window, made once, so that handing a manifest
  // over allocates nothing.
  std::vector<Slot> slots_;
  bool stopping_ = false;
  std::vector<pthread_t> workers_;
};

}  // namespace crs
