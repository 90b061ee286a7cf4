// SPDX-License-Identifier: Apache-2.0
// The command line end to end: the real binary, with "find" and "cat" behind wrappers
// that note every start, on small trees whose files are compared byte for byte and by
// modification time before and after.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view kTryHelp = "Try 'combine-all-crs --help' for more information.\n";

// Files by their path below the tree's root; the bytes kFifo make a FIFO instead.
using Tree = std::map<std::string, std::string>;
constexpr std::string_view kFifo = "(fifo)";

void BuildTree(const fs::path& root, const Tree& tree) {
  std::vector<Node> nodes;
  for (const auto& [path, bytes] : tree) {
    if (bytes != kFifo) nodes.push_back(File(path, bytes));
  }
  Build(root, nodes);
  for (const auto& [path, bytes] : tree) {
    if (bytes != kFifo) continue;
    fs::create_directories((root / path).parent_path());
    ASSERT_EQ(::mkfifo((root / path).c_str(), 0644), 0) << path;
  }
}

// "find" and "cat" that note each start in a file, then do what the real ones do; with
// `reversed`, "find" prints its listing bottom up.
struct Utilities {
  explicit Utilities(bool reversed = false) {
    const std::string note = "echo \"$(basename \"$0\")\" >>'" + (directory.path / "started").string() + "'\n";
    const std::string find = Which("find");
    const std::string cat = Which("cat");
    const std::string tac = Which("tac");
    WriteFile(
        directory.path / "find",
        "#!/bin/sh\n" + note +
            (reversed ? "listing=$('" + find +
                            "' \"$@\") || exit\n[ -z \"$listing\" ] || printf '%s\\n' \"$listing\" | '" + tac + "'\n"
                      : "exec '" + find + "' \"$@\"\n"));
    WriteFile(directory.path / "cat", "#!/bin/sh\n" + note + "exec '" + cat + "' \"$@\"\n");
    for (const char* name : {"find", "cat"}) fs::permissions(directory.path / name, kExecutable);
  }

  // The programs started so far, in order.
  std::vector<std::string> Started() const {
    const fs::path started = directory.path / "started";
    std::vector<std::string> names;
    if (!fs::exists(started)) return names;
    const std::string text = ReadFile(started);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }

  std::vector<std::string> Environment() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + directory.path.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  }

  TempDir directory;
};

// The tool with `arguments`, run in `directory` with `utilities` first on PATH.
RunResult RunWith(const fs::path& directory, const std::vector<std::string>& arguments, const Utilities& utilities) {
  return RunWrapped({}, CRS_BINARY, arguments, directory, utilities.Environment());
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Two categories, one with a repeated name and a directory without a manifest; the
// combined files are stale.
const Tree kStaleTree = {
    {"charts/net/experiments.yaml", "stale\n"},
    {"charts/net/latency/experiment.yaml", Manifest("latency")},
    {"charts/net/loss/experiment.yaml", Manifest("loss")},
    {"charts/net/loss-again/experiment.yaml", Manifest("loss", "  note: again\n")},
    {"charts/net/notes/README.md", "no manifest\n"},
    {"charts/pods/experiments.yaml", ""},
    {"charts/pods/kill/experiment.yaml", Manifest("kill")},
};

// --- Help, version and usage errors ------------------------------------------------

// Runs the tool with `arguments` on a stale tree, expecting it to change no file and
// start no child.
RunResult RunTouchingNothing(const std::vector<std::string>& arguments) {
  TempDir tree;
  BuildTree(tree.path, kStaleTree);
  BackdateFiles(tree.path);
  const TreeState before = StateWithTimesOf(tree.path);
  const Utilities utilities;
  RunResult run = RunWith(tree.path, arguments, utilities);
  EXPECT_EQ(StateWithTimesOf(tree.path), before);
  EXPECT_EQ(utilities.Started(), std::vector<std::string>{});
  return run;
}

TEST(CommandLine, HelpAndVersionAnswerAndTouchNothing) {
  const std::string usage = "Usage: combine-all-crs [OPTION]...\n";
  const std::string version = "combine-all-crs " + ExpectedVersion() + "\n";
  const struct {
    std::vector<std::string> arguments;
    std::string out;  // the version line, or the usage's first line
    // clang-format off
  } rows[] = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--hel"}, usage},
      {{"--version"}, version},
      {{"--vers"}, version},
      {{"--check", "-q", "--help"}, usage},
      {{"--help", "--frob", "operand"}, usage},   // what follows the first answer is not read
      {{"-C", "/nonexistent", "--version"}, version},  // nor entered
      {{"--version", "--help"}, version},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.front() + " ... (" + std::to_string(row.arguments.size()) + ")");
    const RunResult run = RunTouchingNothing(row.arguments);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    if (row.out == usage) {
      EXPECT_TRUE(run.out.starts_with(usage)) << run.out;
      for (const char* option : {"-C DIR", "--check", "--diff", "--sort", "--strict", "--format=FORMAT", "-q, --quiet",
                                 "-h, --help", "--version"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
      }
    } else {
      EXPECT_EQ(run.out, row.out);
    }
  }
}

