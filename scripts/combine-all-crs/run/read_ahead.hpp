// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the manifests of a category ahead of the run, on worker threads: the name
// reading of independent files runs on every core, while the run still takes the
// results one by one, in listing order, and does everything else itself.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace crs {

// A manifest that was found and read whole, and its name, read from those bytes.
struct NamedManifest {
  std::string childData;
  Result<std::string> CRName;
};

// One experiment's manifest as the run needs it: the open or read error, or none when
// the experiment has no manifest, or the manifest.
using ManifestRead = Result<std::optional<NamedManifest>>;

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
// itself when it takes it. Each holds a descriptor at a time, so no more are started
// than the limit of descriptors leaves beyond the open ones and the run's own.
std::size_t WorkersForThisProcess();

// Threads that read the manifests of one category at a time ahead of the run. The
// bytes read ahead and not yet taken, and the memory that reading takes, stay within a
// budget; beyond it, only the manifest that the run waits for is read, once the run has
// let go of the one before. Nothing but reading is done ahead: no write, no child, no
// record. A manifest whose open, read or name failed is handed back to the run, which
// reads it in its turn, so that a failure is always the run's own.
//
// Who holds what: the mutex guards every member below it. A worker claims the next path
// of the category (`nextClaim_`), and the held manifest of that path in the ring is its
// own, unlocked, until it marks it ready; the run then owns it, under the lock, until it
// takes it (`nextTake_`). A category is known by its generation: Begin and the end of
// the category each start a new one, so a worker that finishes a read of an earlier
// generation drops it. The signals: `claimable_` when a category begins, when half of
// the window is free again, and when the pool stops; `room_` when the run takes a
// manifest or starts waiting (the budget may have room, or the one it waits for may now
// be read whatever its size), and when the category ends or the pool stops (the read
// is dropped); `runWaits_` when the result that the run waits for is ready, and when
// the last worker of an ended category lets go.
class ReadAheadPool {
 public:
  // Bytes read ahead and not yet taken, with what reading them takes while they are
  // read, beyond the one manifest that the run holds or waits for.
  static constexpr std::size_t kBudget = std::size_t{32} << 20;

  ReadAheadPool(int root, std::size_t workers);
  ~ReadAheadPool();
  ReadAheadPool(const ReadAheadPool&) = delete;
  ReadAheadPool& operator=(const ReadAheadPool&) = delete;

  // The category under way; its end drops whatever was read ahead and waits until no
  // worker holds a manifest of it, so that the next one starts afresh.
  class [[nodiscard]] Category {
   public:
    explicit Category(ReadAheadPool& pool) : pool_(pool) {}
    ~Category() { pool_.End(); }
    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;

   private:
    ReadAheadPool& pool_;
  };

  // Starts on the manifests at `paths`, which must stay unchanged while the category
  // lasts. A manifest that is the file `written` (device and inode), which the run
  // appends to meanwhile, is read only when the run takes it, as reading it in order
  // would find it.
  Category Begin(const std::vector<std::string>& paths, FileIdentity written);
  // The manifest at the next of the paths, in their order; waits until it is read.
  ManifestRead Take();

 private:
  // A manifest read ahead, held for the run.
  struct HeldManifest {
    bool ready = false;
    std::optional<ManifestRead> read;  // none: the run reads it itself
    std::size_t bytes = 0;             // what it counts for in the budget once read
  };

  void End();
  void Work();
  // Reads the claimed `path`, the path `index` of the generation `generation`, into
  // `held` once the budget lets it, without the lock; gives what it added to the held
  // bytes for reading it, or nothing when the category ended before it was read.
  std::optional<std::size_t> ReadClaimed(std::uint64_t generation, std::size_t index, const std::string& path,
                                         HeldManifest& held);
  // The held manifest of the path `index`: claims stay within the window, so no two
  // share one.
  HeldManifest& HeldOf(std::size_t index) { return held_[index % held_.size()]; }
  // Whether the manifest `index` of `size` bytes may be read now.
  [[nodiscard]] bool MayRead(std::size_t index, std::size_t size) const;

  int root_;
  std::mutex mutex_;
  // Each kind of waiter has its own, so that a change wakes only who it concerns.
  std::condition_variable claimable_;  // workers: a path may be claimed, or the pool stops
  std::condition_variable room_;       // workers: the budget has room, or their read is dropped
  std::condition_variable runWaits_;   // the run: its next result arrived, or the workers let go
  const std::vector<std::string>* paths_ = nullptr;  // the category's, while it lasts
  std::uint64_t generation_ = 0;  // odd while a category lasts
  std::size_t nextClaim_ = 0;     // the next path that a worker takes on
  std::size_t nextTake_ = 0;      // the next path that the run takes
  std::size_t heldBytes_ = 0;     // read ahead and not yet taken
  std::size_t busy_ = 0;          // workers holding a claimed path
  std::size_t waitingForRoom_ = 0;
  std::size_t waitingToClaim_ = 0;
  bool runWaiting_ = false;  // the run waits in Take, holding no manifest
  std::size_t window_ = 0;   // how far claims may run ahead of the run
  FileIdentity written_;
  // A ring of one held manifest per path of the window, made once, so that handing a
  // manifest over allocates nothing.
  std::vector<HeldManifest> held_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace crs
