// SPDX-License-Identifier: Apache-2.0
#include "run/combine_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/names.hpp"
#include "common/unicode_space.hpp"
#include "read_ahead/pool.hpp"
#include "read_ahead/process_share.hpp"
#include "report/problems.hpp"
#include "run/combined_file.hpp"
#include "run/combined_print.hpp"
#include "run/listing.hpp"
#include "run/sorted_order.hpp"
#include "system/command_runner.hpp"
#include "system/file_io.hpp"
#include "system/interruption.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

std::string Joined(std::string_view directory, std::string_view suffix) {
  std::string path;
  path.reserve(directory.size() + suffix.size());
  path.append(directory).append(suffix);
  return path;
}

// What the run carries from category to category.
struct RunState {
  const RunOptions& options;
  Reporter& reporter;
  bool failed = false;                 // a check met a failure and went on
  int root = -1;                       // ./charts
  std::size_t staleFiles = 0;          // a check found these combined files not up to date
  std::size_t staleInSortedOrder = 0;  // ...of which a check without --sort found these as --sort writes them
  // With workers but no file in memory, the buffer that captured the last print, kept
  // for the next one: large buffers are then mapped of their own (PoolForRun), and
  // taking their pages afresh each category, and giving them back, cost more than the
  // print's copying. On one CPU the allocator reuses the freed buffer's pages for what
  // follows, which keeping it would make take fresh ones.
  bool keepsPrintBuffer = false;
  std::string printBuffer;
  // With workers, where "cat" writes each print, so that it runs on beside the next
  // category; on one CPU it would only take turns with the run, and is waited for.
  // A check and a quiet run print nothing and make none.
  std::optional<MemoryFile> printFile;
  // The last category's print while its "cat" runs beside the next category's work; the
  // log settles it before any other record or line (Owe), so that the output keeps its
  // order.
  struct OwedPrint {
    CombinedPrint print;
    std::string filePath;
    DigestValue written;
    std::optional<FileIdentity> file;
  };
  std::optional<OwedPrint> owed;
  bool printStopped = false;  // a print settled late ran out of memory: the run stops
  // The categories in the order the run takes them, and the listing of the next one
  // started while the current one is combined, when the limits leave room for it: the
  // listing depends on nothing the run writes (combined files, never a directory).
  const std::vector<const std::string*>& categories;
  bool listsAhead = false;
  ListingAhead listing;
  // In a check: the categories' combined files, sorted by identity, each with its
  // category, to tell a manifest that is one of them and a file that several write.
  std::vector<std::pair<FileIdentity, std::size_t>> combinedFiles;
  // In a check that finds a stale file: CombinedPathsBelow, looked for once.
  std::optional<std::vector<std::pair<FileIdentity, std::string>>> combinedPaths;
};

// What a step of the run leaves to the run: to go on, or to stop, its failure told. A
// step that gives a value gives it in a std::optional instead, none meaning kStop.
enum class Next : std::uint8_t { kGoOn, kStop };

// What Allocating gives for `Step`: its Next, or the value it makes in a std::optional.
template <class Step>
using Outcome = std::conditional_t<std::is_same_v<std::invoke_result_t<Step>, Next>, Next,
                                   std::optional<std::invoke_result_t<Step>>>;

template <class Step>
Outcome<Step> Stopped() {
  if constexpr (std::is_same_v<Outcome<Step>, Next>) {
    return Next::kStop;
  } else {
    return std::nullopt;
  }
}

// Runs `step`, a step of the run that allocates, and gives what it gives; when memory
// runs out in it, tells so as the failure of `path` that the step's `lead` opens, and the
// run stops. Every step's out-of-memory is told here, but for the run's last resort.
template <std::size_t Count, class Step>
Outcome<Step> Allocating(Reporter& reporter, std::string_view path, const Words (&lead)[Count], Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(reporter, path, lead);
    return Stopped<Step>();
  }
}

// ...and for a step whose record of running out of memory has no lead.
template <class Step>
Outcome<Step> Allocating(Reporter& reporter, std::string_view path, Step&& step) {
  return Allocating(reporter, path, {""}, std::forward<Step>(step));
}

// Reports a failure of the file `path`; gives whether the run goes on: a check goes on
// past every failure but running out of memory or a report that could not be written,
// a run stops at the first. A report places it at `place` when the error does not say
// where.
template <std::size_t Count>
Next GoesOnAfter(RunState& run, std::string_view path, const Words (&lead)[Count], const Error& error,
                 SourcePosition place = {.line = 1, .column = 1}) {
  const bool told = ReportFailure(run.reporter, path, lead, error, place);
  run.failed = true;
  return run.options.check && !error.outOfMemory && told ? Next::kGoOn : Next::kStop;
}

}  // namespace

// The failure of a manifest without a usable name: the log has no error to show, the
// report formats say what is wrong.
Error NoName() {
  Error error{.what = "<nil>", .kind = ErrorKind::kMissingName};
  error.details.Set().report = "metadata.name is missing, empty or not a text";
  return error;
}

