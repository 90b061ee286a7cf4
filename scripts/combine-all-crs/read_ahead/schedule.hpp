// SPDX-License-Identifier: Apache-2.0
#pragma once
// The read-ahead's schedule: which manifest is read next and by whom, what may be held
// and read at once, and what a category's listing, its end and the run's taking leave.
// It knows no thread: the pool calls it under its lock, one thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "read_ahead/manifest_read.hpp"
#include "system/file_io.hpp"

namespace crs {

// How many manifests the workers may have claimed beyond the one the run waits for,
// per worker: enough to keep every worker busy, few enough that a category of small
// manifests does not queue up thousands of results.
constexpr std::size_t kClaimsPerWorker = 32;

// What may be held at once: the bytes read ahead and not yet taken, beyond the one
// manifest that the run waits for; and, beside them, what the reads under way take (their
// bytes and the name reader's memory), so that all of it stays within 48 MiB beyond what
// reading in turn takes. A quarter of `held` may go to a category's manifests read before
// it begins, and another quarter to those of later categories read further ahead.
struct ReadAheadBudgets {
  std::size_t held = std::size_t{32} << 20;
  std::size_t reading = std::size_t{16} << 20;
};

// What reading a manifest of `size` bytes counts for in the reading budget while it is
// read and named.
std::size_t ReadingCost(std::size_t size);

// An experiment of a category's directory, "./charts/CATEGORY/NAME", and its manifest's
// size as the directory's reading saw it (0 when it could not tell).
struct ForeseenExperiment {
  std::string path;
  std::size_t size = 0;
};

// The manifests that the listing of a category will most likely hold, in the order in
// which they are best read: each one by when it must start so that the run does not wait
// for it, which is the sooner the more bytes it has and the earlier the run needs it.
struct Foreseen {
  std::vector<std::string> manifests;
  std::vector<std::size_t> sizes;  // each one's, as its directory's reading saw it
  // The first ones of them that must start before their category begins.
  std::size_t early = 0;
};

// The manifests of the experiments of a category's directory, in the order read (the
// file system's) or, with `sort`, in byte order as the run takes them, put in the order
// in which they are best read; the early ones within the share of `budgets` that they may
// take. May throw std::bad_alloc.
Foreseen ForeseenOrder(std::vector<ForeseenExperiment> experiments, bool sort, const ReadAheadBudgets& budgets);

// The manifests foreseen or listed, across categories, each with what is done with it: the
// queue of those to read, in the order in which their reads must start for the run not to
// wait for them (ForeseenOrder), the windows of claims, the byte budgets, and what the
// listing, the end of a category and the run's taking leave. The listing stays the only
// truth: a foreseen manifest that it does not hold is dropped, a listed one that was not
// foreseen is queued then or read when the run takes it, and one read before its
// category was listed is checked first.
//
// Directories are read one at a time, so the queue holds the categories in the run's
// order, the current one's manifests first but for the next one's early ones and, behind
// the current and the next category, the large ones of later categories. The current
// category's claims have a window of their own, so that no worker waits while the run's
// next manifest is unclaimed, whatever later categories hold, and the early ones are
// fewer than a window, so they never stand in its way. When the listing comes, the
// category's queued manifests are queued anew in its order, and the run takes each entry
// by its place.
class ReadAheadSchedule {
 public:
  // What is done with a manifest, and who holds it.
  enum class Stage : std::uint8_t {
    kQueued,          // in the queue, to be read
    kReading,         // claimed: a worker, or the run while it waits, opens and reads it
    kReadingListed,   // claimed before its category was listed, which it since was: once
                      // read, its file is checked to be still the one read
    kHeld,            // read and held for the run; with no read, the run reads it itself
    kQueuedForCheck,  // held, read before its category was listed, and queued for a
                      // worker to check that its file is still the one read
    kChecking,        // held, and a worker checks that
    kLeftInQueue,     // no longer wanted and still queued: the queue lets it go
    kLeftToReader,    // no longer wanted while read or checked: its reader lets it go
  };
  // The window that a manifest's claim counts in, from when it is claimed until it is
  // taken or dropped.
  enum class Window : std::uint8_t {
    kNone,      // not claimed
    kLater,     // claimed before its category was listed: later categories' window
    kCurrent,   // claimed in the listed category's window
    kWidening,  // claimed before its category was listed, which it since was: it widens
                // that category's window rather than fill it, read in the order of its
                // directory, which the listing's need not follow
  };

