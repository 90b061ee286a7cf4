// SPDX-License-Identifier: Apache-2.0
#include "cli/command_line.hpp"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/names.hpp"
#include "crs_version.hpp"  // CRS_VERSION, written at every build
#include "run/combine_run.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

constexpr std::string_view kUsage =
    "Usage: combine-all-crs [OPTION]...\n"
    "Rebuild every ./charts/CATEGORY/experiments.yaml from the manifests\n"
    "./charts/CATEGORY/EXPERIMENT/experiment.yaml, the first of each resource name only.\n"
    "\n"
    "  -C DIR           work in DIR, as if started there\n"
    "      --check      write nothing; report every problem and name every combined\n"
    "                     file that is not up to date\n"
    "      --diff       a check that shows each stale file as a unified diff, which\n"
    "                     patch -p1 or git apply in the start directory applies\n"
    "      --sort       take categories and experiments in byte order of their names,\n"
    "                     not in the order in which the file system lists them\n"
    "      --strict     a manifest whose name is already taken is a failure, not skipped\n"
    "      --format=FORMAT  how problems are told: text (the log, the default), or a\n"
    "                     report on standard output of every problem at its file, line\n"
    "                     and column: gnu (PATH:LINE:COLUMN: error: MESSAGE), github\n"
    "                     (workflow annotations), gitlab (Code Quality), sarif (SARIF\n"
    "                     2.1.0) or json (a stable array for scripts)\n"
    "      --no-warnings  tell no warnings (skipped duplicates, misnamed manifests,\n"
    "                     listing lines not taken)\n"
    "  -q, --quiet      log failures only; do not print the combined files\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "The log goes to standard error; --check names the files that differ on standard\n"
    "output, one a line, and says on standard error how to rebuild them and, in the\n"
    "text and gnu formats, how many errors and warnings it found.\n"
    "\n"
    "Exit status: 0 when done (with --check: every file is up to date); 1 when the run\n"
    "stopped at a failure (with --check: a file is not up to date); 2 for a refused\n"
    "command line, or when --check met a failure. A refusal is the only status 2\n"
    "after which a report format wrote nothing on standard output, and in the text\n"
    "format the only one without a time-stamped record.\n";

constexpr std::string_view kVersionLine = "combine-all-crs " CRS_VERSION "\n";

constexpr int kUsageStatus = 2;

// The long options without a short form take values beyond any character.
constexpr int kVersionOption = 256;
constexpr int kCheckOption = 257;
constexpr int kSortOption = 258;
constexpr int kStrictOption = 259;
constexpr int kDiffOption = 260;
constexpr int kFormatOption = 261;
constexpr int kNoWarningsOption = 262;

