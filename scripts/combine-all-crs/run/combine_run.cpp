// SPDX-License-Identifier: Apache-2.0
#include "run/combine_run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/unicode_space.hpp"
#include "run/combined_file.hpp"
#include "run/listing.hpp"
#include "run/read_ahead.hpp"
#include "system/command_runner.hpp"
#include "system/file_error.hpp"
#include "system/file_io.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

constexpr const char* kChartsRootPath = "./charts";  // kChartsRoot, for the system calls
constexpr std::string_view kCombinedFileSuffix = "/experiments.yaml";
constexpr std::string_view kManifestSuffix = "/experiment.yaml";
// Buffers from this size on are mapped of their own when workers read ahead.
constexpr int kMmapThreshold = 1 << 20;
// The address space that the allocator reserves for each arena of its own that a thread
// gets (twice the largest mmap threshold on 64 bits).
constexpr rlim_t kArenaReservation = rlim_t{64} << 20;

// Sets the allocator up for `workers` reading ahead beside the run. It binds the whole
// process, so it is decided here, with the workers.
void PrepareAllocator(std::size_t workers) {
  if (workers == 0) return;
  // Each worker's heap would keep the pages of the largest scratch it ever held; a fixed
  // threshold sends large buffers to mmap, which returns them when they are freed.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Under a limit of address space (or of data), an arena per worker would reserve most
  // of it, and allocations that find no room in an arena fall back to one mmap each,
  // many times slower: arenas then share at most a quarter of the limit.
  rlim_t limited = RLIM_INFINITY;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) limited = std::min(limited, limit.rlim_cur);
  }
  if (limited == RLIM_INFINITY) return;
  const rlim_t arenas = std::clamp<rlim_t>(limited / 4 / kArenaReservation, 1, workers + 1);
  ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

std::string Joined(std::string_view directory, std::string_view suffix) {
  std::string path;
  path.reserve(directory.size() + suffix.size());
  path.append(directory).append(suffix);
  return path;
}