  // A manifest foreseen or listed, read ahead and held for the run.
  struct Entry {
    std::size_t category = 0;
    Stage stage = Stage::kQueued;
    Window window = Window::kNone;
    bool farAhead = false;             // large, of a later category, queued behind the next one
    std::size_t place = kUnplaced;     // its place in its category's listing, once listed
    std::optional<ManifestRead> read;  // none: the run reads it itself
    FileStamp stamp;                   // the file as read
    std::size_t bytes = 0;             // what it counts for in the held budget once read
    std::size_t size = 0;              // its manifest's size when its directory was read, or 0
  };
  static constexpr std::size_t kUnplaced = SIZE_MAX;
  using Entries = std::map<std::string, Entry, std::less<>>;
  using Handle = Entries::iterator;

  // What a worker is to do next: read or check the manifest `entry`, or read the
  // directory of the category `category` and queue its manifests (Queue).
  struct Work {
    enum class Kind : std::uint8_t { kRead, kCheck, kForesee };
    Kind kind = Kind::kRead;
    Handle entry;
    std::size_t category = 0;
  };

  // A manifest that the run takes: its read (none: the run reads it itself), and whether
  // the run is to check first that its file is still `stamp`.
  struct Taken {
    std::optional<ManifestRead> read;
    bool check = false;
    FileStamp stamp;
  };

  // What a check leaves: the read let go when the file changed, and whether the run waits
  // for the manifest.
  struct Rechecked {
    std::optional<ManifestRead> changed;
    bool awaited = false;
  };

  // What was read ahead and not yet taken, what the reads under way take, and the claims.
  struct Counts {
    std::size_t held = 0;
    std::size_t reading = 0;
    std::size_t claims = 0;
  };

  explicit ReadAheadSchedule(ReadAheadBudgets budgets = {}) : budgets_(budgets) {}

  // Lets `window` claims be made at once, of the current category and of later ones:
  // none without workers, where nothing is read ahead.
  void Open(std::size_t window) { window_ = window; }
  [[nodiscard]] const ReadAheadBudgets& Budgets() const { return budgets_; }

  // The run's categories, the directories "./charts/NAME" in the order it takes them
  // (their experiments in byte order when `sort`), and the combined files that it writes,
  // each given with the index of the last category that writes it: a manifest that is one
  // of them is read early only once that category is done.
  void Plan(std::vector<std::string> categories, std::vector<std::pair<FileIdentity, std::size_t>> written, bool sort);
  // Starts on the category `category`, whose listing is `paths`: what is left of those
  // passed over goes, and what was foreseen of it is made what the listing holds. Gives
  // whether anything was queued.
  bool Begin(std::size_t category, const std::vector<std::string>& paths);
  // Ends the category under way: whatever of it was read ahead goes.
  void End();
  [[nodiscard]] std::size_t Current() const { return current_; }

  // Whether a worker has something to do, and what (only when it has).
  [[nodiscard]] bool HasWork();
  Work Claim();

  // Whether the directory of the category `category` is still to be foreseen, its
  // listing not known; its directory; and whether the run takes its experiments in byte order.
  [[nodiscard]] bool Foreseeable(std::size_t category) const;
  [[nodiscard]] const std::string& Directory(std::size_t category) const { return categories_[category]; }
  [[nodiscard]] bool Sorted() const { return sort_; }
  // Queues the manifests `foreseen` of the category `category`, read from its directory
  // (none when it could not be read), unless its listing came meanwhile: gives whether
  // anything was queued. Whatever the reading found, the foreseeing then ends (Foresaw).
  bool Queue(std::size_t category, Foreseen foreseen);
  void Foresaw() { foreseeing_ = false; }

  // Whether the file `identity` is a combined file that the run still writes, which may
  // not be read before its turn.
  [[nodiscard]] bool StillWritten(const FileIdentity& identity) const;
  // Whether the claimed manifest `at`, of `size` bytes and the reading cost `cost`, may be
  // read now: there is room for it, the run waits for it, or it is no longer wanted (and
  // is then not read).
  [[nodiscard]] bool MayRead(Handle at, std::size_t size, std::size_t cost) const;
  [[nodiscard]] static bool LeftToReader(Handle at) { return at->second.stage == Stage::kLeftToReader; }
  // A read of the cost `cost` begins, and ends.
  void ReadingStarts(std::size_t cost) { readingBytes_ += cost; }
  void ReadingEnds(std::size_t cost) { readingBytes_ -= cost; }
  // Whether the manifest `at` was read before its listing came, so that its file is to be
  // checked now; and that it was checked.
  [[nodiscard]] static bool ListedWhileRead(Handle at) { return at->second.stage == Stage::kReadingListed; }
  static void CheckedWhileRead(Handle at);
  // Holds `read` (none: the run reads it itself) as the manifest `at`, or lets it go if it
  // is no longer wanted; gives whether the run waits for it.
  bool Hold(Handle at, std::optional<ManifestRead> read);
  // The check of the held manifest `at` found its file the one read (`same`) or not: gives
  // the read that is let go then, and whether the run waits for it.
  Rechecked Checked(Handle at, bool same);