constexpr std::array<option, 10> kLongOptions{{
    {"check", no_argument, nullptr, kCheckOption},
    {"diff", no_argument, nullptr, kDiffOption},
    {"format", required_argument, nullptr, kFormatOption},
    {"help", no_argument, nullptr, 'h'},
    {"no-warnings", no_argument, nullptr, kNoWarningsOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"sort", no_argument, nullptr, kSortOption},
    {"strict", no_argument, nullptr, kStrictOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
}};

// The long name of the option whose value is `value`, or nothing.
std::string_view LongName(int value) {
  for (const option& entry : kLongOptions) {
    if (entry.name != nullptr && entry.val == value) return entry.name;
  }
  return {};
}

// The formats by their names.
constexpr std::array<std::pair<std::string_view, ReportFormat>, 6> kFormats{{
    {"text", ReportFormat::kText},
    {"gnu", ReportFormat::kGnu},
    {"github", ReportFormat::kGithub},
    {"gitlab", ReportFormat::kGitlab},
    {"sarif", ReportFormat::kSarif},
    {"json", ReportFormat::kJson},
}};

constexpr std::string_view kFormatNames = "text, gnu, github, gitlab, sarif or json";

// The format named `name`, or nothing.
std::optional<ReportFormat> FormatNamed(std::string_view name) {
  for (const auto& [known, format] : kFormats) {
    if (name == known) return format;
  }
  return std::nullopt;
}

std::string_view NameOf(ReportFormat format) {
  for (const auto& [name, known] : kFormats) {
    if (format == known) return name;
  }
  return {};
}

// `word` as a shell reads it back: unchanged when it holds only safe characters,
// else in single quotes.
std::string ShellWord(std::string_view word) {
  constexpr std::string_view kSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=./:,@%";
  if (!word.empty() && word.find_first_not_of(kSafe) == std::string_view::npos) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The -C `directories` as one way from the start directory, component by component: an
// absolute one starts afresh from "/", "." and empty components are dropped, and ".." is
// kept as it is, never folded, since the kernel takes it from where a link led.
struct Way {
  bool absolute = false;
  std::vector<std::string_view> components;
};

Way WayOf(const std::vector<std::string>& directories) {
  Way way;
  for (const std::string& directory : directories) {
    if (directory.starts_with('/')) way = Way{.absolute = true, .components = {}};
    for (const auto component : std::views::split(directory, '/')) {
      const std::string_view name(component.begin(), component.end());
      if (!name.empty() && name != ".") way.components.push_back(name);
    }
  }
  return way;
}

// The components joined by "/", after a "/" when they lead from the root.
std::string JoinedWay(bool absolute, std::span<const std::string_view> components) {
  std::string path = absolute ? "/" : "";
  for (const std::string_view component : components) {
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += component;
  }
  return path;
}

// Whether a ".." of `way` leaves a component that is a symbolic link, asked from the
// start directory: the kernel then climbs from where the link led, whereas a reader of
// the path (RFC 3986's dot segments, an editor) takes "LINK/.." away as text.
bool ClimbsOutOfALink(const Way& way) {
  std::vector<std::string_view> below;  // the components that a ".." leaves, in turn
  for (const std::string_view component : way.components) {
    if (component != ".." || below.empty() || below.back() == "..") {
      below.push_back(component);
      continue;
    }
    struct stat status{};
    if (::lstat(JoinedWay(way.absolute, below).c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return true;
    below.pop_back();
  }
  return false;
}

// The physical path of the working directory; none, with errno set, when it has none.
std::optional<std::string> WorkingDirectory() {
  std::string path(256, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    path.resize(2 * path.size());
  }
  path.resize(std::strlen(path.c_str()));
  return path;
}

// The way from the directory at the physical path `from` to the one at `to`: ".." for
// each component of `from` beyond what they share, then the rest of `to`; empty when
// they are one.
std::string WayBetween(std::string_view from, std::string_view to) {
  const auto componentsOf = [](std::string_view path) {
    std::vector<std::string_view> components;
    for (const auto component : std::views::split(path, '/')) {
      if (!component.empty()) components.emplace_back(component.begin(), component.end());
    }
    return components;
  };
  const std::vector<std::string_view> start = componentsOf(from);
  const std::vector<std::string_view> end = componentsOf(to);
  const auto shared = static_cast<std::size_t>(std::ranges::mismatch(start, end).in1 - start.begin());
  std::vector<std::string_view> way(start.size() - shared, "..");
  way.insert(way.end(), end.begin() + static_cast<std::ptrdiff_t>(shared), end.end());
  return JoinedWay(false, way);
}

// The command that rebuilds what a check of `line` finds stale: the options that
// change what is built, as given; `sort` adds --sort.
std::string RebuildCommand(const CommandLine& line, bool sort) {
  std::string command(kProgram);
  for (const std::string& directory : line.directories) command += " -C " + ShellWord(directory);
  if (line.options.sort || sort) command += " --sort";
  if (line.options.strict) command += " --strict";
  return command;
}

CommandLine UsageError(std::string complaint) {
  return CommandLine{
      .action = Action::kUsageError, .options = {}, .directories = {}, .complaint = std::move(complaint)};
}

// Help and version go to standard output; a failure to write them is reported.
int Show(std::string_view text) {
  if (const Written written = WriteParts(STDOUT_FILENO, {text}); !written) {
    ProgramLine({MessageOf(FileError(Operation::kWriteOutput, {}, written.error().number))});
    return kUsageStatus;
  }
  return 0;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  opterr = 0;  // the complaints are the tool's own, in one form whatever the locale
  optind = 0;  // starts getopt afresh, so that a second parse sees every argument
  for (;;) {
    // ':' first: a missing argument is told apart from an unknown option.
    const int option = ::getopt_long(argc, argv, ":hqC:", kLongOptions.data(), nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h': line.action = Action::kHelp; return line;
      case kVersionOption: line.action = Action::kVersion; return line;
      case 'q': line.options.quiet = true; break;
      case kCheckOption: line.options.check = true; break;
      case kSortOption: line.options.sort = true; break;
      case kStrictOption: line.options.strict = true; break;
      case kDiffOption: line.options.diff = true; break;
      case kNoWarningsOption: line.options.warnings = false; break;
      case kFormatOption: {
        const std::optional<ReportFormat> format = FormatNamed(optarg);
        if (!format)
          return UsageError("unknown format '" + std::string(optarg) + "' (" + std::string(kFormatNames) + ")");
        line.options.format = *format;
        break;
      }
      case 'C': line.directories.emplace_back(optarg); break;
      case ':':
        if (optopt == kFormatOption) {
          return UsageError("option '--format' needs a format (" + std::string(kFormatNames) + ")");
        }
        return UsageError("option '-" + std::string(1, static_cast<char>(optopt)) + "' needs a directory");
      default: {
        // A known option refused here is a long one given an argument; anything else
        // is unknown: a long option in full as written, a short one by its letter.
        const std::string_view known = LongName(optopt);
        if (!known.empty()) return UsageError("option '--" + std::string(known) + "' takes no argument");
        if (optopt == 0) return UsageError("unknown option '" + std::string(argv[optind - 1]) + "'");
        return UsageError("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
      }
    }
  }
  if (optind < argc) return UsageError("unexpected operand '" + std::string(argv[optind]) + "'");
  if (line.options.diff) {
    // The diff is the check's standard output, which a report format would share.
    if (line.options.format != ReportFormat::kText) {
      return UsageError("option '--diff' writes a diff, which --format=" + std::string(NameOf(line.options.format)) +
                        " cannot share");
    }
    line.options.check = true;
  }
  // The report formats write no records: no "validating" or printed file either.
  if (line.options.format != ReportFormat::kText) line.options.quiet = true;
  const Way way = WayOf(line.directories);
  line.options.pathPrefix = JoinedWay(way.absolute, way.components);
  line.options.rebuildCommand = RebuildCommand(line, false);
  line.options.sortedRebuildCommand = RebuildCommand(line, true);
  return line;
}

namespace {

// Enters the -C `directories` in turn. Where a ".." of them leaves a link, the paths of
// the run lead from the start directory by the physical way to where they end, which
// `prefix` is set to. Gives the refusal, which the caller tells as the command line's.
std::optional<std::string> EnterDirectories(const std::vector<std::string>& directories, std::string& prefix) {
  std::optional<std::string> start;
  if (ClimbsOutOfALink(WayOf(directories))) {
    start = WorkingDirectory();
    if (!start)
      return "cannot find the path of the start directory: " + MessageOf(FileError(Operation::kNone, {}, errno));
  }
  for (const std::string& directory : directories) {
    if (::chdir(directory.c_str()) != 0) return MessageOf(FileError(Operation::kChdir, directory, errno));
  }
  if (start) {
    const std::optional<std::string> end = WorkingDirectory();
    if (!end)
      return "cannot find the path of the directory that -C leads to: " +
             MessageOf(FileError(Operation::kNone, {}, errno));
    prefix = WayBetween(*start, *end);
  }
  return std::nullopt;
}

int ReadAndRun(int argc, char** argv) {
  CommandLine line = ParseCommandLine(argc, argv);
  switch (line.action) {
    case Action::kHelp: return Show(kUsage);
    case Action::kVersion: return Show(kVersionLine);
    case Action::kUsageError:
      ProgramLine({line.complaint, "\nTry '", kProgram, " --help' for more information."});
      return kUsageStatus;
    case Action::kRun: break;
  }
  if (const std::optional<std::string> refused = EnterDirectories(line.directories, line.options.pathPrefix)) {
    ProgramLine({*refused});
    return kUsageStatus;
  }
  return RunCombine(line.options);
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  // Reading the command line and the -C directories allocates; memory that runs out
  // there is told as the command line's complaints are, before anything is touched.
  // The run records its own.
  try {
    return ReadAndRun(argc, argv);
  } catch (const std::bad_alloc&) {
    ProgramLine({kOutOfMemoryMessage});
    return kUsageStatus;
  }
}

}  // namespace crs
