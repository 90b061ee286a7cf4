// SPDX-License-Identifier: Apache-2.0
// The combine run end to end: the real binary with the real "find" and "cat" on small
// trees, comparing the combined files and the whole log byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "name_reader/manifest_name.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;

// Everyday fields of a manifest.
constexpr std::string_view kFields = "  duration: 30s\n";

// What the name reader says about the manifest at `manifest` (a path as the tool
// forms it, below `root`).
std::string NameReaderError(const fs::path& root, const std::string& manifest) {
  // Runs the name reader inside the test process on the same bytes and with the same path text
  // that the tool uses, so the message, which may quote the path, can be compared with the tool's
  // log.
  const Result<ManifestName> name = GetCRName(ReadFile(root / manifest), manifest);
  // The streamed name is evaluated only when the expectation fails, which is just when there is a
  // name to read.
  EXPECT_FALSE(name.has_value()) << name->text;
  // A manifest that unexpectedly has a name yields an empty string, so the caller goes on to its
  // log comparison instead of asking for an error that is not there.
  return name ? "" : MessageOf(name.error());
}

// --- Runs that complete -----------------------------------------------------------

struct CategoryCase {
  std::string label;
  // Node paths are relative to the tree and carry no "./", unlike the paths in the fields below.
  std::vector<Node> nodes;
  std::string category;            // the one category, as the tool names it
  // Written as the listing gives them, for example "./charts/c/a", because ExpectedCombined looks
  // up each listed entry here.
  std::set<std::string> accepted;  // experiment directories whose manifests are copied
  // Spelled out where the printed text itself is the point of the row, as with trimming; elsewhere
  // the test derives it from the combined file.
  std::string log;                 // when empty: the category's two closing records
};

// The category's combined file: the accepted manifests in listing order.
std::string ExpectedCombined(const fs::path& root, const CategoryCase& row) {
  // Keyed as the listing spells paths: the node "charts/c/a/experiment.yaml" is stored as
  // "./charts/c/a/experiment.yaml", which is the listed "./charts/c/a" with the file name added.
  std::map<std::string, std::string> manifests;
  for (const Node& node : row.nodes) manifests["./" + node.path] = node.content;
  // The separator opens the file and follows each manifest, so two manifests give separator,
  // first, separator, second, separator, and no manifest gives the separator alone.
  std::string combined(kSep);
  // The order comes from listing the tree, not from the row's nodes, since the order in which a
  // directory yields its entries is up to the file system.
  for (const std::string& experiment : Listed(root, row.category)) {
    if (row.accepted.contains(experiment)) {
      // An accepted directory without a manifest node makes at() throw, so a mistyped row ends the
      // test rather than weakening the expectation.
      combined += manifests.at(experiment + "/experiment.yaml");
      combined += kSep;
    }
  }
  return combined;
}

