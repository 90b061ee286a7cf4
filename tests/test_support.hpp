// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small helpers shared by the tests: temporary trees and what they hold, whole files,
// running the binary and reading its log, and the sandbox and fixture repositories
// that the tests build.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system/system_calls.hpp"

namespace crs::test {

// What opens every combined file and ends every manifest in it, written out here so
// that a wrong separator in the tool shows.
inline constexpr std::string_view kSep = "\n---\n";

inline constexpr std::filesystem::perms kExecutable = static_cast<std::filesystem::perms>(0755);

// A fresh directory below the system's temporary directory, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

// --- Trees --------------------------------------------------------------------------

struct Node {
  enum Kind : std::uint8_t { kFile, kDirectory, kLink, kHardLink } kind;
  std::string path;     // below the tree's root, e.g. "charts/c/e/experiment.yaml"
  std::string content;  // a file's bytes, a link's target, or the file below the root a hard link joins
  std::optional<std::filesystem::perms> mode = std::nullopt;
};

Node File(std::string path, std::string content, std::optional<std::filesystem::perms> mode = std::nullopt);
Node Dir(std::string path, std::optional<std::filesystem::perms> mode = std::nullopt);
Node Link(std::string path, std::string target);
Node HardLink(std::string path, std::string existing);

// Builds `nodes` below `root`, the modes last and deepest first, so that a directory
// closed here was already filled. With `unprivileged`, when runs go through the
// unprivileged user, the tree becomes its own, so that only the modes stand in its way.
void Build(const std::filesystem::path& root, const std::vector<Node>& nodes, bool unprivileged = false);

// Sets the time of last change of every file below `root` a day back, so that any write
// shows, even one of the same bytes.
void BackdateFiles(const std::filesystem::path& root);

// A repository below a scratch directory that also holds files the run must never touch:
// "outside/experiments.yaml", "outside/experiment.yaml" and "creds.json" beside "repo/";
// at the repository's root, outside "./charts", "repo/experiments.yaml",
// "repo/creds.json" and the git hook and configuration in "repo/.git".
struct Sandbox {
  Sandbox();
  // Every file outside "./charts" with its bytes, to compare before and after a run.
  [[nodiscard]] std::vector<std::string> Untouchable() const;

  TempDir scratch;
  std::filesystem::path repo = scratch.path / "repo";
  std::filesystem::path outside = scratch.path / "outside";
};

// Renames a file in a loop on a thread of its own while the object lives: a rename
// anywhere on the machine that races with a lookup through ".." makes openat2 answer
// EAGAIN.
struct RenameChurn {
  RenameChurn();
  ~RenameChurn();
  RenameChurn(const RenameChurn&) = delete;
  RenameChurn& operator=(const RenameChurn&) = delete;