namespace {

// The manifest `path` that took a name first, with the line of its name when it is
// known, as a report names it: from the start directory.
std::string Taker(const RunOptions& options, std::string_view path, SourcePosition namePosition) {
  std::string taker = StartRelative(options.pathPrefix, path);
  if (namePosition.line != 0) taker.append(":").append(std::to_string(namePosition.line));
  return taker;
}

// "PATH: name "NAME" is already taken by OTHER-PATH", for --strict, OTHER-PATH as the
// output names paths; a report names the taker by Taker's `taker`, unless it is empty.
// The name is the manifest's text, which the error keeps apart for a report to shorten
// and write as QuotedText writes it.
Error DuplicateName(const RunOptions& options, std::string_view path, std::string_view CRName, std::string_view other,
                    std::string_view taker) {
  constexpr std::string_view kTaken = " is already taken by ";
  Error error = ErrorIn(path, {}, "name", ErrorKind::kDuplicateName);
  error.details.Set().quoted = Quote{.text = std::string(CRName),
                                     .mark = QuoteMark::kDouble,
                                     .after = std::string(kTaken).append(ShownPath(options, other)),
                                     .reportAfter = taker.empty() ? std::string() : std::string(kTaken).append(taker)};
  return error;
}

// A name taken in a category: by the experiment `index`, whose manifest holds it at
// `position` (line 0 when the reader does not say).
struct TakenName {
  std::size_t index = 0;
  SourcePosition position;
};

// What an experiment directory may hold instead of its manifest's one name, told as a
// warning in the report formats.
constexpr std::array<std::string_view, 3> kNearMisses = {"/experiment.yml", "/Experiment.yaml", "/experiments.yaml"};

// Tells the warning of kind `kind` of `parts` about the file `path` at `place`, told
// apart from others by `identity`, in the report formats; kStop when standard output
// does not take it, a failure that is then told where it can be (`lead` opening the
// record of running out of memory).
Next Warned(Reporter& reporter, std::string_view path, ErrorKind kind, SourcePosition place,
            std::initializer_list<Words> parts, std::string_view lead, const ProblemIdentity& identity = {}) {
  const Status warned = ReportWarning(reporter, path, kind, place, parts, identity);
  if (warned) return Next::kGoOn;
  if (warned.error().outOfMemory) {
    ReportOutOfMemory(reporter, path, {lead});
  } else {
    (void)ReportFailure(reporter, path, {"unable to print ", PathWords(path), " warning, err: "}, warned.error());
  }
  return Next::kStop;
}

// Tells, in the report formats, of the `line` of the listing of `parent` that the run
// does not take, `listed` saying why and which name's piece it is; of a stray line,
// nothing: TellStray counts it.
Next TellDropped(Reporter& reporter, std::string_view parent, std::string_view line, const ListedLine& listed,
                 std::string_view lead) {
  const LineUse use = listed.use;
  if (use == LineUse::kStray) return Next::kGoOn;
  // A piece that opens with the listed directory is a path, the others a name's later lines.
  const bool path = line.starts_with(parent) && line.substr(parent.size()).starts_with('/');
  const bool repeated = use == LineUse::kRepeated;
  return Warned(
      reporter, parent, ErrorKind::kUnlisted, {.line = 1, .column = 1},
      {"listed line \"", path ? QuotedPathWords(line) : QuotedWords(line),
       repeated ? "\" names a directory listed before and is not combined again" : "\" names no directory of ",
       repeated ? Words("") : PathWords(parent), repeated ? "" : " and is not combined",
       ": a directory name that holds a line feed lists in pieces"},
      lead, {.subject = std::string(line), .name = listed.name, .piece = listed.piece});
}

// Tells, in the report formats, of the lines of the listing of `parent` that the run
// does not take and that are no piece of a name there (kStray among their `uses`): by
// their count alone, since their words may be those of a directory elsewhere.
Next TellStray(Reporter& reporter, std::string_view parent, const std::vector<ListedLine>& uses,
               std::string_view lead) {
  const auto count = static_cast<std::size_t>(std::ranges::count(uses, LineUse::kStray, &ListedLine::use));
  if (count == 0) return Next::kGoOn;
  const std::string counted = std::to_string(count);
  return Warned(reporter, parent, ErrorKind::kUnlisted, {.line = 1, .column = 1},
                {counted, count == 1 ? " listed line names nothing in " : " listed lines name nothing in ",
                 PathWords(parent), count == 1 ? " and is not combined" : " and are not combined"},
                lead);
}
}  // namespace

