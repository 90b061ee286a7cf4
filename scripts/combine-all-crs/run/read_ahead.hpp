// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the manifests of a category ahead of the run, on worker threads: the name
// reading of independent files runs on every core, while the run still takes the
// results one by one, in listing order, and does everything else itself.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "name_reader/manifest_name.hpp"
#include "system/file_io.hpp"

namespace crs {

// One experiment's manifest as the run needs it. kManifest: read whole, `childData` its
// bytes, and `name` its name or, with `error`, why it has none. kNone: the experiment has
// no manifest or, with `error`, one that could not be opened or read.
struct ManifestRead {
  enum class Found : std::uint8_t { kNone, kManifest };
  Found found = Found::kNone;
  std::string childData;
  ManifestName name;  // its position is where a report places the name, also an empty one
  std::optional<Error> error;
};

// Asked of a manifest at `path` that the run reads itself, once it is open (at
// `descriptor`) and before a byte of it is read: an error to give in its place, or none
// to read it. The run learns so whether the manifest is a combined file that it writes.
using BeforeReading = std::function<std::optional<Error>(const std::string& path, int descriptor)>;

// Reads and names the manifest at `path` beneath the directory `root`, asking `before`
// first where it is given.
ManifestRead ReadManifest(int root, const std::string& path, const BeforeReading& before = {});

// What this process's CPUs and limits leave beside the run's own needs.
struct ProcessShare {
  // The workers that the CPUs this process may run on allow: one per CPU beyond the
  // first; none with one, nor under a limit of address space or of data
  // (AllocationLimit), where the run reads each manifest itself when it takes it.
  // Each holds a descriptor at a time, so no more are started than the limit of
  // descriptors leaves beyond the open ones and the run's own.
  std::size_t workers = 0;
  // Whether the limit leaves, beyond those, the two pipe ends of a listing started ahead
  // of its turn, held beside everything the run opens itself.
  bool listsAhead = false;
};
ProcessShare ShareOfThisProcess();

// The file as it was when it was read: a change since shows in one of these.
struct FileStamp {
  FileIdentity identity;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};

// The lower of the soft limits on address space and on data, or RLIM_INFINITY: what
// binds the process's allocations rather than its resident memory.
rlim_t AllocationLimit();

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

// What a worker learns of a manifest's file before it reads it (defined with the pool).
struct ManifestOpening;

// Threads that read manifests ahead of the run, across categories: each category's
// manifests are foreseen by reading its directory, before its "find" lists them, and
// read and named in the order in which their reads must start for the run not to wait
// for them (ForeseenManifests): the order in which the run will need them, but for the
// large ones, whose long reads start the sooner the larger they are, and those of the
// next category that must start before it begins, which go ahead of what the current
// one has left. The listing stays the only truth: a foreseen manifest that it does not
// hold is dropped, a listed one that was not foreseen is read when the run takes it,
// and one read before its category was listed is used only if its file is still what
// was read. The bytes read ahead and not yet taken, and the memory that reading takes,
// stay within a budget; beyond it, only the manifest that the run waits for is read.
// Nothing but reading is done ahead: no write, no child, no record. A manifest that is
// a combined file still to be written, or whose open, read or name failed, is read by
// the run in its turn, so that its bytes and every failure are the run's own.
//
// Who holds what: the mutex guards every member below it. A worker takes the first
// queued manifest (or, no other worker reading a directory, the next category to
// foresee: the one after the current one once that has begun, a later one with the
// queue short) and owns that entry's read, unlocked, until it marks it ready; the run
// then takes it under the lock. Directories are read one at a time, so the queue holds
// the categories in the run's order, the current one's manifests first but for the next
// one's early ones; the current one's have a window of claims of their own, so that no
// worker waits while the run's next manifest is unclaimed, whatever later categories
// hold, and the early ones are fewer than a window, so they never stand in its way. When
// the listing comes, the category's queued manifests are queued anew in its order, and
// the run keeps each entry by its place; while it waits for a worker's read, the run
// reads the next small queued one itself as a worker would. An entry that is dropped
// while a worker (or the run) reads it is erased by that reader. The signals:
// `claimable_` when manifests are queued, when a category begins, when half of its
// window is free again, and when the pool stops; `room_` when the budget frees, when
// the run starts waiting for a manifest (which may then be read whatever its size), and
// when the pool stops; `runWaits_` when the manifest that the run waits for is ready.
class ReadAheadPool {
 public:
  // Bytes read ahead and not yet taken, beyond the one manifest that the run waits for;
  // and, beside them, what the reads under way take (their bytes and the name reader's
  // memory), so that all of it stays within 48 MiB beyond what reading in turn takes.
  static constexpr std::size_t kBudget = std::size_t{32} << 20;
  static constexpr std::size_t kReadingBudget = std::size_t{16} << 20;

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
  // A manifest foreseen or listed, read ahead and held for the run.
  struct Entry {
    // kRecheck: ready, and queued for a worker to check that its file is still the one read.
    enum class State : std::uint8_t { kQueued, kReading, kReady, kRecheck };
    std::size_t category = 0;
    State state = State::kQueued;
    bool dropped = false;              // no longer wanted: whoever holds it lets it go
    bool early = false;                // read before its category was listed
    bool awaited = false;              // the run waits for it, so it may be read whatever its size
    bool counted = false;              // claimed in the window of its category, once under way
    bool widens = false;               // read early, so that it widens that window rather than fill it
    bool listed = false;               // in its category's listing, while the listing is reconciled
    bool farAhead = false;             // large, and queued behind the current and the next category
    std::optional<ManifestRead> read;  // none: the run reads it itself
    FileStamp stamp;                   // the file as read
    std::size_t bytes = 0;             // what it counts for in the budget once read
    std::size_t size = 0;              // its manifest's size when its directory was read, or 0
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  void End();
  // Makes the entries of the category `category` what its listing `paths` holds, and
  // queues what is to be read or checked; gives whether anything was queued. May throw
  // std::bad_alloc, leaving the rest to the run.
  bool Reconcile(std::size_t category, const std::vector<std::string>& paths);
  // Queues what is still queued of the category `category`, and what was not foreseen,
  // anew, before the later categories, in the order in which the reads must start for the
  // listing's order: the order of foreseeing was the directory's, which the listing need
  // not follow. Gives whether anything was queued; may throw std::bad_alloc.
  bool QueueAnew(std::size_t category);
  // A worker's start routine, `pool` being the pool; like a std::thread, a worker that
  // throws ends the process.
  static void* RunWorker(void* pool) noexcept;
  void Work();
  // Reads the entry `at` (claimed, its category not yet passed); the lock is held on entry
  // and on return, and let go around each step that reads a file.
  void ReadEntry(Entries::iterator at, std::unique_lock<std::mutex>& lock);
  // Whether the entry `entry`, whose file is `opening`, is read now: once the budget has
  // room for it, counted then in what the reads under way take; never while the run still
  // writes its file. Holds the lock throughout, waiting on `room_`.
  bool Admit(Entry& entry, const ManifestOpening& opening, std::unique_lock<std::mutex>& lock);
  // Holds `read` ready for the run as the entry `at`, or lets it go once dropped; under
  // the lock. `admitted`: its read counted in the budget.
  void Hold(Entries::iterator at, std::optional<ManifestRead> read, bool admitted);
  // Checks that the file of the entry `at`, read before its category was listed, is still
  // the one read, or lets the read go; the lock is held on entry and on return, not while
  // it checks.
  void Recheck(Entries::iterator at, std::unique_lock<std::mutex>& lock);
  // Reads the directory of the category `category` and queues its foreseen manifests.
  void Foresee(std::size_t category, std::unique_lock<std::mutex>& lock);
  // The entries of the category `category`: those whose paths lie in its directory, a
  // range of the entries; all of them without a plan. Earlier categories have none left.
  std::pair<Entries::iterator, Entries::iterator> EntriesOf(std::size_t category);
  // Drops the entry `at`: erased at once unless a worker reads it.
  void Drop(Entries::iterator at);
  // Whether the file `identity` is a combined file that the run still writes, which
  // may not be read before its turn.
  [[nodiscard]] bool StillWritten(const FileIdentity& identity) const;
  // The manifest at `path` as the run reads it itself, asking `before` first.
  ManifestRead ReadItself(const std::string& path, const BeforeReading& before);
  // Counts a manifest taken, read by the run itself or not, after `waited` for a worker.
  void Count(bool selfRead, std::chrono::nanoseconds waited);
  // While the run waits for a worker's read, reads the next queued manifest of its
  // category as a worker would, when it is small and the budget has room for it; gives
  // whether it did. The lock is held on entry and on return, not while it reads.
  bool HelpWhileWaiting(std::unique_lock<std::mutex>& lock);
  // Lets the entry `entry`, of the category begun or passed, count no more among those
  // queued far ahead.
  void NearBy(Entry& entry);
  // Lets the claim of the ready entry `entry` go.
  void Unclaim(const Entry& entry);
  // Frees some of the bytes that the run handed over; the lock is held on entry and on
  // return, not while they are freed.
  void FreeSpent(std::unique_lock<std::mutex>& lock);
  // Erases the queue's first entries while they are dropped or of a category passed.
  void PruneQueue();
  // Whether a worker may claim the queue's first entry.
  [[nodiscard]] bool Claimable();
  // Whether a worker has something to do.
  [[nodiscard]] bool HasWork();

