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
#include <initializer_list>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unicode_space.hpp"
#include "run/combined_file.hpp"
#include "run/listing.hpp"
#include "run/problems.hpp"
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
  const rlim_t limited = AllocationLimit();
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
  struct stat status{};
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

// What the run carries from category to category.
struct RunState {
  const RunOptions& options;
  bool failed = false;         // a check met a failure and went on
  std::size_t staleFiles = 0;  // a check found these combined files not up to date
  // With workers, the buffer that captured the last print, kept for the next one: large
  // buffers are then mapped of their own (PrepareAllocator), and taking their pages
  // afresh each category, and giving them back, cost more than the print's copying. On
  // one CPU the allocator reuses the freed buffer's pages for what follows, which
  // keeping it would make take fresh ones.
  bool keepsPrintBuffer = false;
  std::string printBuffer;
};

// Reports a failure of the file `path`; gives whether the run goes on: a check goes on
// past every failure but running out of memory, a run stops at the first.
bool GoesOnAfter(RunState& run, std::string_view path, std::initializer_list<std::string_view> lead,
                 const Error& error) {
  ReportFailure(run.options, path, lead, error);
  run.failed = true;
  return run.options.check && !error.outOfMemory;
}

// The failure of a manifest without a usable name: the log has no error to show, the
// one-line formats say what is wrong.
Error NoName() {
  Error error{"<nil>"};
  ErrorDetail& detail = error.details.Set();
  detail.problemStart = static_cast<std::uint32_t>(error.message.size());
  detail.cause = "metadata.name is missing, empty or not a text";
  return error;
}

// "PATH: name "NAME" is already taken by OTHER-PATH", for --strict.
Error DuplicateName(std::string_view path, std::string_view CRName, std::string_view other) {
  Error error{Joined(path, ": name \"")};
  error.details.Set().problemStart = static_cast<std::uint32_t>(path.size() + 2);  // a path is far shorter
  error.message.append(CRName).append("\" is already taken by ").append(other);
  return error;
}

// A category on its way: where its bytes go, its experiments and the names taken.
struct CategoryRun {
  CombinedTarget& target;
  std::vector<const std::string*> experiments;  // the listing entries that are used
  std::vector<std::string> manifestPaths;
  // The names taken so far, hashed so that a category of many experiments stays linear,
  // each with the index of the experiment that took it.
  std::unordered_map<std::string, std::size_t> CRNames;
  std::size_t combinedSize = kSeparator.size();
  bool failed = false;  // a check went on past a failure in it
};

bool GoesOnAfter(RunState& run, CategoryRun& category, std::string_view path,
                 std::initializer_list<std::string_view> lead, const Error& error) {
  category.failed = true;
  return GoesOnAfter(run, path, lead, error);
}

// The manifest `path` without a name, or with the error `CRName`; false once the run stops.
bool Unnamed(RunState& run, CategoryRun& category, const std::string& path, const Result<std::string>& CRName) {
  constexpr std::string_view kLead = "unable to extract the CR name, err: ";
  if (!CRName) return GoesOnAfter(run, category, path, {kLead}, CRName.error());
  try {
    return GoesOnAfter(run, category, path, {kLead}, NoName());
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(run.options, path, {kLead});
    return false;
  }
}

// The manifest `path` whose name `CRName` the manifest `other` took before: skipped, told
// as a warning in the one-line formats, or a failure with --strict; false once the run stops.
bool Duplicate(RunState& run, CategoryRun& category, const std::string& path, const std::string& CRName,
               const std::string& other) {
  constexpr std::string_view kLead = "duplicate CR name, err: ";
  if (!run.options.strict) {
    ReportWarning(run.options, path,
                  {"name \"", CRName, "\" is already taken by ", other, "; this manifest is skipped"});
    return true;
  }
  try {
    return GoesOnAfter(run, category, path, {kLead}, DuplicateName(path, CRName, other));
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(run.options, path, {kLead});
    return false;
  }
}