// The category `directory`, "./charts/NAME", opened in ./charts (`root`) as a path to
// ask of its entries, without following a link; none when it is no directory of its
// own, or is gone.
FileDescriptor OpenCategory(int root, const std::string& directory) {
  const char* const name = directory.c_str() + kChartsRoot.size() + 1;
  return FileDescriptor(
      RetryOnInterrupt([&] { return ::openat(root, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

namespace {

// Starts the listing of the first category from `index` on that the run will list,
// ahead of its turn. A ".git" category is refused before anything lists it: a check
// passes over it, a run stops there.
void ListNextAhead(RunState& run, std::size_t index) {
  if (!run.listsAhead) return;
  for (; index < run.categories.size(); ++index) {
    const std::string& directory = *run.categories[index];
    if (!IsGitName(std::string_view(directory).substr(kChartsRoot.size() + 1))) {
      StartListingAhead(run.listing, directory);
      return;
    }
    if (!run.options.check) return;
  }
}

// A category on its way: where its bytes go, its experiments and the names taken.
struct CategoryRun {
  CombinedTarget& target;
  std::vector<const std::string*> experiments;  // the listing entries that are used
  std::vector<std::string> manifestPaths;
  // The names taken so far, hashed so that a category of many experiments stays linear,
  // each with the experiment that took it.
  std::unordered_map<std::string, TakenName> CRNames;
  std::size_t combinedSize = kSeparator.size();
  bool failed = false;  // a check went on past a failure in it
  // A check without --sort: how each experiment was taken, to tell whether a stale file
  // is in sorted order.
  std::vector<TakenExperiment> taken;
};

template <std::size_t Count>
Next GoesOnAfter(RunState& run, CategoryRun& category, std::string_view path, const Words (&lead)[Count],
                 const Error& error, SourcePosition place = {.line = 1, .column = 1}) {
  category.failed = true;
  return GoesOnAfter(run, path, lead, error, place);
}

// The manifest `path` without a name, or with the error `CRName`. A report places a
// missing name at `namePosition`.
Next Unnamed(RunState& run, CategoryRun& category, const std::string& path, const Result<std::string>& CRName,
             SourcePosition namePosition = {.line = 1, .column = 1}) {
  constexpr std::string_view kLead = "unable to extract the CR name, err: ";
  if (!CRName) return GoesOnAfter(run, category, path, {kLead}, CRName.error());
  return Allocating(run.reporter, path, {kLead},
                    [&] { return GoesOnAfter(run, category, path, {kLead}, NoName(), namePosition); });
}

// The manifest `path` whose name `CRName`, at `namePosition`, the experiment `taken`
// took before: skipped, told as a warning in the report formats, or a failure with
// --strict.
Next Duplicate(RunState& run, CategoryRun& category, const std::string& path, const std::string& CRName,
               SourcePosition namePosition, const TakenName& taken) {
  constexpr std::string_view kLead = "duplicate CR name, err: ";
  const std::string& other = category.manifestPaths[taken.index];
  const SourcePosition place = namePosition.line != 0 ? namePosition : SourcePosition{.line = 1, .column = 1};
  return Allocating(run.reporter, path, {kLead}, [&] {
    const bool reported = run.options.format != ReportFormat::kText;
    if (!run.options.strict) {
      // The text log tells no warning but counts it: only a report needs the taker's words.
      const std::string taker =
          reported && run.options.warnings ? Taker(run.options, other, taken.position) : std::string();
      const Next next =
          Warned(run.reporter, path, ErrorKind::kDuplicateName, place,
                 {"name \"", ManifestWords(CRName), "\" is already taken by ", taker, "; this manifest is skipped"},
                 kLead, {.subject = CRName});
      if (next == Next::kStop) run.failed = true;
      return next;
    }
    return GoesOnAfter(
        run, category, path, {kLead},
        DuplicateName(run.options, path, CRName, other, reported ? Taker(run.options, other, taken.position) : ""),
        place);
  });
}

// Warns of each near miss in the experiment `directory`, which holds no manifest: in
// the report formats, and in a text check's count.
Next WarnOfNearMisses(RunState& run, const CategoryRun& category, const std::string& directory) {
  const bool counted = run.options.format != ReportFormat::kText || run.options.check;
  if (!counted || !run.options.warnings) return Next::kGoOn;
  for (const std::string_view name : kNearMisses) {
    const std::optional<std::string> path =
        Allocating(run.reporter, directory, [&] { return Joined(directory, name); });
    if (!path) return Next::kStop;
    const Result<std::optional<FileDescriptor>> found = OpenFileIfExists(category.target.root, *path);
    // A file that cannot be opened is there all the same.
    if (found && !*found) continue;
    if (Warned(run.reporter, *path, ErrorKind::kNearMiss, {.line = 1, .column = 1},
               {"not read: the manifest of an experiment must be named experiment.yaml"},
               "unable to extract the CR name, err: ") == Next::kStop) {
      run.failed = true;
      return Next::kStop;
    }
  }
  return Next::kGoOn;
}

// Takes the manifest of the experiment `index`, `read`, into the category.
Next TakeManifest(RunState& run, CategoryRun& category, std::size_t index, ManifestRead& read) {
  const std::string& manifestPath = category.manifestPaths[index];
  if (read.error) return Unnamed(run, category, manifestPath, std::unexpected(std::move(*read.error)));
  if (read.found == ManifestRead::Found::kNone) {
    return WarnOfNearMisses(run, category, *category.experiments[index]);  // no manifest
  }
  ManifestName& name = read.name;
  if (name.text.empty()) return Unnamed(run, category, manifestPath, Result<std::string>(), name.position);
  if (const auto taken = category.CRNames.find(name.text); taken != category.CRNames.end()) {
    if (!category.taken.empty()) category.taken[index].taker = taken->second.index;
    return Duplicate(run, category, manifestPath, name.text, name.position, taken->second);
  }

  const std::string& childData = read.childData;
  const std::string& filePath = category.target.filePath;
  const std::string& subdirectory = *category.experiments[index];
  if (const Status copied = CopyData(category.target, childData); !copied) {
    (void)ReportFailure(run.reporter, filePath,
                        {"unable to copy data for ", PathWords(subdirectory), " experiment, err: "}, copied.error());
    return Next::kStop;
  }
  if (!category.taken.empty())
    category.taken[index] = {.taker = index, .offset = category.combinedSize, .size = childData.size()};
  category.combinedSize += childData.size() + kSeparator.size();
  return Allocating(
      run.reporter, filePath, {"unable to copy data for ", PathWords(subdirectory), " experiment, err: "}, [&] {
        category.CRNames.emplace(std::move(name.text), TakenName{.index = index, .position = name.position});
        return Next::kGoOn;
      });
}

// What the run does before it reads itself the manifest `path`, the file `identity` (where
// the system could tell), of the category whose combined file is `target`: gives whether
// it changed the file. A run that still compares the combined file with its old bytes
// cuts it first when the manifest is that very file, so that it reads what the run wrote
// so far, as it would had the file been emptied first. A check cannot tell what a run
// would read of a combined file, which the run writes as it goes: such a manifest is a
// problem of its own.
std::expected<bool, Error> BeforeReadingManifest(const RunState& run, CombinedTarget& target, const std::string& path,
                                                 const std::optional<FileIdentity>& identity) {
  if (!target.inMemory) {
    if (!target.writing.Comparing()) return false;
    if (identity && target.file && *identity != *target.file) return false;
    if (const Written cut = target.writing.CutHere(); !cut)
      return std::unexpected(FileError(Operation::kTruncate, target.filePath, cut.error().number));
    return true;
  }
  if (!identity) return false;
  const auto combined = std::ranges::lower_bound(run.combinedFiles, *identity, IdentityBefore,
                                                 [](const auto& file) { return file.first; });
  if (combined == run.combinedFiles.end() || combined->first != *identity) return false;
  std::string what = "is the combined file ";
  what.append(ShownPath(run.options, Joined(*run.categories[combined->second], kCombinedFileSuffix)))
      .append(", which a run writes as it reads it");
  return std::unexpected(ErrorIn(path, {}, std::move(what), ErrorKind::kCombinedManifest));
}

// Takes the manifests of the category `categoryIndex`, listed in `category`, from `pool`
// in their order, each into the category.
Next TakeManifests(RunState& run, CategoryRun& category, ReadAheadPool& pool, std::size_t categoryIndex) {
  const BeforeReading before = [&](const std::string& path, const std::optional<FileIdentity>& identity) {
    return BeforeReadingManifest(run, category.target, path, identity);
  };
  const ReadAheadPool::Category reading = pool.Begin(categoryIndex, category.manifestPaths);
  for (std::size_t index = 0; index < category.experiments.size(); ++index) {
    // A caught signal stops the run between two manifests: its file holds a prefix of
    // its new bytes, or its old ones.
    if (Interruption() != 0) return Next::kStop;
    if (TakeManifest(run, category, index, pool.Take(before)) == Next::kStop) return Next::kStop;
  }
  return Next::kGoOn;
}

// A category's combined file as its experiments left it.
struct Combined {
  std::size_t size = 0;        // of the combined file
  bool failed = false;         // a check went on past a failure in the category
  bool inSortedOrder = false;  // a check without --sort: the file differs, but is as --sort writes it
};

// How many experiments a check keeps how it took (CategoryRun::taken): without --sort,
// all of them.
std::size_t TakenKept(const RunOptions& options, std::size_t experiments) {
  return options.check && !options.sort ? experiments : 0;
}

// The category once its experiments are taken, and in a check without --sort whether it
// is stale but as --sort writes it, asked of stale files alone while the listing still
// lives. None once the run stops.
std::optional<Combined> Finished(RunState& run, const CategoryRun& category) {
  Combined combined{.size = category.combinedSize, .failed = category.failed, .inSortedOrder = false};
  const CombinedTarget& target = category.target;
  if (category.taken.empty() || category.failed || target.current == target.built) return combined;
  const Result<bool> sorted = InSortedOrder(target.current, target.built, category.experiments, category.taken,
                                            target.root, category.manifestPaths);
  if (!sorted) {
    (void)ReportFailure(run.reporter, target.filePath, {"unable to print ", PathWords(target.filePath), " file, err: "},
                        sorted.error());
    return std::nullopt;
  }
  combined.inSortedOrder = *sorted;
  return combined;
}

// Rebuilds the combined file of the category `directory` from its experiments, whose
// manifests `pool` reads, into `target`; none once the run stops.
std::optional<Combined> CombineExperiments(RunState& run, ReadAheadPool& pool, std::size_t categoryIndex,
                                           const std::string& directory, CombinedTarget& target) {
  const RunOptions& options = run.options;
  const std::string& filePath = target.filePath;
  const Words initializing[] = {"unable to initialize ", PathWords(filePath), " file, err: "};
  CategoryRun category{.target = target,
                       .experiments = {},
                       .manifestPaths = {},
                       .CRNames = {},
                       .combinedSize = kSeparator.size(),
                       .failed = false,
                       .taken = {}};
  if (IsGitName(std::string_view(directory).substr(kChartsRoot.size() + 1))) {
    // Refused before anything lists or opens it; a check goes on with the next category.
    if (Allocating(run.reporter, filePath, initializing, [&] {
          return GoesOnAfter(run, category, filePath, initializing, FileError(Operation::kOpen, filePath, Rule::kGit));
        }) == Next::kStop) {
      return std::nullopt;
    }
    return Combined{.size = category.combinedSize, .failed = true};
  }
  if (const Status initialized = StartCombined(target); !initialized) {
    // A check still reads the category's experiments, for their own problems.
    if (GoesOnAfter(run, category, filePath, initializing, initialized.error()) == Next::kStop) return std::nullopt;
  }

  constexpr std::string_view kListingLead = "unable to get experiment details, err: ";
  Result<std::vector<std::string>> subDirectories =
      TakeSubDirectories(run.listing, directory, options.format == ReportFormat::kText);
  if (!subDirectories) {
    if (GoesOnAfter(run, directory, {kListingLead}, subDirectories.error()) == Next::kStop) return std::nullopt;
    return Combined{.size = category.combinedSize, .failed = true};
  }
  ListNextAhead(run, categoryIndex + 1);
  if (options.sort) SortListing(*subDirectories);

  // The experiments that the listing gives, each with its manifest's path.
  const auto takeListing = [&] {
    std::vector<ListedLine> uses;
    {
      const FileDescriptor opened = OpenCategory(target.root, directory);
      uses = UsesOfListing(*subDirectories, directory, opened.Get());
    }
    category.experiments.reserve(subDirectories->size());
    category.manifestPaths.reserve(subDirectories->size());
    for (std::size_t line = 0; line < subDirectories->size(); ++line) {
      const std::string& subdirectory = (*subDirectories)[line];
      if (uses[line].use != LineUse::kTaken) {
        if (TellDropped(run.reporter, directory, subdirectory, uses[line], kListingLead) == Next::kGoOn) continue;
        run.failed = true;
        return Next::kStop;
      }
      category.experiments.push_back(&subdirectory);
      category.manifestPaths.push_back(Joined(subdirectory, kManifestSuffix));
    }
    if (TellStray(run.reporter, directory, uses, kListingLead) == Next::kStop) {
      run.failed = true;
      return Next::kStop;
    }
    category.CRNames.reserve(category.experiments.size());
    category.taken.resize(TakenKept(options, category.experiments.size()));
    return Next::kGoOn;
  };
  if (Allocating(run.reporter, directory, {kListingLead}, takeListing) == Next::kStop) return std::nullopt;

  if (TakeManifests(run, category, pool, categoryIndex) == Next::kStop) return std::nullopt;
  return Finished(run, category);
}

// Every combined file directly below ./charts (`root`) that is a file of its own, not a
// link, each with its identity, sorted by identity: the paths by which a patch can change
// a combined file, whether the run takes their directories as categories or not.
std::vector<std::pair<FileIdentity, std::string>> CombinedPathsBelow(int root) {
  std::vector<std::pair<FileIdentity, std::string>> paths;
  const DirectoryStream directory = StreamOf(
      FileDescriptor(RetryOnInterrupt([&] { return ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); })));
  if (directory == nullptr) return paths;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || IsGitName(name)) continue;
    // A directory of its own: a link to one would name the same file again.
    struct stat status{};
    if (::fstatat(root, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
    std::string path = Joined(name, kCombinedFileSuffix);
    if (::fstatat(root, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    paths.emplace_back(IdentityOf(status), std::string(kChartsRoot) + "/" + path);
  }
  std::ranges::sort(paths, IdentityBefore, [](const auto& file) { return file.first; });
  return paths;
}

// The paths by which a check names the combined file `filePath` of the category
// `categoryIndex` as one that a run changes. A file that several categories write (their
// combined files are links or hard links to one file) is left as the last of them
// writes it, and is named there; before the last of them, by none. It is named by each
// combined file directly below ./charts that is this file and not a link, which a patch
// can change; by `filePath` when none is found.
std::vector<std::string> NamesOfWhatARunChanges(RunState& run, std::size_t categoryIndex, const std::string& filePath) {
  const auto ofThis = std::ranges::find(run.combinedFiles, categoryIndex, [](const auto& file) { return file.second; });
  if (ofThis == run.combinedFiles.end() || ofThis->first == FileIdentity{}) return {filePath};
  const FileIdentity identity = ofThis->first;
  const auto writers = std::ranges::equal_range(run.combinedFiles, identity, IdentityBefore,
                                                [](const auto& file) { return file.first; });
  if (std::ranges::any_of(writers, [&](const auto& file) { return file.second > categoryIndex; })) return {};
  // Looked for once a check, and only when a file is stale.
  if (!run.combinedPaths) run.combinedPaths = CombinedPathsBelow(run.root);
  std::vector<std::string> named;
  for (const auto& [file, path] : std::ranges::equal_range(*run.combinedPaths, identity, IdentityBefore,
                                                           [](const auto& entry) { return entry.first; })) {
    named.push_back(path);
  }
  if (named.empty()) named.push_back(filePath);
  return named;
}
}  // namespace

// Logs what the print of the combined file `filePath`, of which the run wrote the bytes
// `written`, printed: its bytes, or that it changed. A failed print is no failure of
// the run: the runner has logged what "cat" said, and the record shows an empty value.
// Only running out of memory ends the run: gives whether it goes on.
bool TellPrinted(Reporter& reporter, std::string_view filePath, const DigestValue& written,
                 const Result<std::string_view>& printed) {
  // A print that a caught signal ended is no print: the run stops and tells the signal.
  if (!printed && printed.error().kind == ErrorKind::kInterrupted) return false;
  if (!printed && printed.error().outOfMemory) {
    (void)ReportFailure(reporter, filePath, {"unable to print ", PathWords(filePath), " file, err: "}, printed.error());
    return false;
  }
  // Someone who may write the tree can change the file, or point its path elsewhere,
  // after the last write: only the bytes the run wrote are logged.
  std::string_view data;
  const auto changed = [&] {
    const std::array<std::string_view, 3> shown = ShownPathParts(reporter.options, filePath);
    LogError({"unable to print ", shown[0], shown[1], shown[2], " file, err: "}, Changed());
  };
  if (printed) {
    if (printed->size() == written.length && DigestOf(*printed) == written) {
      data = TrimSpace(*printed);
    } else {
      changed();
    }
  } else if (printed.error().rule == Rule::kChanged) {
    changed();
  }
  Log({"data: ", data, "\n"});
  return true;
}

namespace {

// The log's settling of the print that the run `state` owes.
void SettleOwedPrint(void* state) noexcept {
  RunState& run = *static_cast<RunState*>(state);
  if (!run.owed) return;
  RunState::OwedPrint owed = std::move(*run.owed);
  run.owed.reset();
  if (!TellPrinted(run.reporter, owed.filePath, owed.written, FinishPrint(owed.print))) run.printStopped = true;
}

// Rebuilds one category and prints its combined file, or checks it and reports it when
// it differs. The listing and the names are gone before "cat", whose output is held
// whole.
Next CombineCategory(RunState& run, int root, ReadAheadPool& pool, std::size_t categoryIndex,
                     const std::string& directory) {
  const RunOptions& options = run.options;
  std::optional<std::string> combinedPath = Allocating(
      run.reporter, directory, {"unable to initialize ", PathWords(directory), kCombinedFileSuffix, " file, err: "},
      [&] { return Joined(directory, kCombinedFileSuffix); });
  if (!combinedPath) return Next::kStop;
  CombinedTarget target = TargetOf(root, std::move(*combinedPath), options.check);
  if (run.owed) target.printing = run.owed->file;
  const std::optional<Combined> combined = CombineExperiments(run, pool, categoryIndex, directory, target);
  if (!combined) return Next::kStop;
  const std::string& filePath = target.filePath;
  // The old bytes beyond the new ones go as emptying the file would have taken them.
  if (const Status finished = FinishCombined(target); !finished) {
    (void)ReportFailure(run.reporter, filePath, {"unable to initialize ", PathWords(filePath), " file, err: "},
                        finished.error());
    return Next::kStop;
  }
  if (options.check) {
    // A category with a failure is neither stale nor up to date.
    if (combined->failed || target.current == target.built) return Next::kGoOn;
    const std::optional<std::vector<std::string>> named =
        Allocating(run.reporter, filePath, {"unable to print ", PathWords(filePath), " file, err: "},
                   [&] { return NamesOfWhatARunChanges(run, categoryIndex, filePath); });
    if (!named) return Next::kStop;
    for (const std::string& path : *named) {
      ++run.staleFiles;
      run.staleInSortedOrder += static_cast<std::size_t>(combined->inSortedOrder);
      if (const Status reported = ReportStale(run.reporter, path, target.current, target.built); !reported) {
        (void)ReportFailure(run.reporter, path, {"unable to print ", PathWords(path), " file, err: "},
                            reported.error());
        run.failed = true;
        return Next::kStop;
      }
    }
    return Next::kGoOn;
  }
  if (options.quiet) return Next::kGoOn;

  // The last category's print is told before this one's.
  SettleOwed();
  if (run.printStopped) return Next::kStop;
  // One child at a time in the run's turn, as without the listing ahead, so that a limit
  // of processes or descriptors fails the run only where it would have.
  CollectListingAhead(run.listing);
  const std::array<std::string_view, 3> shownDirectory = ShownPathParts(options, directory);
  Log({"validating combined charts for: ", shownDirectory[0], shownDirectory[1], shownDirectory[2]});
  CombinedPrint print =
      StartPrint(target, combined->size, run.printFile ? &*run.printFile : nullptr, std::exchange(run.printBuffer, {}));
  if (!print.cat) {
    const Next next =
        TellPrinted(run.reporter, filePath, Finish(target.written), FinishPrint(print)) ? Next::kGoOn : Next::kStop;
    if (print.printed && run.keepsPrintBuffer) run.printBuffer = std::move(*print.printed);
    return next;
  }
  // "cat" runs on while the run goes on with the next category.
  return Allocating(run.reporter, filePath, {"unable to print ", PathWords(filePath), " file, err: "}, [&] {
    run.owed.emplace(RunState::OwedPrint{
        .print = std::move(print), .filePath = filePath, .written = Finish(target.written), .file = target.file});
    Owe(&SettleOwedPrint, &run);
    return Next::kGoOn;
  });
}

}  // namespace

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
// lock, the run goes on unlocked. The wait is logged in every mode and format, so that a
// run that waits is never silent (a CI job's log would otherwise stay empty).
Result<FileDescriptor> LockChartsRoot(int root, const RunOptions& options) {
  const auto notADirectory = [] { return std::unexpected(FileError(Operation::kRoot, kChartsRoot, ENOTDIR)); };
  struct stat status{};
  if (::fstatat(root, kChartsRootPath, &status, AT_SYMLINK_NOFOLLOW) != 0) return FileDescriptor();
  if (!S_ISDIR(status.st_mode)) return notADirectory();
  FileDescriptor charts(RetryOnInterrupt(
      [&] { return ::openat(root, kChartsRootPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  // Swapped for a link or another file since it was asked about.
  if (!charts.IsOpen() && (errno == ELOOP || errno == ENOTDIR)) return notADirectory();
  if (!charts.IsOpen()) return charts;
  if (RetryOnInterrupt([&] { return ::flock(charts.Get(), LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) {
    // A record of the log, which names ./charts as the text format does in every format.
    const std::array<std::string_view, 3> shown = options.pathPrefix.empty()
                                                      ? std::array<std::string_view, 3>{kChartsRoot, {}, {}}
                                                      : ShownPathParts(options, kChartsRoot);
    Log({"waiting for another run on ", shown[0], shown[1], shown[2], " to finish"});
    // Asked again and again rather than waited for in flock, so that a caught signal,
    // which may come just before a wait begins, always ends the wait.
    constexpr int kLockPollMilliseconds = 20;
    while (RetryOnInterrupt([&] { return ::flock(charts.Get(), LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) {
      if (AwaitInterruption(kLockPollMilliseconds)) return std::unexpected(Interrupted());
    }
  }
  return charts;
}

namespace {

// Settles what the run owes the log when it goes, however it ends (a failure to
// allocate that the last resort catches included), while the run's state still lives.
struct SettledAtEnd {
  SettledAtEnd() = default;
  SettledAtEnd(const SettledAtEnd&) = delete;
  SettledAtEnd& operator=(const SettledAtEnd&) = delete;
  SettledAtEnd(SettledAtEnd&&) = delete;
  SettledAtEnd& operator=(SettledAtEnd&&) = delete;
  ~SettledAtEnd() { SettleOwed(); }
};

// The combined files that the workers of `pool` may not read early, each with the last
// category of `run` that writes it (never, in a check, which then keeps them to tell a
// manifest that is one of them), beneath ./charts (`root`). May throw std::bad_alloc.
std::vector<std::pair<FileIdentity, std::size_t>> NotReadEarly(RunState& run, const ReadAheadPool& pool, int root) {
  std::vector<std::pair<FileIdentity, std::size_t>> files;
  if (pool.ReadsAhead() || run.options.check) files = CombinedFilesOf(root, run.categories);
  if (run.options.check) {
    run.combinedFiles = files;
    std::ranges::sort(run.combinedFiles, IdentityBefore, [](const auto& file) { return file.first; });
    for (auto& file : files) file.second = SIZE_MAX;
  }
  return files;
}

// The run, `failed` its failure status, its problems told to `reporter`.
int CombineAll(Reporter& reporter, int failed) {
  const RunOptions& options = reporter.options;
  constexpr std::string_view kListingLead = "unable to get chart categories details, err: ";
  PrepareSignals();
  const FileDescriptor root(RetryOnInterrupt([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.IsOpen()) {
    (void)ReportFailure(reporter, ".", {kListingLead}, FileError(Operation::kOpen, ".", errno));
    return failed;
  }
  const Result<FileDescriptor> charts = LockChartsRoot(root.Get(), options);
  if (!charts) {
    (void)ReportFailure(reporter, kChartsRoot, {kListingLead}, charts.error());
    return failed;
  }

  const std::string chartsRoot(kChartsRoot);
  const bool logged = options.format == ReportFormat::kText;  // the one-line formats write no records
  Result<std::vector<std::string>> directories = GetAllSubDirectories(chartsRoot, logged);
  if (!directories) {
    (void)ReportFailure(reporter, kChartsRoot, {kListingLead}, directories.error());
    return failed;
  }
  if (options.sort) SortListing(*directories);
  // Started once for the run, after the one listing that needs no reading.
  const ProcessShare share = ShareOfThisProcess();
  ReadAheadPool pool = PoolForRun(charts->Get(), share.workers);
  std::vector<const std::string*> used;  // the categories that the listing gives
  const auto takeCategories = [&] {
    const std::vector<ListedLine> uses = UsesOfListing(*directories, chartsRoot, charts->Get());
    for (std::size_t line = 0; line < directories->size(); ++line) {
      const std::string& directory = (*directories)[line];
      if (uses[line].use == LineUse::kTaken) {
        used.push_back(&directory);
      } else if (TellDropped(reporter, chartsRoot, directory, uses[line], kListingLead) == Next::kStop) {
        return Next::kStop;
      }
    }
    return TellStray(reporter, chartsRoot, uses, kListingLead);
  };
  if (Allocating(reporter, kChartsRoot, {kListingLead}, takeCategories) == Next::kStop) return failed;
  RunState run{.options = options,
               .reporter = reporter,
               .root = charts->Get(),
               .keepsPrintBuffer = pool.ReadsAhead(),
               .printBuffer = {},
               .printFile = pool.ReadsAhead() && !options.check && !options.quiet ? MemoryFile::Make() : std::nullopt,
               .owed = std::nullopt,
               .printStopped = false,
               .categories = used,
               .listsAhead = share.listsAhead,
               .listing = {},
               .combinedFiles = {},
               .combinedPaths = std::nullopt};
  std::optional<std::vector<std::pair<FileIdentity, std::size_t>>> written =
      Allocating(reporter, kChartsRoot, {kListingLead}, [&] { return NotReadEarly(run, pool, charts->Get()); });
  if (!written) return failed;
  // Once the workers have the plan, so that their reading of the first category's
  // directory starts before its listing competes with it.
  PlanRun(pool, used, std::move(*written), options.sort);
  const SettledAtEnd settled;
  ListNextAhead(run, 0);
  bool stopped = false;
  for (std::size_t category = 0; category < used.size(); ++category) {
    if (Interruption() != 0 || CombineCategory(run, charts->Get(), pool, category, *used[category]) == Next::kStop ||
        run.printStopped) {
      stopped = true;
      break;
    }
  }
  // The last print is told before the run ends, however it ends.
  SettleOwed();
  stopped = stopped || run.printStopped;
  // A check that could not go on ends with the record of why, not with the rebuild line.
  if (options.check && !stopped) TellRebuild(options, run.staleFiles, run.staleInSortedOrder);
  reporter.finished = !stopped;
  if (stopped || run.failed) return failed;
  return run.staleFiles > 0 ? 1 : 0;
}

}  // namespace

int RunCombine(const RunOptions& options) {
  // A check tells a failure from a stale file; a run has only the one failure status.
  const int failed = options.check ? 2 : 1;
  // Each step records its own failure to allocate; this is the last resort for any
  // other, so that running out of memory never ends the process without a record.
  Reporter reporter{.options = options};
  // A document is written whole however the job ends: a cancelled or timed-out job's
  // signal stops the run, which then ends by that signal.
  if (IsDocumentFormat(options.format)) CatchInterruptions();
  const int status = [&] {
    try {
      StartReport(reporter);
      return CombineAll(reporter, failed);
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory(reporter, kChartsRoot);
      return failed;
    }
  }();
  if (Interruption() != 0 && !reporter.finished) ReportInterrupted(reporter, Interruption());
  // A document is written whole here, however the run ended; one that standard output
  // does not take is a failure, told in the log.
  if (const Status finished = FinishReport(reporter); !finished) {
    LogError({"unable to print the report, err: "}, finished.error());
    RaiseInterruption();
    return failed;
  }
  RaiseInterruption();
  return status;
}

}  // namespace crs