// Each row builds its own tree, works out the combined file from the row, runs the tool once and
// compares exit status, output, log and file. The rows differ in what the category holds; every
// one of them is a run that succeeds.
TEST(CombineRun, RebuildsOneCategory) {
  // Blanks at both ends and both kinds of quotes: unquoted or re-split text would lose some of
  // them. The rows drop the leading "./" with substr(2) where a node path is needed.
  const std::string odd = "./charts/ odd 'single' \"double\" ";
  // clang-format off
  const std::vector<CategoryCase> rows = {
      {"an experiment without a manifest, or with a dangling link for one, is skipped",
       {File("charts/c/experiments.yaml", "stale content\n"),
        File("charts/c/a/experiment.yaml", Manifest("alpha", kFields)),
        File("charts/c/b/README.md", "no manifest here\n"),
        Link("charts/c/d/experiment.yaml", "missing.yaml")},
       "./charts/c",
       {"./charts/c/a"},
       ""},
      {"a manifest without a final line feed stays separated",
       {File("charts/c/experiments.yaml", ""),
        File("charts/c/a/experiment.yaml", "kind: PodFault\nmetadata:\n  name: alpha"),
        File("charts/c/b/experiment.yaml", "kind: PodFault\nmetadata:\n  name: beta")},
       "./charts/c",
       {"./charts/c/a", "./charts/c/b"},
       ""},
      {"a manifest of several documents is copied whole; its first name counts",
       {File("charts/c/experiments.yaml", ""),
        File("charts/c/a/experiment.yaml", Manifest("first", kFields) + "---\n" + Manifest("second", kFields)),
        File("charts/c/b/experiment.yaml", Manifest("second", kFields))},
       "./charts/c",
       {"./charts/c/a", "./charts/c/b"},
       ""},
      {"a category without experiments holds the separator alone",
       {File("charts/c/experiments.yaml", "stale content\n")},
       "./charts/c",
       {},
       "@ validating combined charts for: ./charts/c\n@ data: ---\n"},
      {"the printed file is trimmed at both ends",
       {File("charts/c/experiments.yaml", ""),
        File("charts/c/a/experiment.yaml", "\n  kind: PodFault\n  metadata: {name: alpha}\n\n")},
       "./charts/c",
       {"./charts/c/a"},
       "@ validating combined charts for: ./charts/c\n"
       "@ data: ---\n\n  kind: PodFault\n  metadata: {name: alpha}\n\n\n---\n"},
      {"names with blanks, quotes, leading dashes and stray bytes need no quoting",
       {File(odd.substr(2) + "/experiments.yaml", ""),
        File(odd.substr(2) + "/-rf /experiment.yaml", Manifest("dash", kFields)),
        File(odd.substr(2) + "/--help/experiment.yaml", Manifest("help", kFields)),
        File(odd.substr(2) + "/$(touch x)/experiment.yaml", Manifest("dollar", kFields)),
        File(odd.substr(2) + "/caf\xe9/experiment.yaml", Manifest("latin", kFields))},
       odd,
       {odd + "/-rf ", odd + "/--help", odd + "/$(touch x)", odd + "/caf\xe9"},
       ""},
  };
  // clang-format on
  for (const CategoryCase& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    Build(tree.path, row.nodes);
    // Worked out before the run, so the expectation cannot depend on anything the tool leaves in
    // the tree.
    const std::string combined = ExpectedCombined(tree.path, row);

    const RunResult run = RunTool(tree.path);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    // Stamps differ from run to run, so they are masked before the comparison; everything else in
    // the log must match byte for byte.
    EXPECT_EQ(MaskStamps(run.err), row.log.empty() ? Printed(row.category, combined) : row.log);
    EXPECT_EQ(ReadFile(tree.path / row.category / "experiments.yaml"), combined);
    // A shell that expanded the directory name "$(touch x)" would create "x" in the working
    // directory, which is the tree. In the other rows this holds trivially.
    EXPECT_FALSE(fs::exists(tree.path / "x"));
  }
}