  int root_;
  std::mutex mutex_;
  // Each kind of waiter has its own, so that a change wakes only who it concerns.
  std::condition_variable claimable_;
  std::condition_variable room_;
  std::condition_variable runWaits_;
  std::vector<std::string> categories_;
  std::vector<std::pair<FileIdentity, std::size_t>> written_;  // sorted by identity
  bool sort_ = false;
  std::size_t nextForeseen_ = 0;  // the next category whose directory is read
  std::size_t current_ = 0;       // the category under way, or the next one
  std::size_t begun_ = 0;         // the category after the last one begun
  bool listed_ = false;           // whether the current category has begun
  const std::vector<std::string>* paths_ = nullptr;
  std::size_t nextTake_ = 0;  // the next of the paths that the run takes
  Entries entries_;
  // The current category's entries by their place in its listing, the end for a path that
  // the run reads itself; empty when they are to be looked up. Only the category's end,
  // or the run's taking, erases one of them.
  std::vector<Entries::iterator> byPlace_;
  std::deque<Entries::iterator> queue_;  // entries to read, in the order the run needs them
  std::size_t claimed_ = 0;              // entries being read or ready
  std::size_t currentClaims_ = 0;        // those of them counted in the current category's window
  std::size_t widened_ = 0;              // and those of them read early, which widen that window
  std::size_t farAheadBytes_ = 0;        // the sizes of the manifests queued far ahead
  std::size_t heldBytes_ = 0;            // read ahead and not yet taken
  std::size_t readingBytes_ = 0;         // what the reads under way take
  std::vector<std::string> spent_;       // bytes of taken manifests, for a worker to free
  std::size_t spentBytes_ = 0;
  std::size_t waitingForRoom_ = 0;
  std::size_t waitingToClaim_ = 0;
  std::size_t window_ = 0;   // claims at once, of the current category and of later ones
  bool foreseeing_ = false;  // whether a worker reads a category's directory
  bool stopping_ = false;
  std::vector<JoinedThread> workers_;
  ManifestRead lastTaken_;  // the run's alone
#ifdef CRS_POOL_STATS
  // Test and benchmark builds only (the build option CRS_POOL_STATS): for each category,
  // the manifests taken, those the run read itself and its time spent waiting for
  // workers; the run's thread alone counts them, and the pool's end writes them to the
  // file that the environment's CRS_POOL_STATS names, one category a line: its index,
  // the manifests, those read by the run, the nanoseconds waited, the manifests waited
  // for, the longest wait, the place in the listing of the manifest waited for, and the
  // manifests that the run read ahead itself while it waited.
  struct Taken {
    std::size_t manifests = 0;
    std::size_t selfRead = 0;
    std::chrono::nanoseconds waited{};
    std::size_t waits = 0;               // the manifests it waited for
    std::chrono::nanoseconds longest{};  // the longest of those waits
    std::size_t longestAt = 0;           // and the manifest's place in the listing
    std::size_t helped = 0;              // the manifests it read ahead itself while it waited
  };
  std::vector<Taken> taken_;
#endif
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