// Takes the manifest of the experiment `index` into the category; false once the run stops.
bool TakeManifest(RunState& run, CategoryRun& category, std::size_t index, ManifestRead read) {
  const std::string& manifestPath = category.manifestPaths[index];
  if (!read) return Unnamed(run, category, manifestPath, std::unexpected(std::move(read.error())));
  std::optional<NamedManifest>& found = *read;
  if (!found) return true;  // no manifest
  NamedManifest& manifest = *found;
  if (!manifest.CRName || manifest.CRName->empty()) return Unnamed(run, category, manifestPath, manifest.CRName);
  if (const auto taken = category.CRNames.find(*manifest.CRName); taken != category.CRNames.end()) {
    return Duplicate(run, category, manifestPath, *manifest.CRName, category.manifestPaths[taken->second]);
  }

  const std::string& childData = manifest.childData;
  const std::string& filePath = category.target.filePath;
  const std::string& subdirectory = *category.experiments[index];
  if (const Status copied = AppendCombined(category.target, childData); !copied) {
    ReportFailure(run.options, filePath, {"unable to copy data for ", subdirectory, " experiment, err: "},
                  copied.error());
    return false;
  }
  category.combinedSize += childData.size() + kSeparator.size();
  try {
    category.CRNames.emplace(std::move(*manifest.CRName), index);
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(run.options, filePath, {"unable to copy data for ", subdirectory, " experiment, err: "});
    return false;
  }
  return true;
}

// Rebuilds the combined file of the category `directory` from its experiments, whose
// manifests `pool` reads, into `target`; gives the combined file's size, or nothing
// once the run stops. A check that goes on past a failure sets `categoryFailed`.
std::optional<std::size_t> CombineExperiments(RunState& run, ReadAheadPool& pool, std::size_t categoryIndex,
                                              const std::string& directory, CombinedTarget& target,
                                              bool& categoryFailed) {
  const RunOptions& options = run.options;
  const std::string& filePath = target.filePath;
  CategoryRun category{.target = target,
                       .experiments = {},
                       .manifestPaths = {},
                       .CRNames = {},
                       .combinedSize = kSeparator.size(),
                       .failed = false};
  if (const Status initialized = StartCombined(target); !initialized) {
    // A check still reads the category's experiments, for their own problems.
    if (!GoesOnAfter(run, category, filePath, {"unable to initialize ", filePath, " file, err: "},
                     initialized.error())) {
      return std::nullopt;
    }
  }

  Result<std::vector<std::string>> subDirectories =
      GetAllSubDirectories(directory, options.format == ReportFormat::kText);
  if (!subDirectories) {
    categoryFailed = true;
    if (!GoesOnAfter(run, directory, {"unable to get experiment details, err: "}, subDirectories.error())) {
      return std::nullopt;
    }
    return category.combinedSize;
  }
  if (options.sort) SortListing(*subDirectories);

  try {
    category.experiments.reserve(subDirectories->size());
    category.manifestPaths.reserve(subDirectories->size());
    for (const std::string& subdirectory : *subDirectories) {
      if (!IsEntryOf(subdirectory, directory)) continue;
      category.experiments.push_back(&subdirectory);
      category.manifestPaths.push_back(Joined(subdirectory, kManifestSuffix));
    }
    category.CRNames.reserve(category.experiments.size());
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(options, directory, {"unable to get experiment details, err: "});
    return std::nullopt;
  }

  const ReadAheadPool::Category reading = pool.Begin(categoryIndex, category.manifestPaths);
  for (std::size_t index = 0; index < category.experiments.size(); ++index) {
    if (!TakeManifest(run, category, index, pool.Take())) return std::nullopt;
  }
  categoryFailed = category.failed;
  return category.combinedSize;
}

// "cat" of the combined file `filePath`, whose size is `size`, captured into `spare`'s
// room; building the command fails as its run does when memory runs out.
Result<std::string> PrintCombined(const std::string& filePath, std::size_t size, std::string spare) {
  try {
    return ExecuteCommand(Command{"cat", {filePath}}, size, std::move(spare));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandOutOfMemory());
  }
}