  // The manifest that the run takes at `place` of the listing, whose path is `path`: none
  // when the run reads it itself. One not begun is left so, for the queue to let go.
  std::optional<Handle> ToTake(std::size_t place, const std::string& path);
  // Whether the manifest `at` is being read or checked, so that the run waits for it; and
  // that it does, so that it may be read whatever its size.
  [[nodiscard]] static bool Pending(Handle at);
  void Await(Handle at) { awaited_ = &at->second; }
  // While the run waits for a worker, the next queued manifest of its category for the run
  // to read itself, claimed: one when it is small and the budgets have room for it.
  std::optional<Handle> ClaimToHelp();
  // Hands the held manifest `at` to the run, which takes it.
  Taken Take(Handle at);
  // Whether the current category's window is at least half free, so that idle workers
  // are woken to fill it.
  [[nodiscard]] bool HalfFree() const { return currentClaims_ - widened_ <= window_ / 2; }

  // What the schedule holds now.
  [[nodiscard]] const Entries& Held() const { return entries_; }
  [[nodiscard]] const std::deque<Handle>& Queued() const { return queue_; }
  [[nodiscard]] Counts Tally() const;

 private:
  // Makes the entries of the category `category` what its listing `paths` holds, and
  // queues what is to be read or checked; gives whether anything was queued. May throw
  // std::bad_alloc, leaving the rest to the run.
  bool Reconcile(std::size_t category, const std::vector<std::string>& paths);
  // Queues what is still queued of the category `category`, and what was not foreseen,
  // anew, before the later categories, in the order in which the reads must start for the
  // listing's order: the order of foreseeing was the directory's, which the listing need
  // not follow. Gives whether anything was queued; may throw std::bad_alloc.
  bool QueueAnew(std::size_t category);
  // The entries of the category `category`: those whose paths lie in its directory, a
  // range of the entries; all of them without a plan. Earlier categories have none left.
  std::pair<Handle, Handle> EntriesOf(std::size_t category);
  // Drops the entry `at`: erased at once unless it is queued or read.
  void Drop(Handle at);
  // Lets the entry `entry`, of the category begun or passed, count no more among those
  // queued far ahead.
  void NearBy(Entry& entry);
  // Lets the claim of the entry `entry` go.
  void Unclaim(Entry& entry);
  // Erases the queue's first entries while they are left there or of a category passed.
  void PruneQueue();
  // Whether a worker may claim the queue's first entry.
  [[nodiscard]] bool Claimable();

  ReadAheadBudgets budgets_;
  std::size_t window_ = 0;
  std::vector<std::string> categories_;
  std::vector<std::pair<FileIdentity, std::size_t>> written_;  // sorted by identity
  bool sort_ = false;
  std::size_t nextForeseen_ = 0;  // the next category whose directory is read
  std::size_t current_ = 0;       // the category under way, or the next one
  std::size_t begun_ = 0;         // the category after the last one begun
  bool listed_ = false;           // whether the current category has begun
  bool foreseeing_ = false;       // whether a worker reads a category's directory
  Entries entries_;
  // The current category's entries by their place in its listing, the end for a path that
  // the run reads itself; empty when they are to be looked up. Only the category's end,
  // or the run's taking, erases one of them.
  std::vector<Handle> byPlace_;
  std::deque<Handle> queue_;        // entries to read, in the order the run needs them
  const Entry* awaited_ = nullptr;  // the one that the run waits for
  std::size_t claimed_ = 0;         // entries being read or held
  std::size_t currentClaims_ = 0;   // those of them counted in the current category's window
  std::size_t widened_ = 0;         // and those of them read early, which widen that window
  std::size_t farAheadBytes_ = 0;   // the sizes of the manifests queued far ahead
  std::size_t heldBytes_ = 0;       // read ahead and not yet taken
  std::size_t readingBytes_ = 0;    // what the reads under way take
};

}  // namespace crs