// Categories and experiments in listing order; within a category the first manifest of
// a name wins, and names never carry over to the next category.
TEST(CombineRun, KeepsTheFirstOfEachNamePerCategoryAndRepeatsItself) {
  TempDir tree;
  // Maps an experiment directory to its name and its bytes. The three manifests named "shared"
  // differ in duration, so the combined file shows which one was taken, and the one in "b" shows
  // that a name seen in "a" does not count there.
  const std::map<std::string, std::pair<std::string, std::string>> manifests = {
      {"./charts/a/one", {"shared", Manifest("shared", "  duration: 10s\n")}},
      {"./charts/a/two", {"shared", Manifest("shared", "  duration: 20s\n")}},
      {"./charts/a/three", {"solo", Manifest("solo", kFields)}},
      {"./charts/b/one", {"shared", Manifest("shared", "  duration: 30s\n")}},
  };
  std::vector<Node> nodes = {File("charts/a/experiments.yaml", "stale a\n"), File("charts/b/experiments.yaml", "")};
  for (const auto& [directory, manifest] : manifests) {
    nodes.push_back(File(directory.substr(2) + "/experiment.yaml", manifest.second));
  }
  Build(tree.path, nodes);

  std::string log;
  std::map<std::string, std::string> combined;
  // Replays the rule on the real listing: if "one" is listed before "two", category "a" keeps the
  // 10s manifest, otherwise the 20s one. Either order is therefore a valid expectation, and the
  // test does not depend on the file system.
  for (const std::string& category : Listed(tree.path, "./charts")) {
    // Declared inside the loop so that each category starts with no names taken.
    std::set<std::string> taken;
    // A reference into the map: what is appended below lands in the entry that the passes compare
    // later.
    std::string& file = combined[category] = kSep;
    for (const std::string& experiment : Listed(tree.path, category)) {
      const auto& [name, bytes] = manifests.at(experiment);
      // insert reports false for a name already taken, and then neither the manifest nor its
      // separator is added.
      if (taken.insert(name).second) file += bytes + std::string(kSep);
    }
    log += Printed(category, file);
  }
  // Guards the loops below: an empty listing would otherwise leave nothing to compare and the test
  // would pass without checking a file.
  ASSERT_EQ(combined.size(), 2U);

  // The second pass starts from the files that the first one wrote. Getting the same bytes again
  // shows that old content is replaced, not appended to.
  for (const int pass : {1, 2}) {
    SCOPED_TRACE(pass);
    const RunResult run = RunTool(tree.path);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(MaskStamps(run.err), log);
    for (const auto& [category, file] : combined) {
      EXPECT_EQ(ReadFile(tree.path / category / "experiments.yaml"), file) << category;
    }
  }
}