TEST(CommandLine, RefusesWhatItDoesNotKnowBeforeTouchingAnything) {
  const struct {
    std::vector<std::string> arguments;
    std::string complaint;
    // clang-format off
  } rows[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"--frob=1"}, "unknown option '--frob=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-qx"}, "unknown option '-x'"},
      {{"--check=yes"}, "option '--check' takes no argument"},
      {{"--qui=1"}, "option '--quiet' takes no argument"},
      {{"--help=all"}, "option '--help' takes no argument"},
      {{"-C"}, "option '-C' needs a directory"},
      {{"charts"}, "unexpected operand 'charts'"},
      {{"--check", "charts/net"}, "unexpected operand 'charts/net'"},
      {{"-"}, "unexpected operand '-'"},
      {{"--", "--check"}, "unexpected operand '--check'"},
      {{"--frob", "--help"}, "unknown option '--frob'"},
      {{"-C", "/nonexistent", "-z"}, "unknown option '-z'"},  // refused before any directory is entered
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.complaint);
    const RunResult run = RunTouchingNothing(row.arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "combine-all-crs: " + row.complaint + "\n" + std::string(kTryHelp));
  }
}

// --- -C DIR ------------------------------------------------------------------------

TEST(CommandLine, DirectoryOptionRunsAsIfStartedThere) {
  TempDir top;
  BuildTree(top.path / "here", kStaleTree);
  BuildTree(top.path / "there/tree", kStaleTree);
  const Utilities utilities;

  const RunResult inPlace = RunWith(top.path / "here", {}, utilities);
  ASSERT_EQ(inPlace.exitStatus, 0) << inPlace.err;
  // Each -C is entered from where the one before left, as git and make do.
  const RunResult moved = RunWith("/", {"-C", (top.path / "there").string(), "-C", "tree"}, utilities);
  EXPECT_EQ(moved.exitStatus, 0);
  EXPECT_EQ(moved.out, "");
  // The two trees may list in different orders: each log is compared with its own files.
  // The moved run names its categories from the start directory.
  const std::string prefix = (top.path / "there/tree").string();
  for (const char* category : {"net", "pods"}) {
    SCOPED_TRACE(category);
    const std::string path = "charts/"s + category + "/experiments.yaml";
    const std::string combined = ReadFile(top.path / "there/tree" / path);
    EXPECT_NE(combined, kStaleTree.at(path));
    EXPECT_NE(MaskStamps(moved.err).find(Printed(prefix + "/charts/" + category, combined)), std::string::npos);
    EXPECT_NE(MaskStamps(inPlace.err).find(Printed("./charts/"s + category, ReadFile(top.path / "here" / path))),
              std::string::npos);
  }
  // Nothing else differs: each of the two records is longer by the prefix in place of "./".
  EXPECT_EQ(MaskStamps(moved.err).size(), MaskStamps(inPlace.err).size() + 2 * (prefix.size() - 1));
}

