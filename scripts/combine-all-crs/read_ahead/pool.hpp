// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the manifests of a category ahead of the run, on worker threads: the name
// reading of independent files runs on every core, while the run still takes the
// results one by one, in listing order, and does everything else itself.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "read_ahead/manifest_read.hpp"
#include "read_ahead/schedule.hpp"
#include "system/file_io.hpp"

namespace crs {

// A thread started with pthread, joined when its owner ends; or none.
class JoinedThread {
 public:
  JoinedThread() = default;
  // Runs `routine` on `argument` with `attributes`; none when no thread can start.
  JoinedThread(const pthread_attr_t& attributes, void* (*routine)(void*), void* argument) noexcept
      : started_(::pthread_create(&thread_, &attributes, routine, argument) == 0) {}
  ~JoinedThread() {
    if (started_) ::pthread_join(thread_, nullptr);
  }
  JoinedThread(JoinedThread&& other) noexcept
      : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  JoinedThread& operator=(JoinedThread&&) = delete;
  explicit operator bool() const { return started_; }

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// Test and benchmark builds only (the build option CRS_POOL_STATS): for each category,
// the manifests taken, those the run read itself and its time spent waiting for workers;
// the run's thread alone counts them, and the pool's end writes them to the file that
// the environment's CRS_POOL_STATS names, one category a line: its index, the
// manifests, those read by the run, the nanoseconds waited, the manifests waited for,
// the longest wait, the place in the listing of the manifest waited for, and the
// manifests that the run read ahead itself while it waited. The tool counts nothing and
// reads no clock.
class PoolCounts {
 public:
#ifdef CRS_POOL_STATS
  // When a wait starts, and how long it lasted since.
  using Instant = std::chrono::steady_clock::time_point;
  static Instant Now() { return std::chrono::steady_clock::now(); }
  static std::chrono::nanoseconds Since(Instant start) { return Now() - start; }
  // A manifest of the category `category` taken, read by the run itself or not, after
  // `waited` for a worker.
  void Take(std::size_t category, bool selfRead, std::chrono::nanoseconds waited);
  // One that the run read ahead itself while it waited.
  void Help(std::size_t category);
  void Write() const;

 private:
  struct Taken {
    std::size_t manifests = 0;
    std::size_t selfRead = 0;
    std::chrono::nanoseconds waited{};
    std::size_t waits = 0;               // the manifests it waited for
    std::chrono::nanoseconds longest{};  // the longest of those waits
    std::size_t longestAt = 0;           // and the manifest's place in the listing
    std::size_t helped = 0;              // the manifests it read ahead itself while it waited
  };
  // The category's counts, or none when they cannot be held: only the counts go short.
  Taken* Of(std::size_t category);
  std::vector<Taken> taken_;
#else
  struct Instant {};
  static Instant Now() { return {}; }
  static std::chrono::nanoseconds Since(Instant /*start*/) { return {}; }
  void Take(std::size_t /*category*/, bool /*selfRead*/, std::chrono::nanoseconds /*waited*/) {}
  void Help(std::size_t /*category*/) {}
  void Write() const {}
#endif
};

// What a worker learns of a manifest's file before it reads it (defined with the pool).
struct ManifestOpening;

// Threads that read manifests ahead of the run, across categories, as their schedule
// (ReadAheadSchedule) orders: each category's manifests are foreseen by reading its
// directory, before its "find" lists them, and read and named in the order in which their
// reads must start for the run not to wait for them. The bytes read ahead and not yet
// taken, and the memory that reading takes, stay within a budget; beyond it, only the
// manifest that the run waits for is read. Nothing but reading is done ahead: no write, no
// child, no record. A manifest that is a combined file still to be written, or whose open,
// read or name failed, is read by the run in its turn, so that its bytes and every failure
// are the run's own.
//
// Who holds what: the mutex guards the schedule and the members after it up to the
// workers; those after the workers are the run's alone, which reads the schedule's
// current category, written by none but itself, without it. A worker
// claims the schedule's next work, a manifest to read or check or a directory to read,
// and does it with the lock let go; the entry it reads stays while it reads it, and one
// that is dropped meanwhile is erased when it is done. While it waits for a worker's
// read, the run reads the next small queued manifest itself as a worker would. The
// signals: `claimable_` when manifests are queued, when a category begins, when half of
// its window is free again, and when the pool stops; `room_` when the budget frees, when
// the run starts waiting for a manifest (which may then be read whatever its size), and
// when the pool stops; `runWaits_` when the manifest that the run waits for is ready.
class ReadAheadPool {
 public:
  ReadAheadPool(int root, std::size_t workers);
  ~ReadAheadPool();
  ReadAheadPool(const ReadAheadPool&) = delete;
  ReadAheadPool& operator=(const ReadAheadPool&) = delete;

  // The category under way; its end drops whatever of it was read ahead.
  class [[nodiscard]] Category {
   public:
    explicit Category(ReadAheadPool& pool) : pool_(pool) {}
    ~Category() { pool_.End(); }
    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;

   private:
    ReadAheadPool& pool_;
  };