// An empty charts root is a success without any record, whereas a missing one stops the run with
// status 1, as the first row of StopsAtTheFirstFailure has it.
TEST(CombineRun, ChartsRootWithoutCategoriesEndsQuietly) {
  TempDir tree;
  Build(tree.path, {Dir("charts")});
  const RunResult run = RunTool(tree.path);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

// A line feed in a name splits a listing entry; the piece after it must not become a
// path of its own. Here that piece, "out", names files outside "./charts".
TEST(CombineRun, NameWithLineFeedTouchesNothingOutsideTheChartsRoot) {
  // The directory "charts/a\nout" is listed as the two lines "./charts/a" and "out", and
  // "charts/a/e\nout" likewise as "./charts/a/e" and "out". From the tree, "out" is a real
  // directory with both a combined file and a manifest, so it would work as a category and as an
  // experiment if the tool took it.
  TempDir tree;
  const std::string outside = Manifest("outside", kFields);
  Build(tree.path,
        {File("out/experiments.yaml", "keep\n"), File("out/experiment.yaml", outside),
         File("charts/a/experiments.yaml", ""), File("charts/a/e/experiment.yaml", Manifest("inside", kFields)),
         Dir("charts/a\nout"), Dir("charts/a/e\nout")});

  // Each category and experiment is listed twice, once under its own name and once as
  // the head of the odd one; it is taken once, whatever the listing order.
  const std::string combined = std::string(kSep) + Manifest("inside", kFields) + std::string(kSep);
  const RunResult run = RunTool(tree.path);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(MaskStamps(run.err), Printed("./charts/a", combined));
  EXPECT_EQ(ReadFile(tree.path / "charts/a/experiments.yaml"), combined);
  // Taken as a category, "out" would have lost this content to a rebuild; taken as an experiment,
  // it would have added its manifest to the combined file compared above.
  EXPECT_EQ(ReadFile(tree.path / "out/experiments.yaml"), "keep\n");
  EXPECT_EQ(ReadFile(tree.path / "out/experiment.yaml"), outside);
}

// --- Runs that stop -----------------------------------------------------------------

// How a fatal row runs the tool.
enum class Launch : std::uint8_t {
  kDirect,
  kUnprivileged,  // as a user that permissions apply to
  kSmallFiles,    // no file may grow beyond 512 bytes, and trying is no signal
  kNoRoom,        // no file may grow beyond 1 byte: the log then goes through a pipe
};

// One run that must end with status 1. Strings in braces are filled in by the test just before the
// run, because their text comes from other programs or from the name reader.
struct FatalCase {
  std::string label;
  std::vector<Node> nodes;
  // The log; "{find DIR}" stands for what "find" says about DIR, "{reader}" for what
  // the name reader says about "./charts/c/e/experiment.yaml".
  std::string log;
  // Without a value, the path is not expected to be a readable file, and the test checks instead
  // that its type is what it was before the run. With one, it shows how far the run got: the
  // separator alone means that the file was already restarted when the failure came.
  std::optional<std::string> combined;  // "./charts/c/experiments.yaml" afterwards
  Launch launch;
};

// Gives the command that the tool is started through. The program to run follows the wrapper, so
// in a "-c" script it arrives as "$0"; these scripts pass on no further arguments, and the rows
// give none.
Wrapper LaunchWrapper(Launch launch) {
  switch (launch) {
    case Launch::kDirect: return {};
    case Launch::kUnprivileged: return Unprivileged();
    // An ignored signal stays ignored across exec, so a write past the limit fails with "file too
    // large" instead of SIGXFSZ ending the process. The 512 bytes still leave room for the short
    // log.
    case Launch::kSmallFiles: return {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=512 -- \"$0\""};
    // Descriptor 3 keeps the real standard output while standard error takes the pipe, and cat,
    // outside the limit, copies the log to standard error. With pipefail the pipeline answers the
    // tool's status 1; otherwise cat's 0 would hide it.
    case Launch::kNoRoom:
      // The limit would bind the file that takes the log too, but not a pipe.
      return {"/bin/bash", "-c",
              "exec 3>&1; set -o pipefail; trap '' XFSZ; prlimit --fsize=1 -- \"$0\" 2>&1 >&3 3>&- | cat >&2"};
  }
  // Reached only by a value that is none of the enumerators, since each of them returns above.
  return {};
}

// Each row brings the run to one failure and checks the exit status, the whole log and the state
// of the combined file. Comparing the whole log also shows that nothing is reported after the
// fatal record.
TEST(CombineRun, StopsAtTheFirstFailure) {
  const std::string sep(kSep);
  const std::string init = "@ unable to initialize ./charts/c/experiments.yaml file, err: ";
  const std::string name = "@ unable to extract the CR name, err: ";
  // The note alone is 2000 bytes, well past the 512 of kSmallFiles, so the copy stops partway and
  // the file keeps the first 512 bytes of separator and manifest.
  const std::string big = Manifest("big", "  note: " + std::string(2000, 'x') + "\n");
  // Starts a row with a stale combined file. The row's own nodes come after it and may name the
  // same path again, as the read-only row does to change its mode.
  const auto category = [](std::vector<Node> more) {
    std::vector<Node> nodes = {File("charts/c/experiments.yaml", "stale\n")};
    nodes.insert(nodes.end(), more.begin(), more.end());
    return nodes;
  };
  // clang-format off
  const std::vector<FatalCase> rows = {
      {"no charts root",
       {Dir("elsewhere")},
       "@ Error String: {find ./charts}@ unable to get chart categories details, err: "
       "Unable to execute command, err: {find ./charts}",
       std::nullopt, Launch::kDirect},
      {"a missing combined file is not created",
       {File("charts/c/e/experiment.yaml", Manifest("alpha", kFields))},
       init + "open ./charts/c/experiments.yaml: no such file or directory\n", std::nullopt,
       Launch::kDirect},
      {"a combined file that is a directory",
       {Dir("charts/c/experiments.yaml"), File("charts/c/e/experiment.yaml", Manifest("alpha", kFields))},
       init + "open ./charts/c/experiments.yaml: is a directory\n", std::nullopt, Launch::kDirect},
      {"a combined file without room for the separator",
       category({File("charts/c/e/experiment.yaml", Manifest("alpha", kFields))}),
       init + "write ./charts/c/experiments.yaml: file too large\n", "\n", Launch::kNoRoom},
      {"a manifest that is a directory",
       category({Dir("charts/c/e/experiment.yaml")}),
       name + "read ./charts/c/e/experiment.yaml: is a directory\n", sep, Launch::kDirect},
      {"a manifest without a name",
       category({File("charts/c/e/experiment.yaml", "kind: PodFault\nmetadata:\n  labels: {}\n")}),
       name + "<nil>\n", sep, Launch::kDirect},
      {"a manifest that is not YAML",
       category({File("charts/c/e/experiment.yaml", "kind: PodFault\nmetadata: [\n")}),
       name + "{reader}\n", sep, Launch::kDirect},
      {"a combined file that cannot grow",
       category({File("charts/c/e/experiment.yaml", big)}),
       "@ unable to copy data for ./charts/c/e experiment, err: "
       "write ./charts/c/experiments.yaml: file too large\n",
       (sep + big).substr(0, 512), Launch::kSmallFiles},
      {"a combined file that may not be written",
       category({File("charts/c/e/experiment.yaml", Manifest("alpha", kFields)),
                 File("charts/c/experiments.yaml", "stale\n", static_cast<fs::perms>(0444))}),
       init + "open ./charts/c/experiments.yaml: permission denied\n", "stale\n",
       Launch::kUnprivileged},
      {"a category that may not be read",
       category({Dir("charts/c", static_cast<fs::perms>(0300))}),
       "@ Error String: {find ./charts/c}@ unable to get experiment details, err: "
       "Unable to execute command, err: {find ./charts/c}",
       sep, Launch::kUnprivileged},
      {"a manifest that may not be read",
       category({File("charts/c/e/experiment.yaml", Manifest("alpha", kFields), fs::perms::none)}),
       name + "open ./charts/c/e/experiment.yaml: permission denied\n", sep,
       Launch::kUnprivileged},
      {"an experiment directory that may not be searched",
       category({File("charts/c/e/experiment.yaml", Manifest("alpha", kFields)),
                 Dir("charts/c/e", static_cast<fs::perms>(0600))}),
       name + "open ./charts/c/e/experiment.yaml: permission denied\n", sep,
       Launch::kUnprivileged},
  };
  // clang-format on
  for (FatalCase row : rows) {
    SCOPED_TRACE(row.label);
    const bool unprivileged = row.launch == Launch::kUnprivileged;
    TempDir tree;
    Build(tree.path, row.nodes, unprivileged);
    const Wrapper wrapper = LaunchWrapper(row.launch);
    const fs::path combinedPath = tree.path / "charts/c/experiments.yaml";
    // symlink_status reports a missing path as a type of its own instead of throwing, so "still
    // missing" and "still a directory" are checked by the same comparison.
    const fs::file_type before = fs::symlink_status(combinedPath).type();

    for (const std::string directory : {"./charts", "./charts/c"}) {
      const std::string token = "{find " + directory + "}";
      if (row.log.find(token) == std::string::npos) continue;
      // The wording of "find" varies between systems, so it is taken from a real call. It goes
      // through the row's wrapper because an unreadable directory is an error only for a user that
      // permissions apply to.
      const RunResult found = Find(tree.path, directory, wrapper);
      // If "find" succeeded here, the row's failure would not have been set up, and the rest of
      // the row would be meaningless.
      ASSERT_NE(found.exitStatus, 0);
      // Both records quote the message, so every occurrence is replaced; its own line feed ends
      // each of them, which is why the rows put none after the token.
      ReplaceAll(row.log, token, found.err);
    }
    if (row.log.find("{reader}") != std::string::npos) {
      ReplaceAll(row.log, "{reader}", NameReaderError(tree.path, "./charts/c/e/experiment.yaml"));
    }

    const RunResult run = RunTool(tree.path, {}, wrapper);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(MaskStamps(run.err), row.log);
    if (row.combined) {
      EXPECT_EQ(ReadFile(combinedPath), *row.combined);
    } else {
      EXPECT_EQ(fs::symlink_status(combinedPath).type(), before);
    }
  }
}

// --- The command search path -----------------------------------------------------

struct SearchCase {
  std::string label;
  // Order matters: the directories that must be passed over stand before the system ones, so a
  // tool that accepted them would run the fakes.
  std::string path;         // PATH; "{tools}" and "{tree}" are the absolute tools directory and tree
  // Link targets may contain "{tree}" too. The failing "cat" reports its first argument or,
  // without one, its standard input, so that row's log also shows that the tool hands it the file
  // on standard input.
  std::vector<Node> tools;  // put into the tools directory
  std::vector<Node> nodes;  // put into the tree, beside the category "./charts/c"
  // Zero for the failing "cat" as well: printing comes after the combined file is complete, and
  // its failure does not stop the run.
  int exitStatus;
  std::string log;  // "{printed}": the category's two closing records
};

// Each row sets PATH for the run and checks which utilities were used, by the log and by a marker
// that the fakes would leave. The tools directory lies outside the tree, so its absolute path is a
// legitimate place to search.
TEST(CombineRun, FindsUtilitiesOnlyInAbsoluteSearchDirectories) {
  // Taken from where this system has them, so the rows that must succeed find the real utilities
  // after the skipped entries.
  const std::string system =
      fs::path(Which("find")).parent_path().string() + ":" + fs::path(Which("cat")).parent_path().string();
  // Would leave its marker in the directory it runs in, the tree, and print nothing, so a wrongly
  // chosen fake shows up in the log too.
  const std::string fake = "#!/bin/sh\ntouch fake-ran\n";
  // clang-format off
  const std::vector<SearchCase> rows = {
      {"no find anywhere", "{tools}", {}, {}, 1,
       "@ Error String: \n"
       "@ unable to get chart categories details, err: Unable to execute command, err: \n"},
      {"relative entries are skipped", ":.:bin:" + system, {},
       {File("find", fake, kExecutable), File("cat", fake, kExecutable),
        File("bin/find", fake, kExecutable), File("bin/cat", fake, kExecutable)},
       0, "{printed}"},
      {"absolute entries that lead into the working directory are skipped",
       "{tree}/bin:{tree}:{tree}/charts/..:/proc/self/cwd/bin:{tools}/repo-bin:{tools}/repo:" + system,
       {Link("repo-bin", "{tree}/bin"), Link("repo", "{tree}")},
       {File("find", fake, kExecutable), File("cat", fake, kExecutable),
        File("bin/find", fake, kExecutable), File("bin/cat", fake, kExecutable)},
       0, "{printed}"},
      {"a failing cat is only reported", "{tools}",
       {Link("find", Which("find")),
        File("cat", "#!/bin/sh\necho \"cat: cannot print ${1:-its standard input}\" >&2\nexit 1\n", kExecutable)},
       {}, 0,
       "@ validating combined charts for: ./charts/c\n"
       "@ Error String: cat: cannot print its standard input\n"
       "@ data: \n"},
  };
  // clang-format on
  const std::string manifest = Manifest("alpha", kFields);
  const std::string combined = std::string(kSep) + manifest + std::string(kSep);
  for (SearchCase row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    TempDir tools;
    row.nodes.push_back(File("charts/c/experiments.yaml", ""));
    row.nodes.push_back(File("charts/c/e/experiment.yaml", manifest));
    Build(tree.path, row.nodes);
    // The links can be completed only now that the tree has a path, and must be before Build
    // creates them.
    for (Node& tool : row.tools) ReplaceAll(tool.content, "{tree}", tree.path.string());
    Build(tools.path, row.tools);
    ReplaceAll(row.path, "{tools}", tools.path.string());
    ReplaceAll(row.path, "{tree}", tree.path.string());
    ReplaceAll(row.log, "{printed}", Printed("./charts/c", combined));

    const RunResult run = RunTool(tree.path, {"PATH=" + row.path});
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_FALSE(fs::exists(tree.path / "fake-ran"));
    // In the row without any "find" the run ends before it reaches a category, so there is no
    // rebuilt file to compare.
    if (row.exitStatus == 0) {
      EXPECT_EQ(ReadFile(tree.path / "charts/c/experiments.yaml"), combined);
    }
  }
}

// --- Signals and the lock -------------------------------------------------------

TEST(CombineRun, FileSizeLimitEndsInTheWriteRecord) {
  Sandbox sandbox;
  // The data line alone has 8192 bytes, so the manifest goes past the limit set below whatever its
  // other fields take.
  Build(sandbox.repo, {File("charts/c/experiments.yaml", ""),
                       File("charts/c/e/experiment.yaml", Manifest("big") + "data: " + std::string(8192, 'x') + "\n")});

  // A limit of 4 KiB: the separator fits, the manifest does not.
  const RunResult run = RunTool(sandbox.repo, {}, {"sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\""});

  // This wrapper, unlike kSmallFiles, does not ignore SIGXFSZ, whose default action ends the
  // process. A normal exit with status 1 and the write record therefore shows that the tool itself
  // turns the signal into a failed write.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(MaskStamps(run.err),
            "@ unable to copy data for ./charts/c/e experiment, err: write ./charts/c/experiments.yaml: file too "
            "large\n");
}