TEST(CommandLine, DirectoryThatCannotBeEnteredIsAUsageFailure) {
  TempDir top;
  BuildTree(top.path, {{"file", "x"}});
  const std::string missing = (top.path / "missing").string();
  const std::string file = (top.path / "file").string();
  const struct {
    std::vector<std::string> arguments;
    std::string err;
    // clang-format off
  } rows[] = {
      {{"-C", missing}, "combine-all-crs: chdir " + missing + ": no such file or directory\n"},
      {{"-C", file, "--check"}, "combine-all-crs: chdir " + file + ": not a directory\n"},
      {{"-C", top.path.string(), "-C", "missing"}, "combine-all-crs: chdir missing: no such file or directory\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    const Utilities utilities;
    const RunResult run = RunWith(top.path, row.arguments, utilities);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(utilities.Started(), std::vector<std::string>{});
  }
}

// --- --check -----------------------------------------------------------------------

TEST(Check, UpToDateTreeIsReadOnly) {
  TempDir tree;
  BuildTree(tree.path, kStaleTree);
  const Utilities utilities;
  ASSERT_EQ(RunWith(tree.path, {}, utilities).exitStatus, 0);
  BackdateFiles(tree.path);
  const TreeState before = StateWithTimesOf(tree.path);

  const Utilities checking;
  const RunResult check = RunWith(tree.path, {"--check"}, checking);
  EXPECT_EQ(check.exitStatus, 0);
  EXPECT_EQ(check.out, "");
  // The tree's skipped duplicate is a warning that only the report formats show.
  EXPECT_EQ(check.err, "combine-all-crs: the check found 0 errors and 1 warning (--format=gnu shows the warnings)\n");
  EXPECT_EQ(StateWithTimesOf(tree.path), before);
  // One listing of the root and one per category; nothing printed.
  EXPECT_EQ(checking.Started(), (std::vector<std::string>{"find", "find", "find"}));
}

TEST(Check, NamesEveryStaleFileInRunOrder) {
  // One experiment per category, so that the listing order inside a category does not
  // matter and --sort --check agrees on which files are stale.
  const std::vector<std::string> categories = {"a", "b", "c", "d", "e", "f", "g"};
  Tree tree;
  for (const std::string& category : categories) {
    tree["charts/" + category + "/one/experiment.yaml"] = Manifest(category);
    tree["charts/" + category + "/experiments.yaml"] = CombinedFileOf({Manifest(category)});
  }
  const std::map<std::string, std::string> stale = {
      {"b", "the old bytes\n"},
      {"c", ""},
      {"d", CombinedFileOf({Manifest("d")}) + "\n"},          // one byte more
      {"e", CombinedFileOf({Manifest("e")}).substr(1)},       // one byte less
      {"f", CombinedFileOf({Manifest("f"), Manifest("f")})},  // a repeated name copied twice
      {"g", CombinedFileOf({Manifest("G")})},                 // as long, one byte changed
  };
  for (const auto& [category, bytes] : stale) tree["charts/" + category + "/experiments.yaml"] = bytes;

  TempDir root;
  BuildTree(root.path, tree);
  BackdateFiles(root.path);
  const TreeState before = StateWithTimesOf(root.path);
  std::vector<std::string> listed;
  for (const std::string& category : Listed(root.path, "./charts")) {
    if (stale.contains(category.substr(9))) listed.push_back(category + "/experiments.yaml");
  }
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());

  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> out;
    std::string rebuild;  // the command that the closing line names
  } rows[] = {{{"--check"}, listed, "combine-all-crs"},
              {{"--sort", "--check"}, sorted, "combine-all-crs --sort"},
              {{"--check", "-q"}, listed, "combine-all-crs"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.front() + " " + row.arguments.back());
    const Utilities utilities;
    const RunResult check = RunWith(root.path, row.arguments, utilities);
    EXPECT_EQ(check.exitStatus, 1);
    EXPECT_EQ(check.out, Lines(row.out));
    EXPECT_EQ(check.err, "combine-all-crs: 6 combined files are not up to date; rebuild them with: " + row.rebuild +
                             "\ncombine-all-crs: the check found 6 errors and 0 warnings\n");
    EXPECT_EQ(StateWithTimesOf(root.path), before);
    EXPECT_EQ(utilities.Started(), std::vector<std::string>(categories.size() + 1, "find"));
  }
}