// Rebuilds one category and prints its combined file, or checks it and reports it when
// it differs; false once the run stops. The listing and the names are gone before
// "cat", whose output is held whole.
bool CombineCategory(RunState& run, int root, ReadAheadPool& pool, std::size_t categoryIndex,
                     const std::string& directory) {
  const RunOptions& options = run.options;
  std::string combinedPath;
  try {
    combinedPath = Joined(directory, kCombinedFileSuffix);
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(options, directory, {"unable to initialize ", directory, kCombinedFileSuffix, " file, err: "});
    return false;
  }
  CombinedTarget target{.root = root,
                        .appending = {},
                        .filePath = std::move(combinedPath),
                        .inMemory = options.check,
                        .current = {},
                        .built = {},
                        .written = {}};
  bool categoryFailed = false;
  const std::optional<std::size_t> combinedSize =
      CombineExperiments(run, pool, categoryIndex, directory, target, categoryFailed);
  if (!combinedSize) return false;
  FinishCombined(target);
  const std::string& filePath = target.filePath;
  if (options.check) {
    // A category with a failure is neither stale nor up to date.
    if (categoryFailed || target.current == target.built) return true;
    ++run.staleFiles;
    if (const Status reported = ReportStale(options, filePath, target.current, target.built); !reported) {
      ReportFailure(options, filePath, {"unable to print ", filePath, " file, err: "}, reported.error());
      run.failed = true;
      return false;
    }
    return true;
  }
  if (options.quiet) return true;

  Log({"validating combined charts for: ", directory});
  Result<std::string> printed = PrintCombined(filePath, *combinedSize, std::exchange(run.printBuffer, {}));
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
  if (printed && run.keepsPrintBuffer) run.printBuffer = std::move(*printed);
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
// lock, the run goes on unlocked. The wait is logged when `logged`.
Result<FileDescriptor> LockChartsRoot(int root, bool logged) {
  struct stat status{};
  if (::fstatat(root, kChartsRootPath, &status, AT_SYMLINK_NOFOLLOW) != 0) return FileDescriptor();
  if (!S_ISDIR(status.st_mode)) return Fail(std::string(kChartsRoot) + ": not a directory");
  FileDescriptor charts(RetryOnInterrupt(
      [&] { return ::openat(root, kChartsRootPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!charts.IsOpen()) return charts;
  if (RetryOnInterrupt([&] { return ::flock(charts.Get(), LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) {
    if (logged) Log({"waiting for another run on ", kChartsRoot, " to finish"});
    (void)RetryOnInterrupt([&] { return ::flock(charts.Get(), LOCK_EX); });
  }
  return charts;
}

// The run, `failed` its failure status.
int CombineAll(const RunOptions& options, int failed) {
  PrepareSignals();
  const FileDescriptor root(RetryOnInterrupt([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.IsOpen()) {
    ReportFailure(options, ".", {"unable to get chart categories details, err: "}, FileError("open", ".", errno));
    return failed;
  }
  const bool logged = options.format == ReportFormat::kText;  // the one-line formats write no records
  const Result<FileDescriptor> charts = LockChartsRoot(root.Get(), logged);
  if (!charts) {
    ReportFailure(options, kChartsRoot, {"unable to get chart categories details, err: "}, charts.error());
    return failed;
  }

  const std::string chartsRoot(kChartsRoot);
  Result<std::vector<std::string>> directories = GetAllSubDirectories(chartsRoot, logged);
  if (!directories) {
    ReportFailure(options, kChartsRoot, {"unable to get chart categories details, err: "}, directories.error());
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
    ReportOutOfMemory(options, kChartsRoot, {"unable to get chart categories details, err: "});
    return failed;
  }
  if (workers > 0) PlanReading(pool, charts->Get(), used, options);
  RunState run{.options = options, .keepsPrintBuffer = workers > 0, .printBuffer = {}};
  bool stopped = false;
  for (std::size_t category = 0; category < used.size(); ++category) {
    if (!CombineCategory(run, charts->Get(), pool, category, *used[category])) {
      stopped = true;
      break;
    }
  }
  // A check that could not go on ends with the record of why, not with the rebuild line.
  if (options.check && !stopped) TellRebuild(options, run.staleFiles);
  if (stopped || run.failed) return failed;
  return run.staleFiles > 0 ? 1 : 0;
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