  // The run's categories, the directories "./charts/NAME" in the order it takes them
  // (their experiments in byte order when `sort`), and the combined files that it
  // writes, each given with the index of the last category that writes it: a manifest
  // that is one of them is read early only once that category is done. Without a plan,
  // only each category's listed manifests are read ahead.
  void Plan(std::vector<std::string> categories, std::vector<std::pair<FileIdentity, std::size_t>> written, bool sort);
  // Starts on the category `category` of the plan, whose manifests are at `paths`, in
  // the order of its listing; `paths` must stay unchanged while the category lasts.
  Category Begin(std::size_t category, const std::vector<std::string>& paths);
  // The manifest at the next of the paths, in their order; waits until it is read. One
  // that the run reads itself (a combined file still to be written among them) is asked
  // of `before` first. It stays the pool's, valid until the next Take, which hands its
  // bytes to the workers to free.
  ManifestRead& Take(const BeforeReading& before = {});
  // Whether workers read ahead: none on one CPU, or without room for threads.
  [[nodiscard]] bool ReadsAhead() const { return !workers_.empty(); }

 private:
  using Handle = ReadAheadSchedule::Handle;

  void End();
  // A worker's start routine, `pool` being the pool; like a std::thread, a worker that
  // throws ends the process.
  static void* RunWorker(void* pool) noexcept;
  void Work();
  // Reads the claimed entry `at`, its category not yet passed; by the run itself while it
  // waits (`byRun`), or by a worker. The lock is held on entry and on return, and let go
  // around each step that reads a file.
  void ReadEntry(Handle at, std::unique_lock<std::mutex>& lock, bool byRun);
  // Whether the entry `at`, whose file is `opening`, is read now: once the budget has room
  // for it (at once when read `byRun`), counted then in what the reads under way take;
  // never while the run still writes its file. Holds the lock throughout, waiting on `room_`.
  bool Admit(Handle at, const ManifestOpening& opening, std::unique_lock<std::mutex>& lock, bool byRun);
  // Holds `read` ready for the run as the entry `at`, or lets it go once dropped; under
  // the lock. `admitted`: its read counted in the budget.
  void Hold(Handle at, std::optional<ManifestRead> read, bool admitted);
  // Checks that the file of the entry `at`, read before its category was listed, is still
  // the one read, or lets the read go; the lock is held on entry and on return, not while
  // it checks.
  void Recheck(Handle at, std::unique_lock<std::mutex>& lock);
  // Reads the directory of the category `category` and queues its foreseen manifests.
  void Foresee(std::size_t category, std::unique_lock<std::mutex>& lock);
  // The manifest at `path` as the run reads it itself, asking `before` first.
  ManifestRead ReadItself(const std::string& path, const BeforeReading& before);
  // Waits for the entry `at`, which a worker reads or checks, reading ahead meanwhile
  // what the run may read itself; gives the time waited (test builds alone tell it). The
  // lock is held on entry and on return.
  std::chrono::nanoseconds AwaitRead(Handle at, std::unique_lock<std::mutex>& lock);
  // While the run waits for a worker's read, reads the next queued manifest of its
  // category as a worker would, when it is small and the budget has room for it; gives
  // whether it did. The lock is held on entry and on return, not while it reads.
  bool HelpWhileWaiting(std::unique_lock<std::mutex>& lock);
  // Hands the bytes `spent` of a taken manifest to the workers to free, when they have
  // room for them; under the lock.
  void HandOver(std::string& spent);
  // Frees some of the bytes that the run handed over; the lock is held on entry and on
  // return, not while they are freed.
  void FreeSpent(std::unique_lock<std::mutex>& lock);

  int root_;
  std::mutex mutex_;
  // Each kind of waiter has its own, so that a change wakes only who it concerns.
  std::condition_variable claimable_;
  std::condition_variable room_;
  std::condition_variable runWaits_;
  ReadAheadSchedule schedule_;
  std::vector<std::string> spent_;  // bytes of taken manifests, for a worker to free
  std::size_t spentBytes_ = 0;
  std::size_t waitingForRoom_ = 0;
  std::size_t waitingToClaim_ = 0;
  bool stopping_ = false;
  std::vector<JoinedThread> workers_;
  // The run's alone: the listing of the category under way, the next of its places to
  // take, the manifest taken last, and the counts.
  const std::vector<std::string>* paths_ = nullptr;
  std::size_t nextTake_ = 0;
  ManifestRead lastTaken_;
  PoolCounts counts_;
};

// The pool for a run beneath the directory `root` with the `workers` counted for this
// process (ShareOfThisProcess), and the allocator, which binds the whole process, set up
// for them.
ReadAheadPool PoolForRun(int root, std::size_t workers);

// The combined files of the directories `categories` beneath `root`, as the file system
// knows them, each with the index of its category; one that cannot be opened now has no
// identity, which no manifest has. May throw std::bad_alloc.
std::vector<std::pair<FileIdentity, std::size_t>> CombinedFilesOf(int root,
                                                                  const std::vector<const std::string*>& categories);

// Tells `pool` the run's categories, the directories `categories` in the order it takes
// them (their experiments in byte order when `sort`), and the combined files `written`
// (CombinedFilesOf), each with the index of the last category that writes it, which are
// not read early: a run's until that category is done, a check's never (SIZE_MAX).
// Nothing without workers.
void PlanRun(ReadAheadPool& pool, const std::vector<const std::string*>& categories,
             std::vector<std::pair<FileIdentity, std::size_t>> written, bool sort);

}  // namespace crs