TEST(Check, LogsTheRecordThatTheRunStopsWith) {
  const std::string good = CombinedFileOf({Manifest("alpha")});
  // What the "find" that the utilities run says of a missing ./charts.
  const std::string noCharts = Which("find") + ": './charts': No such file or directory\n";
  const std::string listing = "unable to get chart categories details, err: Unable to execute command, err: ";
  const std::string init =
      "unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: ";
  const std::string name = "unable to extract the CR name, err: ";
  const std::string yaml = "did not find expected node content (while parsing a flow node at 3:1)\n";
  const std::string json = "syntax error while parsing object key - unexpected end of input; expected string literal\n";
  const struct {
    std::string label;
    Tree tree;
    std::string out;      // what the check names before it stops
    std::string printed;  // the records of the categories that the run finished before
    std::string run;      // the record that the run stops with
    // The check's: the run's, opened with the file it is about, which a reader's error
    // then no longer names inside.
    std::string check;
    // clang-format off
  } rows[] = {
      {"no charts root", {{"elsewhere/file", ""}}, "", "",
       "@ Error String: " + noCharts + "@ " + listing + noCharts,
       "@ Error String: " + noCharts + "@ ./charts: " + listing + noCharts},
      {"a missing combined file", {{"charts/c/e/experiment.yaml", Manifest("alpha")}}, "", "",
       "@ " + init + "no such file or directory\n",
       "@ ./charts/c/experiments.yaml: " + init + "no such file or directory\n"},
      // Not opened for reading either: it would wait for a writer.
      {"a combined file that is a FIFO",
       {{"charts/c/experiments.yaml", std::string(kFifo)}, {"charts/c/e/experiment.yaml", Manifest("alpha")}},
       "", "",
       "@ " + init + "not a regular file\n",
       "@ ./charts/c/experiments.yaml: " + init + "not a regular file\n"},
      {"a manifest without a name",
       {{"charts/c/experiments.yaml", "stale\n"}, {"charts/c/e/experiment.yaml", "kind: PodFault\nmetadata: {}\n"}},
       "", "",
       "@ " + name + "<nil>\n",
       "@ ./charts/c/e/experiment.yaml: " + name + "<nil>\n"},
      {"a manifest that is not YAML",
       {{"charts/c/experiments.yaml", good}, {"charts/c/e/experiment.yaml", "kind: PodFault\nmetadata: [\n"}},
       "", "",
       "@ " + name + "./charts/c/e/experiment.yaml:3:1: " + yaml,
       "@ ./charts/c/e/experiment.yaml:3:1: " + name + yaml},
      {"a JSON manifest that does not end",
       {{"charts/c/experiments.yaml", good}, {"charts/c/e/experiment.yaml", "{\"kind\": \"PodFault\", "}},
       "", "",
       "@ " + name + "./charts/c/e/experiment.yaml:1:22: " + json,
       "@ ./charts/c/e/experiment.yaml:1:22: " + name + json},
      // In sorted order the stale category comes first and is named; the check goes on
      // and ends with the line that says how to rebuild it.
      {"a failure after a stale category",
       {{"charts/a/experiments.yaml", "stale\n"},
        {"charts/a/e/experiment.yaml", Manifest("alpha")},
        {"charts/b/e/experiment.yaml", Manifest("beta")}},
       "./charts/a/experiments.yaml\n", Printed("./charts/a", good),
       "@ unable to initialize ./charts/b/experiments.yaml file, err: open ./charts/b/experiments.yaml: no such file "
       "or directory\n",
       "@ ./charts/b/experiments.yaml: unable to initialize ./charts/b/experiments.yaml file, err: open "
       "./charts/b/experiments.yaml: no such file or directory\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir checked;
    TempDir ran;
    BuildTree(checked.path, row.tree);
    BuildTree(ran.path, row.tree);
    BackdateFiles(checked.path);
    const TreeState before = StateWithTimesOf(checked.path);
    const Utilities utilities;

    const RunResult run = RunWith(ran.path, {"--sort"}, utilities);
    ASSERT_EQ(run.exitStatus, 1);
    const std::string runLog = MaskStamps(run.err);
    ASSERT_TRUE(runLog.starts_with(row.printed)) << runLog;
    ASSERT_GT(runLog.size(), row.printed.size());
    EXPECT_EQ(runLog, row.printed + row.run);
    const RunResult check = RunWith(checked.path, {"--check", "--sort"}, utilities);
    EXPECT_EQ(check.exitStatus, 2);
    EXPECT_EQ(check.out, row.out);
    const std::string rebuild =
        row.out.empty()
            ? ""
            : "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs --sort\n";
    // A check that got to its end counts what it found; one whose charts cannot be
    // listed has no end to get to.
    const std::string count = row.label == "no charts root" ? ""
                              : row.out.empty() ? "combine-all-crs: the check found 1 error and 0 warnings\n"
                                                : "combine-all-crs: the check found 2 errors and 0 warnings\n";
    EXPECT_EQ(MaskStamps(check.err), row.check + rebuild + count);
    EXPECT_EQ(StateWithTimesOf(checked.path), before);
  }
}

// A check reads the combined file, so one that cannot be read stops it even where a
// run, which only writes it, would go on.
TEST(Check, StopsAtACombinedFileThatCannotBeRead) {
  TempDir tree;
  BuildTree(tree.path, {{"charts/c/e/experiment.yaml", Manifest("alpha")}});
  fs::create_directory(tree.path / "charts/c/experiments.yaml");
  const Utilities utilities;
  const RunResult check = RunWith(tree.path, {"--check"}, utilities);
  EXPECT_EQ(check.exitStatus, 2);
  EXPECT_EQ(check.out, "");
  const std::string masked = MaskStamps(check.err);
  EXPECT_TRUE(
      masked.starts_with("@ ./charts/c/experiments.yaml: unable to initialize ./charts/c/experiments.yaml "
                         "file, err: "))
      << masked;
  EXPECT_TRUE(
      masked.ends_with(" ./charts/c/experiments.yaml: is a directory\n"
                       "combine-all-crs: the check found 1 error and 0 warnings\n"))
      << masked;
  EXPECT_EQ(std::count(masked.begin(), masked.end(), '\n'), 2);
}

// --- --sort ------------------------------------------------------------------------

TEST(Sort, GivesTheSameBytesWhateverTheListingOrder) {
  // Names whose byte order is not their order in any locale, and a name repeated so
  // that which manifest wins depends on the order.
  const std::string first = Manifest("shared", "  note: first\n");
  const std::string second = Manifest("shared", "  note: second\n");
  const Tree tree = {
      {"charts/b/experiments.yaml", ""},
      {"charts/b/one/experiment.yaml", second},
      {"charts/b/Two/experiment.yaml", first},
      {"charts/b/three/experiment.yaml", Manifest("solo")},
      {"charts/b/-dash/experiment.yaml", Manifest("dash")},
      {"charts/A/experiments.yaml", ""},
      {"charts/A/caf\xc3\xa9/experiment.yaml", second},
      {"charts/A/cafe/experiment.yaml", first},
      {"charts/A/Cafe/experiment.yaml", Manifest("upper")},
      {"charts/a b/experiments.yaml", ""},
      {"charts/a b/x/experiment.yaml", Manifest("x")},
  };
  // Byte order: "-" < upper case < lower case < UTF-8 lead bytes; " " before all.
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"./charts/A", CombinedFileOf({Manifest("upper"), first})},
      {"./charts/a b", CombinedFileOf({Manifest("x")})},
      {"./charts/b", CombinedFileOf({Manifest("dash"), first, Manifest("solo")})},
  };
  // clang-format on
  std::string log;
  for (const auto& [category, combined] : expected) log += Printed(category, combined);

  std::map<std::string, std::map<std::string, std::string>> unsorted;
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "find reversed" : "find as it is");
    for (const bool sorting : {true, false}) {
      TempDir root;
      BuildTree(root.path, tree);
      const Utilities utilities(reversed);
      const RunResult run =
          RunWith(root.path, sorting ? std::vector<std::string>{"--sort"} : std::vector<std::string>{}, utilities);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.out, "");
      for (const auto& [category, combined] : expected) {
        const std::string bytes = ReadFile(root.path / category / "experiments.yaml");
        if (sorting) {
          EXPECT_EQ(bytes, combined) << category;
        } else {
          unsorted[reversed ? "reversed" : "plain"][category] = bytes;
        }
      }
      if (!sorting) continue;
      EXPECT_EQ(MaskStamps(run.err), log);
      // The sorted tree is up to date for a sorted check whatever the listing order.
      const Utilities checking(!reversed);
      const RunResult check = RunWith(root.path, {"--check", "--sort"}, checking);
      EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    }
  }
  // The reversing "find" works: without --sort the order, and so the bytes, change.
  EXPECT_NE(unsorted["plain"], unsorted["reversed"]);
}