TEST(CombineRun, ChildrenGetTheSignalsTheyExpect) {
  // A "find" that reports an ignored SIGXFSZ (signal 25, bit 24 of SigIgn) and otherwise
  // runs the real one; the tool itself starts with SIGCHLD ignored, as a parent may leave it.
  TempDir tools;
  // Ignored signals are inherited across exec, so a tool that ignores SIGXFSZ for itself has to
  // restore it for its children. With a mask of 0000000001000000, shifting right by 24 leaves 1,
  // and this "find" fails, which would stop the run.
  WriteProgramAhead(tools.path, "find",
                    "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                    "[ $(( 0x$mask >> 24 & 1 )) -eq 0 ] || { echo 'SIGXFSZ ignored' >&2; exit 1; }\n");
  Sandbox sandbox;
  const std::string good = Manifest("good");
  Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", good)});

  // With SIGCHLD ignored, the kernel discards the status of ended children and waiting for them
  // fails, so the run succeeds only if the tool undoes that. The system directories follow in PATH
  // for the real "find", "cat" and "sed".
  const RunResult run = RunTool(sandbox.repo, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"},
                                {"sh", "-c", "trap '' CHLD && exec \"$0\" \"$@\""});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(MaskStamps(run.err), Printed("./charts/c", std::string(kSep) + good + std::string(kSep)));
}

// Two runs on one tree must leave the files as a single run does. If they overlapped, one could
// empty a file that the other was still filling, or mix its manifests into it.
TEST(CombineRun, RunsAtOnceTakeTurns) {
  Sandbox sandbox;
  std::vector<Node> tree;
  std::string expected(kSep);
  for (int c = 0; c < 4; ++c) {
    tree.push_back(File("charts/c" + std::to_string(c) + "/experiments.yaml", ""));
    // 150 manifests of over 2000 bytes make each combined file larger than 300000 bytes, so
    // rebuilding takes long enough for two runs to meet. Names differ within a category, so none
    // is dropped as a repeat.
    for (int e = 0; e < 150; ++e) {
      const std::string manifest = Manifest("e" + std::to_string(e), "  padding: " + std::string(2000, 'p') + "\n");
      tree.push_back(File("charts/c" + std::to_string(c) + "/e" + std::to_string(e) + "/experiment.yaml", manifest));
    }
  }
  Build(sandbox.repo, tree);
  // A run on its own gives the reference, in whatever order this tree is listed.
  ASSERT_EQ(RunTool(sandbox.repo).exitStatus, 0);
  std::vector<std::string> alone;
  for (int c = 0; c < 4; ++c)
    alone.push_back(ReadFile(sandbox.repo / ("charts/c" + std::to_string(c)) / "experiments.yaml"));

  // Both copies start in the background and the shell waits for them. A plain "wait" answers 0
  // whatever they returned, so the comparison of the files below is what tells how they ended.
  const RunResult both = RunTool(sandbox.repo, {}, {"sh", "-c", "\"$0\" 2>/dev/null & \"$0\" 2>/dev/null & wait"});

  EXPECT_EQ(both.exitStatus, 0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(ReadFile(sandbox.repo / ("charts/c" + std::to_string(c)) / "experiments.yaml"),
              alone[static_cast<std::size_t>(c)])
        << c;
  }
}

}  // namespace
}  // namespace crs::test