// The combined file as the file system knows it, for the reading ahead to leave alone.
std::optional<FileIdentity> IdentityOf(int root, const std::string& filePath) {
  const Opened file = OpenInRepository(root, filePath, O_RDONLY);
  struct stat status {};
  if (!file || ::fstat(file->Get(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// Tells the reading ahead the categories that the run takes, `directories` of which
// those that `used` holds, and, for a run, the combined files that it writes.
void PlanReading(ReadAheadPool& pool, int root, const std::vector<const std::string*>& used,
                 const RunOptions& options) {
  std::vector<std::string> categories;
  std::vector<std::pair<FileIdentity, std::size_t>> written;
  try {
    categories.reserve(used.size());
    for (std::size_t category = 0; category < used.size(); ++category) {
      categories.push_back(*used[category]);
      if (options.check) continue;  // a check writes nothing
      // A combined file that cannot be opened now is not read early either: it is
      // counted with no identity, which no manifest has.
      written.emplace_back(IdentityOf(root, Joined(*used[category], kCombinedFileSuffix)).value_or(FileIdentity{}),
                           category);
    }
  } catch (const std::bad_alloc&) {
    return;  // each category's listed manifests are read ahead all the same
  }
  pool.Plan(std::move(categories), std::move(written), options.sort);
}

// Rebuilds the combined file of the category `directory` from its experiments, whose
// manifests `pool` reads, into `target`; gives the combined file's size, or nothing
// once a fatal record is written.
std::optional<std::size_t> CombineExperiments(ReadAheadPool& pool, std::size_t category,
                                              const std::string& directory, CombinedTarget& target,
                                              const RunOptions& options) {
  const std::string& filePath = target.filePath;
  if (const Status initialized = StartCombined(target); !initialized) {
    Log({"unable to initialize ", filePath, " file, err: ", initialized.error().message});
    return std::nullopt;
  }
  std::size_t combinedSize = kSeparator.size();

  Result<std::vector<std::string>> subDirectories = GetAllSubDirectories(directory);
  if (!subDirectories) {
    Log({"unable to get experiment details, err: ", subDirectories.error().message});
    return std::nullopt;
  }
  if (options.sort) SortListing(*subDirectories);

  std::vector<const std::string*> experiments;  // the listing entries that are used
  std::vector<std::string> manifestPaths;
  // The names taken so far, hashed so that a category of many experiments stays linear.
  std::unordered_set<std::string> CRNames;
  try {
    experiments.reserve(subDirectories->size());
    manifestPaths.reserve(subDirectories->size());
    for (const std::string& subdirectory : *subDirectories) {
      if (!IsEntryOf(subdirectory, directory)) continue;
      experiments.push_back(&subdirectory);
      manifestPaths.push_back(Joined(subdirectory, kManifestSuffix));
    }
    CRNames.reserve(experiments.size());
  } catch (const std::bad_alloc&) {
    Log({"unable to get experiment details, err: ", kOutOfMemoryMessage});
    return std::nullopt;
  }

  const ReadAheadPool::Category reading = pool.Begin(category, manifestPaths);
  for (const std::string* subdirectory : experiments) {
    ManifestRead read = pool.Take();
    if (!read) {
      Log({"unable to extract the CR name, err: ", read.error().message});
      return std::nullopt;
    }
    std::optional<NamedManifest>& found = *read;
    if (!found) continue;  // no manifest
    NamedManifest& manifest = *found;
    if (!manifest.CRName) {
      Log({"unable to extract the CR name, err: ", manifest.CRName.error().message});
      return std::nullopt;
    }
    if (manifest.CRName->empty()) {
      Log({"unable to extract the CR name, err: <nil>"});
      return std::nullopt;
    }
    if (CRNames.contains(*manifest.CRName)) continue;

    const std::string& childData = manifest.childData;
    if (const Status copied = AppendCombined(target, childData); !copied) {
      Log({"unable to copy data for ", *subdirectory, " experiment, err: ", copied.error().message});
      return std::nullopt;
    }
    combinedSize += childData.size() + kSeparator.size();
    try {
      CRNames.insert(std::move(*manifest.CRName));
    } catch (const std::bad_alloc&) {
      Log({"unable to copy data for ", *subdirectory, " experiment, err: ", kOutOfMemoryMessage});
      return std::nullopt;
    }
  }
  return combinedSize;
}

// "cat" of the combined file `filePath`, whose size is `size`; building the command
// fails as its run does when memory runs out.
Result<std::string> PrintCombined(const std::string& filePath, std::size_t size) {
  try {
    return ExecuteCommand(Command{"cat", {filePath}}, size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandOutOfMemory());
  }
}

// Rebuilds one category and prints its combined file, or checks it and sets `stale`
// when it differs; false once a fatal record is written. The listing and the names are
// gone before "cat", whose output is held whole.
bool CombineCategory(int root, ReadAheadPool& pool, std::size_t category, const std::string& directory,
                     const RunOptions& options, bool& stale) {
  std::string combinedPath;
  try {
    combinedPath = Joined(directory, kCombinedFileSuffix);
  } catch (const std::bad_alloc&) {
    Log({"unable to initialize ", directory, kCombinedFileSuffix, " file, err: ", kOutOfMemoryMessage});
    return false;
  }
  CombinedTarget target{.root = root,
                        .appending = {},
                        .filePath = std::move(combinedPath),
                        .inMemory = options.check,
                        .current = {},
                        .built = {},
                        .written = {}};
  const std::optional<std::size_t> combinedSize = CombineExperiments(pool, category, directory, target, options);
  if (!combinedSize) return false;
  FinishCombined(target);
  const std::string& filePath = target.filePath;
  if (options.check) {
    const Result<bool> differs = ReportIfStale(target);
    if (!differs) {
      Log({"unable to print ", filePath, " file, err: ", differs.error().message});
      return false;
    }
    stale = stale || *differs;
    return true;
  }
  if (options.quiet) return true;

  Log({"validating combined charts for: ", directory});
  const Result<std::string> printed = PrintCombined(filePath, *combinedSize);
  // A failed print is no failure of the run: the runner has logged what "cat" said, and
  // the record below shows an empty value. Only running out of memory ends the run.
  if (!printed && printed.error().outOfMemory) {
    Log({"unable to print ", filePath, " file, err: ", printed.error().message});
    return false;
  }
  // "cat" finds the file again by its path, which someone who may write the tree can
  // point elsewhere meanwhile: only the bytes the run wrote are logged.
  std::string_view data;
  if (printed) {
    if (printed->size() == *combinedSize && DigestOf(*printed) == Finish(target.written)) {
      data = TrimSpace(*printed);
    } else {
      Log({"unable to print ", filePath, " file, err: it changed while being printed"});
    }
  }
  Log({"data: ", data, "\n"});
  return true;
}

// A write beyond a file-size limit must fail as a write, not end the process unrecorded,
// and a wait must find the children that a parent's ignored SIGCHLD would reap unseen.
void PrepareSignals() {
  (void)std::signal(SIGXFSZ, SIG_IGN);
  (void)std::signal(SIGCHLD, SIG_DFL);
}

// Checks that "./charts" is a directory of its own (not a link) and locks it for the
// run, so that two runs on one tree take turns; a lock held elsewhere is waited for,
// said once. Gives the descriptor, which every file of the run is opened beneath, none
// when "./charts" is missing or cannot be opened (its listing then fails as it would),
// or an error when it is something else than a directory. Where the file system cannot
// lock, the run goes on unlocked.
Result<FileDescriptor> LockChartsRoot(int root) {
  struct stat status {};
  if (::fstatat(root, kChartsRootPath, &status, AT_SYMLINK_NOFOLLOW) != 0) return FileDescriptor();
  if (!S_ISDIR(status.st_mode)) return Fail(std::string(kChartsRoot) + ": not a directory");
  FileDescriptor charts(RetryOnInterrupt([&] {
    return ::openat(root, kChartsRootPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!charts.IsOpen()) return charts;
  if (RetryOnInterrupt([&] { return ::flock(charts.Get(), LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) {
    Log({"waiting for another run on ", kChartsRoot, " to finish"});
    (void)RetryOnInterrupt([&] { return ::flock(charts.Get(), LOCK_EX); });
  }
  return charts;
}

// The run, `failed` its failure status.
int CombineAll(const RunOptions& options, int failed) {
  PrepareSignals();
  const FileDescriptor root(RetryOnInterrupt([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.IsOpen()) {
    Log({"unable to get chart categories details, err: ", FileError("open", ".", errno).message});
    return failed;
  }
  const Result<FileDescriptor> charts = LockChartsRoot(root.Get());
  if (!charts) {
    Log({"unable to get chart categories details, err: ", charts.error().message});
    return failed;
  }

  const std::string chartsRoot(kChartsRoot);
  Result<std::vector<std::string>> directories = GetAllSubDirectories(chartsRoot);
  if (!directories) {
    Log({"unable to get chart categories details, err: ", directories.error().message});
    return failed;
  }
  if (options.sort) SortListing(*directories);
  // Started once for the run, after the one listing that needs no reading.
  const std::size_t workers = WorkersForThisProcess();
  PrepareAllocator(workers);
  ReadAheadPool pool(charts->Get(), workers);
  std::vector<const std::string*> used;  // the categories that the listing gives
  try {
    for (const std::string& directory : *directories) {
      if (IsEntryOf(directory, chartsRoot)) used.push_back(&directory);
    }
  } catch (const std::bad_alloc&) {
    Log({"unable to get chart categories details, err: ", kOutOfMemoryMessage});
    return failed;
  }
  if (workers > 0) PlanReading(pool, charts->Get(), used, options);
  bool stale = false;
  for (std::size_t category = 0; category < used.size(); ++category) {
    if (!CombineCategory(charts->Get(), pool, category, *used[category], options, stale)) return failed;
  }
  return stale ? 1 : 0;
}

}  // namespace

int RunCombine(const RunOptions& options) {
  // A check tells a failure from a stale file; a run has only the one failure status.
  const int failed = options.check ? 2 : 1;
  // Each step records its own failure to allocate; this is the last resort for any
  // other, so that running out of memory never ends the process without a record.
  try {
    return CombineAll(options, failed);
  } catch (const std::bad_alloc&) {
    Log({kOutOfMemoryMessage});
    return failed;
  }
}

}  // namespace crs