// --- --quiet -----------------------------------------------------------------------

TEST(Quiet, WritesTheSameFilesAndLogsOnlyFailures) {
  const Tree failing = {
      {"charts/a/experiments.yaml", "stale\n"},
      {"charts/a/e/experiment.yaml", Manifest("alpha")},
      {"charts/b/experiments.yaml", "stale\n"},
      {"charts/b/e/experiment.yaml", "kind: PodFault\nmetadata:\n  labels: {}\n"},
  };
  const std::string failure = "@ unable to extract the CR name, err: <nil>\n";
  const struct {
    std::string label;
    Tree tree;
    int exitStatus;
    std::string quietLog;
    // clang-format off
  } rows[] = {
      {"a run that completes", kStaleTree, 0, ""},
      {"a run that stops", failing, 1, failure},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir loud;
    TempDir quiet;
    BuildTree(loud.path, row.tree);
    BuildTree(quiet.path, row.tree);
    const Utilities loudUtilities;
    const Utilities quietUtilities;
    const RunResult loudRun = RunWith(loud.path, {"--sort"}, loudUtilities);
    const RunResult quietRun = RunWith(quiet.path, {"--sort", "--quiet"}, quietUtilities);
    EXPECT_EQ(loudRun.exitStatus, row.exitStatus);
    EXPECT_EQ(quietRun.exitStatus, row.exitStatus);
    EXPECT_EQ(quietRun.out, "");
    EXPECT_EQ(MaskStamps(quietRun.err), row.quietLog);
    // The loud run's log ends with the same failure records.
    EXPECT_TRUE(MaskStamps(loudRun.err).ends_with(row.quietLog));
    EXPECT_EQ(ContentsOf(quiet.path), ContentsOf(loud.path));
    const std::vector<std::string> started = quietUtilities.Started();
    EXPECT_EQ(std::count(started.begin(), started.end(), "cat"), 0);
    const std::vector<std::string> loudStarted = loudUtilities.Started();
    EXPECT_GT(std::count(loudStarted.begin(), loudStarted.end(), "cat"), 0);
  }
}

}  // namespace
}  // namespace crs::test