  TempDir directory;
  std::atomic<bool> stop{false};
  std::thread churn;
};

// The directory `path` opened as the run opens its repository, the root of the file
// operations' relative paths.
FileDescriptor OpenRoot(const std::filesystem::path& path);

// --- Drawn trees --------------------------------------------------------------------

// Where a drawn tree's choices come from: a seeded generator, or a fuzzer's input.
struct Choices {
  std::function<std::size_t(std::size_t count)> pick;       // one of 0 to count - 1 (count at least 1)
  std::function<std::string(std::size_t maxLength)> bytes;  // arbitrary bytes, at most maxLength
};

// The choices of a generator seeded with `seed`: one seed, one tree.
Choices SeededChoices(std::uint64_t seed);

// What a drawn tree may hold beyond categories of good manifests of names of their own,
// each of which may be left out, to see which one a difference comes from.
enum TreeFeature : std::uint32_t {
  kBadManifests = 1U << 0,         // no kind, an empty name, broken YAML or JSON, arbitrary bytes
  kDuplicates = 1U << 1,           // names taken twice in a category
  kOddNames = 1U << 2,             // blanks, tabs, CR and line feeds, quotes, non-UTF-8, ".git", bytes
  kBrokenFiles = 1U << 3,          // missing files, directories where files belong, dangling links, loops
  kManifestLinks = 1U << 4,        // manifests linked to manifests; links out of ./charts and through .git
  kCombinedSymlinks = 1U << 5,     // manifests that are symbolic links to combined files
  kCombinedHardLinks = 1U << 6,    // manifests that are hard links to combined files
  kSharedCombinedFiles = 1U << 7,  // a category's combined file a link or hard link to another's
};
struct TreeFeatureName {
  TreeFeature feature;
  std::string_view name;
};
inline constexpr std::array<TreeFeatureName, 8> kTreeFeatureNames = {{
    {kBadManifests, "bad-manifests"},
    {kDuplicates, "duplicates"},
    {kOddNames, "odd-names"},
    {kBrokenFiles, "broken-files"},
    {kManifestLinks, "manifest-links"},
    {kCombinedSymlinks, "combined-symlinks"},
    {kCombinedHardLinks, "combined-hard-links"},
    {kSharedCombinedFiles, "shared-combined-files"},
}};
inline constexpr std::uint32_t kAllTreeFeatures = (1U << kTreeFeatureNames.size()) - 1;

// Every feature but those that the environment's CRS_TREE_WITHOUT names, a list of the
// names above separated by commas; none is left out without it. An unknown name is
// none to leave out, which `unknown` is given.
std::uint32_t TreeFeaturesFromEnvironment(std::string* unknown = nullptr);

// A charts tree of a few categories and experiments drawn by `choices`, holding what
// `features` allow: the nodes below the tree's root (./charts and a few files beside
// it), in the order that Build makes them. Every link stays inside ./charts but those
// that `kManifestLinks` draws to lead out of it, which the run refuses.
std::vector<Node> DrawTree(const Choices& choices, std::uint32_t features = kAllTreeFeatures);

// The nodes, one a line with their bytes escaped, for a failure's message.
std::string Described(const std::vector<Node>& nodes);

// What a tree holds: each entry below its root by its path from there ("charts/c/e"),
// its kind and mode, a file's bytes or a link's target, and for a file of several names
// the first of its names in the tree, so that two trees compare whole.
struct Entry {
  mode_t mode = 0;
  std::string content;
  std::string sameFileAs;    // a regular file's first name in the tree when it has several
  std::int64_t changed = 0;  // StateWithTimesOf's: a regular file's time of last change, in nanoseconds
  bool operator==(const Entry&) const = default;
};
using TreeState = std::map<std::string, Entry>;
TreeState StateOf(const std::filesystem::path& root);

// StateOf with each regular file's time of last change: a tree that a run must not write
// to compares whole before and after it.
TreeState StateWithTimesOf(const std::filesystem::path& root);

// StateOf whatever the modes and whichever names share a file: each entry's kind (its
// mode's file type alone), a file's bytes, a link's target. What a patch must leave as a
// run does.
TreeState ContentsOf(const std::filesystem::path& root);

// An entry as Differences shows it, for a failed comparison of states.
void PrintTo(const Entry& entry, std::ostream* out);

// The entries in which two states differ, one a line, for a failure's message.
std::string Differences(const TreeState& expected, const TreeState& actual);

// --- Running ------------------------------------------------------------------------

struct RunResult {
  int exitStatus = -1;  // the exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `program` (looked up on this process's PATH unless it holds a "/") with
// `arguments` in `directory`, standard input from the null device, with `environment`
// added to (or replacing entries of) the current environment.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& directory, const std::vector<std::string>& environment = {});

// A command that runs ahead of a program, which it is given after its own arguments,
// e.g. {"prlimit", "--as=1000000", "--"}; empty for none.
using Wrapper = std::vector<std::string>;

// Whether runs that permissions must bind go through the unprivileged user: root
// passes every permission check.
bool AsNobody();

// The wrapper that puts a program under the unprivileged user when needed; empty when
// the tests do not run as root.
Wrapper Unprivileged();

// The wrapper that keeps a program on one CPU, the first this process may use: the run
// then reads every manifest itself, in turn, and starts no reader threads.
Wrapper OneCpu();

// RunProgram through `wrapper`, in the C locale, so that the utilities' complaints read
// the same on every machine.
RunResult RunWrapped(const Wrapper& wrapper, const std::string& program, std::vector<std::string> arguments,
                     const std::filesystem::path& directory, std::vector<std::string> environment = {});

// The tool with `arguments`, run from `directory` through `wrapper`, with `environment`
// added.
RunResult RunToolWith(const std::filesystem::path& directory, std::vector<std::string> arguments,
                      const Wrapper& wrapper = {}, std::vector<std::string> environment = {});

// The tool, run from `root` as a user would run it.
RunResult RunTool(const std::filesystem::path& root, const std::vector<std::string>& environment = {},
                  const Wrapper& wrapper = {});

// Runs `action` in this process with descriptor 2 sent to a file, and gives what was
// written there.
std::string CaptureStandardError(const std::function<void()>& action);

// The absolute path of `program` on this process's own PATH.
std::string Which(std::string_view program);

// Writes into `directory`, for a test to put ahead on PATH, an executable `program` that
// runs the shell commands `before` and then the real `program` (Which) with its arguments.
void WriteProgramAhead(const std::filesystem::path& directory, std::string_view program, std::string_view before);

// What "find" prints for `directory` below `root`, run as the tool runs it but through
// "env", so that it names itself in its complaints as it does for the tool. The listing
// order and the complaints are the file system's and the utility's, not the tool's.
RunResult Find(const std::filesystem::path& root, const std::string& directory, const Wrapper& wrapper = {});

// The entries that "find" lists for `directory`, e.g. "./charts/c/e", in its order.
std::vector<std::string> Listed(const std::filesystem::path& root, const std::string& directory);

// --- Texts --------------------------------------------------------------------------

// The version that the build of this checkout names, asked of git here, apart from the
// build's own script: the project's version, then "+g" and the first 12 hex digits of
// the commit, and "+dirty" when a tracked file differs from it; where the checkout is no
// git work tree of its own, "+" and CRS_VERSION_SUFFIX, or nothing without one.
std::string ExpectedVersion();

// A custom-resource manifest named `name`; `fields`, when given, are the lines of the
// block below its "fault:" key.
std::string Manifest(std::string_view name, std::string_view fields = "");

// The combined file of `manifests`, in that order: the separator, and each manifest
// followed by it.
std::string CombinedFileOf(const std::vector<std::string>& manifests);

// The two records, stamps masked, that close a category: its path, then its combined
// file without the white space at both ends.
std::string Printed(std::string_view directory, std::string_view combined);

// Replaces the "YYYY/MM/DD HH:MM:SS " that opens each record by "@ ". A line inside a
// record does not start with a time stamp, so a stamp there would stay visible as "@ ".
std::string MaskStamps(std::string_view log);

// Every `token` in `text` replaced by `value`; a value holding the token is not looked
// at again.
void ReplaceAll(std::string& text, std::string_view token, std::string_view value);

// --- Repositories of problems -------------------------------------------------------

// A JSON manifest without kind, holding "%" and a line feed, longer than the 200 bytes
// that a one-line message echoes: the cut falls inside the two bytes of an "é".
std::string LongJsonWithoutKind();

// In sorted order: "bad" with three broken manifests, one LongJsonWithoutKind, "locked"
// that the unprivileged user can neither read nor list, "net" stale with a duplicate
// name, "pods" up to date. What problems_test's check goes on past.
std::vector<Node> RepositoryOfBrokenCategories();

// In sorted order, under repo/: "bad" with five manifests the reader refuses, "locked"
// that the unprivileged user can neither read nor list, "net" with a duplicate, a
// misnamed manifest and a combined file that differs at its line 6, "pods" up to date,
// and "tail" whose combined file stops short after its line 6: a problem of every kind
// the run finds, at the lines and columns that report_formats_test expects.
std::vector<Node> RepositoryOfEveryKind();

}  // namespace crs::test
