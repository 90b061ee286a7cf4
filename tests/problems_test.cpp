// SPDX-License-Identifier: Apache-2.0
// Problems end to end: a check that goes on past every failure, the one-line formats
// with their paths and escapes, duplicates under --strict, --diff applied by patch, and
// names quoted wherever a line meant for a program holds them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "report/unified_diff.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Json = nlohmann::json;

// --- The fixture repository ---------------------------------------------------------

// What "find" says of the locked category, as the tool runs it.
std::string LockedComplaint(const fs::path& repo) {
  std::string complaint = Find(repo, "./charts/locked", Unprivileged()).err;
  EXPECT_FALSE(complaint.empty());
  return complaint;
}

constexpr std::string_view kYamlProblem = "did not find expected key (while parsing a block mapping at 1:1)";

TEST(Problems, CheckReportsEveryProblemInEveryFormat) {
  TempDir top;
  fs::permissions(top.path, kExecutable);  // the unprivileged user enters it for -C
  const fs::path repo = top.path / "repo";
  Build(repo, RepositoryOfBrokenCategories(), true);
  BackdateFiles(repo);
  const TreeState before = StateWithTimesOf(repo);
  std::string complaint = LockedComplaint(repo);
  std::string oneLine = complaint;
  while (oneLine.ends_with('\n')) oneLine.pop_back();
  const std::string json = LongJsonWithoutKind();
  std::string jsonCut = json.substr(0, 199);
  const std::string rebuild = "combine-all-crs -C repo --sort";
  const std::string closing = "combine-all-crs: 1 combined file is not up to date; rebuild it with: " + rebuild + "\n";
  const std::string count = "combine-all-crs: the check found 6 errors and 1 warning";

  // gnu writes a quote inside the echo as "\042", so that no editor takes what follows
  // it for a file and a line.
  const std::string gnuJson = [&] {
    std::string escaped;
    for (const char c : jsonCut) escaped += c == '\n' ? "\\n"s : c == '"' ? "\\042"s : std::string(1, c);
    return escaped;
  }();
  const std::string githubJson = [&] {
    std::string escaped;
    for (const char c : jsonCut) escaped += c == '\n' ? "%0A"s : c == '%' ? "%25"s : std::string(1, c);
    return escaped;
  }();
  const std::string gnuComplaint = oneLine;  // "find"'s complaint is one line

  const struct {
    std::string format;
    std::string out;
    std::string err;  // stamps masked
    // clang-format off
  } rows[] = {
      // Each record opens with its file, from the start directory; find's words are its own.
      {"text", "repo/charts/net/experiments.yaml\n",
       "@ repo/charts/bad/broken/experiment.yaml:4:2: unable to extract the CR name, err: "s +
           std::string(kYamlProblem) +
           "\n@ repo/charts/bad/empty/experiment.yaml: unable to extract the CR name, err: <nil>\n"
           "@ repo/charts/bad/json/experiment.yaml:1:1: unable to extract the CR name, err: Object 'Kind' is missing in '" +
           json + "'\n"
           "@ repo/charts/locked/experiments.yaml: unable to initialize repo/charts/locked/experiments.yaml file, err: "
           "open repo/charts/locked/experiments.yaml: permission denied\n"
           "@ Error String: " + complaint +
           "@ repo/charts/locked: unable to get experiment details, err: Unable to execute command, err: " + complaint +
           closing + count + " (--format=gnu shows the warnings)\n"},
      {"gnu",
       "repo/charts/bad/broken/experiment.yaml:4:2: error: unable to extract the CR name, err: "s +
           std::string(kYamlProblem) + "\n" +
           "repo/charts/bad/empty/experiment.yaml:3:9: error: unable to extract the CR name, err: metadata.name is "
           "missing, empty or not a text\n"
           "repo/charts/bad/json/experiment.yaml:1:1: error: unable to extract the CR name, err: Object 'Kind' is "
           "missing in '" + gnuJson + "...'\n"
           "repo/charts/locked/experiments.yaml:1:1: error: unable to initialize repo/charts/locked/experiments.yaml "
           "file, err: open repo/charts/locked/experiments.yaml: permission denied\n"
           "repo/charts/locked:1:1: error: unable to get experiment details, err: Unable to execute command, err: " +
           gnuComplaint + "\n" +
           "repo/charts/net/b/experiment.yaml:4:9: warning: name \"pod-kill\" is already taken by "
           "repo/charts/net/a/experiment.yaml:4; this manifest is skipped\n"
           "repo/charts/net/experiments.yaml:1:1: error: combined file is not up to date; rebuild it with: " +
           rebuild + "\n",
       closing + count + "\n"},
      {"github",
       "::error file=repo/charts/bad/broken/experiment.yaml,line=4,col=2,title=combine-all-crs::unable to extract "
       "the CR name, err: "s + std::string(kYamlProblem) + "\n" +
           "::error file=repo/charts/bad/empty/experiment.yaml,line=3,col=9,title=combine-all-crs::unable to extract "
           "the CR name, err: metadata.name is missing, empty or not a text\n"
           "::error file=repo/charts/bad/json/experiment.yaml,line=1,col=1,title=combine-all-crs::unable to extract "
           "the CR name, err: Object 'Kind' is missing in '" + githubJson + "...'\n"
           "::error file=repo/charts/locked/experiments.yaml,line=1,col=1,title=combine-all-crs::unable to "
           "initialize repo/charts/locked/experiments.yaml file, err: open repo/charts/locked/experiments.yaml: "
           "permission denied\n"
           "::error file=repo/charts/locked,line=1,col=1,title=combine-all-crs::unable to get experiment details, "
           "err: Unable to execute command, err: " + gnuComplaint + "\n" +
           "::error file=repo/charts/net/experiments.yaml,line=1,col=1,title=combine-all-crs::combined file is not "
           "up to date; rebuild it with: " + rebuild + "\n"
           // Warnings come after every error, so that GitHub's cap of each does not hide errors.
           "::warning file=repo/charts/net/b/experiment.yaml,line=4,col=9,title=combine-all-crs::name \"pod-kill\" "
           "is already taken by repo/charts/net/a/experiment.yaml:4; this manifest is skipped\n",
       closing},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const RunResult check =
        RunToolWith(top.path, {"-C", "repo", "--check", "--sort", "--format=" + row.format}, Unprivileged());
    EXPECT_EQ(check.exitStatus, 2);
    EXPECT_EQ(check.out, row.out);
    EXPECT_EQ(MaskStamps(check.err), row.err);
    EXPECT_EQ(StateWithTimesOf(repo), before);
  }
}

// Without failures the check tells stale from up to date; a run in a one-line format
// writes the files as ever, with no record, and stops at its first failure with one line.
TEST(Problems, ExitStatusesAndRunsInOneLineFormats) {
  TempDir top;
  const std::string kill = Manifest("kill");
  Build(top.path,
        {File("charts/pods/experiments.yaml", CombinedFileOf({kill})), File("charts/pods/kill/experiment.yaml", kill)});
  for (const char* format : {"text", "gnu", "github"}) {
    SCOPED_TRACE(format);
    const RunResult upToDate = RunToolWith(top.path, {"--check", "--format="s + format});
    EXPECT_EQ(upToDate.exitStatus, 0);
    EXPECT_EQ(upToDate.out, "");
    EXPECT_EQ(upToDate.err, "");
  }
  WriteFile(top.path / "charts/pods/experiments.yaml", "stale\n");
  const RunResult stale = RunToolWith(top.path, {"--check", "--format=gnu"});
  EXPECT_EQ(stale.exitStatus, 1);
  EXPECT_EQ(stale.out,
            "charts/pods/experiments.yaml:1:1: error: combined file is not up to date; rebuild it with: "
            "combine-all-crs\n");
  EXPECT_EQ(stale.err,
            "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs\n"
            "combine-all-crs: the check found 1 error and 0 warnings\n");

  const RunResult run = RunToolWith(top.path, {"--format=gnu"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(top.path / "charts/pods/experiments.yaml"), CombinedFileOf({kill}));

  fs::create_directories(top.path / "charts/pods/broken");
  fs::create_directories(top.path / "charts/pods/zero");
  WriteFile(top.path / "charts/pods/broken/experiment.yaml", "kind: PodFault\nmetadata:\n  name: x\n bad: [\n");
  WriteFile(top.path / "charts/pods/zero/experiment.yaml", "{}");
  const RunResult stops = RunToolWith(top.path, {"--sort", "--format=github"});
  EXPECT_EQ(stops.exitStatus, 1);
  EXPECT_EQ(stops.out,
            "::error file=charts/pods/broken/experiment.yaml,line=4,col=2,title=combine-all-crs::unable to "
            "extract the CR name, err: "s +
                std::string(kYamlProblem) + "\n");
  EXPECT_EQ(stops.err, "");
}

// A PATH without "find": the text log's reason is empty, the one-line formats say why.
TEST(Problems, ChildThatCannotStartIsExplained) {
  TempDir top;
  Build(top.path, {File("charts/c/experiments.yaml", CombinedFileOf({}))});
  const std::vector<std::string> noFind = {"PATH=" + (top.path / "no-tools").string()};
  const struct {
    std::string format;
    std::string out;
    std::string err;
    std::string checkErr = err;  // a check's record names its file
    // clang-format off
  } rows[] = {
      {"text", "",
       "@ Error String: \n@ unable to get chart categories details, err: Unable to execute command, err: \n",
       "@ Error String: \n@ ./charts: unable to get chart categories details, err: Unable to execute command, err: \n"},
      {"gnu",
       "charts:1:1: error: unable to get chart categories details, err: Unable to execute command, err: find: not "
       "found in the absolute directories of PATH\n",
       ""},
      {"github",
       "::error file=charts,line=1,col=1,title=combine-all-crs::unable to get chart categories details, err: Unable "
       "to execute command, err: find: not found in the absolute directories of PATH\n",
       ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    for (const char* check : {"--check", "--quiet"}) {
      const RunResult run = RunToolWith(top.path, {check, "--format=" + row.format}, {}, noFind);
      EXPECT_EQ(run.exitStatus, check == "--check"s ? 2 : 1);
      EXPECT_EQ(run.out, row.out);
      EXPECT_EQ(MaskStamps(run.err), check == "--check"s ? row.checkErr : row.err);
    }
  }
}

// The paths of one-line problems and of the text check's stale list lead from the start
// directory, whatever -C says (without -C the list keeps its "./"); the rebuild command
// repeats the -C directories as given, quoted for the shell.
TEST(Problems, PathsLeadFromTheStartDirectory) {
  TempDir top;
  const std::string absolute = (top.path / "we:ird,dir").string();
  Build(top.path / "we:ird,dir", {File("charts/c/experiments.yaml", "stale\n")});
  const struct {
    std::vector<std::string> arguments;  // before --check
    fs::path start;
    std::string gnuPath;
    std::string githubPath;
    std::string rebuild;
    // clang-format off
  } rows[] = {
      {{}, top.path / "we:ird,dir", "charts/c/experiments.yaml", "charts/c/experiments.yaml", "combine-all-crs"},
      {{"-C", "we:ird,dir"}, top.path, "we:ird,dir/charts/c/experiments.yaml",
       "we%3Aird%2Cdir/charts/c/experiments.yaml", "combine-all-crs -C we:ird,dir"},
      {{"-C", "./", "-C", "we:ird,dir/"}, top.path, "we:ird,dir/charts/c/experiments.yaml",
       "we%3Aird%2Cdir/charts/c/experiments.yaml", "combine-all-crs -C ./ -C we:ird,dir/"},
      {{"-C", "/", "-C", absolute.substr(1), "--strict"}, top.path, absolute + "/charts/c/experiments.yaml", "",
       "combine-all-crs -C / -C " + absolute.substr(1) + " --strict"},
      {{"-C", "a dir's", "-C", "..", "-C", "we:ird,dir"}, top.path, "a dir's/../we:ird,dir/charts/c/experiments.yaml",
       "", "combine-all-crs -C 'a dir'\\''s' -C .. -C we:ird,dir"},
  };
  // clang-format on
  fs::create_directory(top.path / "a dir's");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rebuild);
    for (const char* format : {"text", "gnu", "github"}) {
      if (format == "github"s && row.githubPath.empty()) continue;
      std::vector<std::string> arguments = row.arguments;
      arguments.insert(arguments.end(), {"--check", "--format="s + format});
      const RunResult check = RunToolWith(row.start, arguments);
      EXPECT_EQ(check.exitStatus, 1);
      const std::string message = "combined file is not up to date; rebuild it with: " + row.rebuild + "\n";
      if (format == "text"s) {
        EXPECT_EQ(check.out, (row.arguments.empty() ? "./" + row.gnuPath : row.gnuPath) + "\n");
      } else {
        EXPECT_EQ(check.out, format == "gnu"s ? row.gnuPath + ":1:1: error: " + message
                                              : "::error file=" + row.githubPath +
                                                    ",line=1,col=1,title=combine-all-crs::" + message);
      }
      EXPECT_EQ(check.err,
                "combine-all-crs: 1 combined file is not up to date; rebuild it with: " + row.rebuild +
                    (format == "github"s ? "\n" : "\ncombine-all-crs: the check found 1 error and 0 warnings\n"));
    }
  }
}

// --strict: a run stops at the duplicate, the combined file keeping what was written so
// far and later categories untouched; a check reports it and goes on.
TEST(Problems, StrictMakesADuplicateAFailure) {
  const std::string first = Manifest("pod-kill");
  // clang-format off
  const std::vector<Node> tree = {
      File("charts/a/experiments.yaml", "old a\n"),
      File("charts/a/1/experiment.yaml", first),
      File("charts/a/2/experiment.yaml", Manifest("pod-kill", "  note: again\n")),
      File("charts/a/3/experiment.yaml", Manifest("other")),
      File("charts/b/experiments.yaml", "old b\n"),
      File("charts/b/1/experiment.yaml", Manifest("beta")),
  };
  // clang-format on
  const std::string record =
      "duplicate CR name, err: ./charts/a/2/experiment.yaml: name \"pod-kill\" is already taken by "
      "./charts/a/1/experiment.yaml";
  TempDir ran;
  Build(ran.path, tree);
  const RunResult run = RunToolWith(ran.path, {"--sort", "--strict"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(MaskStamps(run.err), "@ " + record + "\n");
  EXPECT_EQ(ReadFile(ran.path / "charts/a/experiments.yaml"), CombinedFileOf({first}));
  EXPECT_EQ(ReadFile(ran.path / "charts/b/experiments.yaml"), "old b\n");

  // Under -C both paths lead from the start directory.
  TempDir moved;
  Build(moved.path / "repo", tree);
  const RunResult movedRun = RunToolWith(moved.path, {"-C", "repo", "--sort", "--strict"});
  EXPECT_EQ(movedRun.exitStatus, 1);
  EXPECT_EQ(MaskStamps(movedRun.err),
            "@ duplicate CR name, err: repo/charts/a/2/experiment.yaml: name \"pod-kill\" is already taken by "
            "repo/charts/a/1/experiment.yaml\n");

  const RunResult gnuRun = RunToolWith(ran.path, {"--sort", "--strict", "--format=gnu"});
  EXPECT_EQ(gnuRun.exitStatus, 1);
  EXPECT_EQ(gnuRun.out,
            "charts/a/2/experiment.yaml:4:9: error: duplicate CR name, err: name \"pod-kill\" is already "
            "taken by charts/a/1/experiment.yaml:4\n");
  EXPECT_EQ(gnuRun.err, "");

  TempDir checked;
  Build(checked.path, tree);
  BackdateFiles(checked.path);
  const TreeState before = StateWithTimesOf(checked.path);
  const RunResult check = RunToolWith(checked.path, {"--sort", "--strict", "--check"});
  EXPECT_EQ(check.exitStatus, 2);
  EXPECT_EQ(check.out, "./charts/b/experiments.yaml\n");
  // A check's record opens with the file, which then leaves the message.
  EXPECT_EQ(MaskStamps(check.err),
            "@ ./charts/a/2/experiment.yaml: duplicate CR name, err: name \"pod-kill\" is already taken by "
            "./charts/a/1/experiment.yaml\ncombine-all-crs: 1 combined file is not up to date; rebuild it with: "
            "combine-all-crs --sort --strict\n"
            "combine-all-crs: the check found 2 errors and 0 warnings\n");
  EXPECT_EQ(StateWithTimesOf(checked.path), before);
}

// --- The rebuild in sorted order ----------------------------------------------------

// A repository written with --sort, below `root`, whose categories the file system lists
// in another order: "c", where the listing's first holder of the name "twin" is not the
// sorted order's, and "d". Which names list so depends on the file system (ext4 lists
// by a hash of the name), so names are tried until they do; gives false when none did.
bool BuildSortedRepository(const fs::path& root) {
  const std::string twin = Manifest("twin");
  const std::string twinAgain = Manifest("twin", "  note: again\n");
  const std::string last = Manifest("last");
  const auto later = [&](const std::string& category, const std::string& first, const std::string& second) {
    const std::vector<std::string> listed = Listed(root, category);
    return std::ranges::find(listed, category + "/" + second) < std::ranges::find(listed, category + "/" + first);
  };
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::remove_all(root / "charts");
    const std::string a = "a" + std::to_string(attempt);
    const std::string b = "b" + std::to_string(attempt);
    Build(root, {
                    File("charts/c/" + a + "/experiment.yaml", twin),
                    File("charts/c/" + b + "/experiment.yaml", twinAgain),
                    File("charts/c/z/experiment.yaml", last),
                    File("charts/c/experiments.yaml", CombinedFileOf({twin, last})),
                    File("charts/d/" + a + "/experiment.yaml", Manifest("first")),
                    File("charts/d/" + b + "/experiment.yaml", Manifest("second")),
                    File("charts/d/experiments.yaml", CombinedFileOf({Manifest("first"), Manifest("second")})),
                });
    if (later("./charts/c", a, b) && later("./charts/d", a, b)) return true;
  }
  return false;
}

// A check without --sort of a repository written with --sort finds every file stale:
// when each would be up to date in sorted order, its last line gives the rebuild with
// --sort, and says why; otherwise, or with --sort, the rebuild as ever.
TEST(Problems, ACheckWithoutSortTellsWhenTheFilesAreInSortedOrder) {
  TempDir top;
  const fs::path repo = top.path / "repo";
  if (!BuildSortedRepository(repo)) GTEST_SKIP() << "the file system lists every directory in sorted order";
  ASSERT_EQ(RunToolWith(repo, {"--check", "--sort"}).exitStatus, 0);
  const std::string both = "combine-all-crs: 2 combined files are not up to date; rebuild them with: ";
  const std::string warned = "combine-all-crs: the check found 2 errors and 1 warning";
  const struct {
    std::vector<std::string> arguments;
    std::string err;  // its last lines
    // clang-format off
  } rows[] = {
      {{"--check"}, both + "combine-all-crs --sort (they are in sorted order)\n" + warned +
                        " (--format=gnu shows the warnings)\n"},
      {{"--diff"}, both + "combine-all-crs --sort (they are in sorted order)\n" + warned +
                       " (--format=gnu shows the warnings)\n"},
      {{"--check", "--format=json"}, both + "combine-all-crs --sort (they are in sorted order)\n"},
      {{"-C", "repo", "--check", "--format=gnu"},
       both + "combine-all-crs -C repo --sort (they are in sorted order)\n" + warned + "\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.back());
    const RunResult check = RunToolWith(row.arguments.front() == "-C" ? top.path : repo, row.arguments);
    EXPECT_EQ(check.exitStatus, 1);
    EXPECT_TRUE(check.err.ends_with(row.err)) << check.err;
  }
  // The stale problems themselves still name the plain rebuild, as each file's own.
  const std::string gnu = RunToolWith(repo, {"--check", "--format=gnu"}).out;
  EXPECT_NE(gnu.find(": error: combined file is not up to date; rebuild it with: combine-all-crs\n"), std::string::npos)
      << gnu;
  EXPECT_EQ(gnu.find("(it is in sorted order)"), std::string::npos) << gnu;

  // One file: --strict is repeated.
  fs::remove_all(repo / "charts/c");
  const RunResult strict = RunToolWith(repo, {"--check", "--strict"});
  EXPECT_EQ(strict.err,
            "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs --sort --strict (it "
            "is in sorted order)\n"
            "combine-all-crs: the check found 1 error and 0 warnings\n");
  // A file in neither order: the plain rebuild, which the other file's order does not change.
  TempDir mixed;
  ASSERT_TRUE(BuildSortedRepository(mixed.path));
  WriteFile(mixed.path / "charts/d/experiments.yaml", "stale\n");
  EXPECT_TRUE(RunToolWith(mixed.path, {"--check", "--format=gnu"}).err.starts_with(both + "combine-all-crs\n"));
  // --sort finds the file that differs, as ever.
  EXPECT_EQ(RunToolWith(mixed.path, {"--check", "--sort", "--format=gnu"}).err,
            "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs --sort\n"
            "combine-all-crs: the check found 1 error and 1 warning\n");
}

// --- --diff ------------------------------------------------------------------------

// Runs `program` with `arguments` in `directory` and expects success.
void Succeeds(const std::string& program, const std::vector<std::string>& arguments, const fs::path& directory) {
  const RunResult result = RunWrapped({}, program, arguments, directory);
  EXPECT_EQ(result.exitStatus, 0) << program << ": " << result.out << result.err;
}

// Applies `diff` with patch -p1 and with git apply, each in a fresh directory holding
// `tree` at `below`, and hands `check` where the tree lies once applied.
void AppliedBothWays(const std::vector<Node>& tree, const std::string& diff, const fs::path& below,
                     const std::function<void(const fs::path&)>& check) {
  TempDir patchFile;
  WriteFile(patchFile.path / "diff", diff);
  for (const std::vector<std::string>& apply : {std::vector<std::string>{Which("patch"), "-p1", "-s", "-i"},
                                                std::vector<std::string>{Which("git"), "apply", "-p1"}}) {
    SCOPED_TRACE(apply.front());
    TempDir applied;
    Build(applied.path / below, tree);
    std::vector<std::string> arguments(apply.begin() + 1, apply.end());
    arguments.push_back((patchFile.path / "diff").string());
    Succeeds(apply.front(), arguments, applied.path);
    check(applied.path / below);
  }
}

TEST(Diff, PatchTurnsEachStaleFileIntoWhatARunWrites) {
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back(Manifest("m" + std::to_string(i)));
  std::vector<std::string> changed = many;
  changed[2] = Manifest("m2", "  note: old\n");
  changed.erase(changed.begin() + 7);
  // clang-format off
  std::vector<Node> tree = {
      File("charts/edited/experiments.yaml", CombinedFileOf(changed)),
      File("charts/no-line-feed/experiments.yaml", "no line feed at the end"),
      File("charts/empty/experiments.yaml", ""),
      File("charts/empty/e/experiment.yaml", Manifest("e")),
      File("charts/fine/experiments.yaml", CombinedFileOf({Manifest("fine")})),
      File("charts/fine/e/experiment.yaml", Manifest("fine")),
      // The manifest's last line has no line feed: the separator gives it one.
      File("charts/no-line-feed/e/experiment.yaml", "kind: PodFault\nmetadata:\n  name: nolf"),
  };
  // clang-format on
  for (std::size_t i = 0; i < many.size(); ++i) {
    tree.push_back(File("charts/edited/" + std::string(1, static_cast<char>('a' + i)) + "/experiment.yaml", many[i]));
  }
  TempDir top;
  Build(top.path / "repo", tree);
  BackdateFiles(top.path / "repo");
  const TreeState before = StateWithTimesOf(top.path / "repo");
  const RunResult diff = RunToolWith(top.path, {"-C", "repo", "--diff", "--sort"});
  EXPECT_EQ(diff.exitStatus, 1);
  EXPECT_EQ(diff.err,
            "combine-all-crs: 3 combined files are not up to date; rebuild them with: combine-all-crs "
            "-C repo --sort\ncombine-all-crs: the check found 3 errors and 0 warnings\n");
  EXPECT_EQ(StateWithTimesOf(top.path / "repo"), before);
  EXPECT_NE(diff.out.find("--- a/repo/charts/edited/experiments.yaml\n+++ b/repo/charts/edited/experiments.yaml\n"),
            std::string::npos);
  EXPECT_NE(diff.out.find("-no line feed at the end\n\\ No newline at end of file\n"), std::string::npos);
  EXPECT_EQ(diff.out.find("charts/fine"), std::string::npos);

  TempDir ran;
  Build(ran.path, tree);
  ASSERT_EQ(RunToolWith(ran.path, {"--sort", "--quiet"}).exitStatus, 0);
  AppliedBothWays(tree, diff.out, "repo", [&](const fs::path& applied) {
    for (const char* category : {"edited", "no-line-feed", "empty", "fine"}) {
      const std::string path = "charts/"s + category + "/experiments.yaml";
      EXPECT_EQ(ReadFile(applied / path), ReadFile(ran.path / path)) << path;
    }
  });
}

// --- -C prefixes ------------------------------------------------------------------

// The artifact URI of the first result of the SARIF log `sarif` resolved against `base`
// as RFC 3986 resolves a reference (Python's urljoin), dot segments removed by text: the
// path of the file a SARIF consumer opens.
std::string SarifFile(const std::string& sarif, const fs::path& base) {
  const Json log = Json::parse(sarif, nullptr, false);
  const Json& artifact = log["runs"][0]["results"][0]["locations"][0]["physicalLocation"]["artifactLocation"];
  const std::string uri = artifact.value("uri", "");
  const RunResult resolved = RunProgram(
      Which("python3"),
      {"-c",
       "import sys, urllib.parse as u; print(u.unquote(u.urlsplit(u.urljoin(sys.argv[1], sys.argv[2])).path), end='')",
       artifact.contains("uriBaseId") ? "file://" + base.string() + "/" : "", uri},
      base);
  EXPECT_EQ(resolved.exitStatus, 0) << resolved.err;
  return resolved.out;
}

// The -C directories make one way, component by component: "." and empty components
// are dropped, a leading "/" kept, ".." never folded; "-C ." is the start directory. The
// gnu lines, the stale list, the SARIF URI and the diff's headers all name the file by
// it, and git apply takes the diff in the start directory.
TEST(Problems, DirectoryPrefixIsMadeOfItsComponents) {
  TempDir top;
  const std::vector<Node> tree = {File("charts/c/experiments.yaml", "stale\n"),
                                  File("charts/c/e/experiment.yaml", Manifest("e"))};
  Build(top.path / "repo", tree);
  const std::string absolute = "/" + top.path.string() + "//./repo/";
  const struct {
    std::vector<std::string> arguments;
    fs::path start;
    std::string prefix;  // of every path, "" for none
    bool applies;        // git apply takes a path of this form
    // clang-format off
  } rows[] = {
      {{"-C", ".//repo"}, top.path, "repo/", true},
      {{"-C", "./repo/./"}, top.path, "repo/", true},
      {{"-C", ".", "-C", "repo//", "-C", "."}, top.path, "repo/", true},
      {{"-C", "."}, top.path / "repo", "", true},
      {{"-C", "repo/../repo"}, top.path, "repo/../repo/", false},
      {{"-C", absolute}, top.path / "repo", top.path.string() + "/repo/", false},
  };
  // clang-format on
  TempDir ran;
  Build(ran.path, tree);
  ASSERT_EQ(RunToolWith(ran.path, {"--quiet"}).exitStatus, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.back() + " from " + row.start.string());
    const std::string file = row.prefix + "charts/c/experiments.yaml";
    const auto check = [&](std::vector<std::string> more) {
      std::vector<std::string> arguments = row.arguments;
      arguments.insert(arguments.end(), more.begin(), more.end());
      const RunResult result = RunToolWith(row.start, arguments);
      EXPECT_EQ(result.exitStatus, 1) << result.err;
      return result.out;
    };
    EXPECT_EQ(check({"--check"}), (row.prefix.empty() ? "./" : "") + file + "\n");
    EXPECT_TRUE(check({"--check", "--format=gnu"}).starts_with(file + ":1:1: error: "));
    const fs::path opened = SarifFile(check({"--check", "--format=sarif"}), row.start);
    EXPECT_TRUE(fs::equivalent(opened, top.path / "repo/charts/c/experiments.yaml")) << opened;
    const std::string diff = check({"--diff"});
    EXPECT_TRUE(diff.starts_with("--- a/" + file + "\n+++ b/" + file + "\n")) << diff;
    if (!row.applies) continue;
    TempDir patchFile;
    WriteFile(patchFile.path / "diff", diff);
    TempDir applied;
    Build(applied.path / (top.path / "repo").lexically_relative(row.start), tree);
    Succeeds(Which("git"), {"apply", (patchFile.path / "diff").string()}, applied.path);
    EXPECT_EQ(ReadFile(applied.path / (top.path / "repo").lexically_relative(row.start) / "charts/c/experiments.yaml"),
              ReadFile(ran.path / "charts/c/experiments.yaml"));
  }
}

// A ".." that leaves a link climbs from where the link led: every output then names the
// files by the physical way from the start directory, so that a SARIF consumer, which
// removes "LINK/.." as text, opens the file the run read, not another repository's at
// the start directory.
TEST(Problems, DotDotAfterALinkNamesThePhysicalWay) {
  TempDir top;
  const std::string manifest = Manifest("e");
  const std::vector<Node> charts = {File("charts/c/experiments.yaml", "stale\n"),
                                    File("charts/c/e/experiment.yaml", manifest)};
  // Another repository at the start directory, where folding "link/.." as text leads.
  Build(top.path / "start",
        {File("charts/c/experiments.yaml", CombinedFileOf({manifest})), File("charts/c/e/experiment.yaml", manifest),
         Dir("repo/sub/x"), Link("link", "repo/sub"), Link("away", "../elsewhere/sub")});
  Build(top.path / "start/repo", charts);
  Build(top.path / "elsewhere", charts);
  Build(top.path / "elsewhere", {Dir("sub")});
  const fs::path start = top.path / "start";
  const struct {
    std::vector<std::string> arguments;
    std::string prefix;
    fs::path file;  // the combined file the run reads
    // clang-format off
  } rows[] = {
      {{"-C", "link", "-C", ".."}, "repo/", start / "repo/charts/c/experiments.yaml"},
      {{"-C", "link/.."}, "repo/", start / "repo/charts/c/experiments.yaml"},
      {{"-C", "link/x", "-C", "../.."}, "repo/", start / "repo/charts/c/experiments.yaml"},
      {{"-C", "away", "-C", ".."}, "../elsewhere/", top.path / "elsewhere/charts/c/experiments.yaml"},
      // Without a link the way stays as written.
      {{"-C", "repo/sub/.."}, "repo/sub/../", start / "repo/charts/c/experiments.yaml"},
  };
  // clang-format on
  for (const auto& row : rows) {
    std::string label;
    for (const std::string& argument : row.arguments) label += argument + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> arguments = row.arguments;
    arguments.insert(arguments.end(), {"--check", "--format=gnu"});
    const RunResult gnu = RunToolWith(start, arguments);
    EXPECT_EQ(gnu.exitStatus, 1);
    EXPECT_TRUE(gnu.out.starts_with(row.prefix + "charts/c/experiments.yaml:1:1: error: ")) << gnu.out;
    arguments.back() = "--format=sarif";
    const fs::path opened = SarifFile(RunToolWith(start, arguments).out, start);
    EXPECT_TRUE(fs::equivalent(opened, row.file)) << opened;
    arguments.pop_back();
    arguments.pop_back();
    const RunResult run = RunToolWith(start, arguments);
    EXPECT_EQ(MaskStamps(run.err), Printed(row.prefix + "charts/c", CombinedFileOf({manifest})));
    EXPECT_EQ(ReadFile(row.file), CombinedFileOf({manifest}));
    WriteFile(row.file, "stale\n");
  }
}

// With -C repo the paths that the tool itself names in a message lead from the start
// directory too: a listed line and its directory, the count of lines that name nothing,
// the combined file that a manifest is, the ./charts that a link leads outside of, and
// the record of a line that standard output refused.
TEST(Problems, PathsInMessagesLeadFromTheStartDirectory) {
  TempDir tools;
  fs::permissions(tools.path, static_cast<fs::perms>(0755));
  // A line of no name there, as "find" lists when ./charts is swapped for a link.
  WriteProgramAhead(tools.path, "find", "[ \"$1\" = ./charts ] && echo ./charts/planted\n");
  TempDir top;
  Build(top.path / "repo", {File("charts/c/experiments.yaml", "stale\n"), File("outside.yaml", Manifest("out")),
                            Link("charts/c/cm/experiment.yaml", "../experiments.yaml"),
                            Link("charts/c/out/experiment.yaml", "../../../outside.yaml"), Dir("charts/g\nx")});
  const std::vector<std::string> path = {"PATH=" + tools.path.string() + ":/usr/bin:/bin"};
  const std::string pieces = " and is not combined: a directory name that holds a line feed lists in pieces\n";
  const std::string lead = "unable to extract the CR name, err: ";
  const std::string combined = "is the combined file repo/charts/c/experiments.yaml, which a run writes as it reads it";
  const std::string outside = "open repo/charts/c/out/experiment.yaml: leads outside repo/charts";
  const RunResult gnu = RunToolWith(top.path, {"-C", "repo", "--check", "--sort", "--format=gnu"}, OneCpu(), path);
  EXPECT_EQ(gnu.exitStatus, 2);
  EXPECT_EQ(gnu.out, "repo/charts:1:1: warning: listed line \"repo/charts/g\" names no directory of repo/charts" +
                         pieces + "repo/charts:1:1: warning: listed line \"x\" names no directory of repo/charts" +
                         pieces +
                         "repo/charts:1:1: warning: 1 listed line names nothing in repo/charts and is not combined\n" +
                         "repo/charts/c/cm/experiment.yaml:1:1: error: " + lead + combined + "\n" +
                         "repo/charts/c/out/experiment.yaml:1:1: error: " + lead + outside + "\n");
  const RunResult text = RunToolWith(top.path, {"-C", "repo", "--check", "--sort"}, OneCpu(), path);
  EXPECT_EQ(text.exitStatus, 2);
  EXPECT_EQ(MaskStamps(text.err),
            "@ repo/charts/c/cm/experiment.yaml: " + lead + combined + "\n" +
                "@ repo/charts/c/out/experiment.yaml: " + lead + outside + "\n" +
                "combine-all-crs: the check found 2 errors and 3 warnings (--format=gnu shows the warnings)\n");
  // Standard output takes nothing: the first line's record says so.
  Wrapper full = OneCpu();
  full.insert(full.end(), {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
  const RunResult lost = RunToolWith(top.path, {"-C", "repo", "--check", "--sort", "--format=gnu"}, full, path);
  EXPECT_EQ(lost.exitStatus, 2);
  EXPECT_EQ(MaskStamps(lost.err),
            "@ unable to print repo/charts warning, err: write standard output: no space left on device\n");
}

// A listed line as a report without -C shows it: a path without its leading "./".
std::string ReportPath(const std::string& line) { return line.starts_with("./") ? line.substr(2) : line; }

// A name holding a line feed lists in pieces: a piece becomes a category or an
// experiment only when it names a directory of its own, and each directory counts once
// per listing, so that no run, check or diff takes one twice or one that is not there.
// The one-line formats warn of each line left out.
TEST(Listing, PiecesOfANameWithALineFeedNeverBecomeCategories) {
  const std::string manifest = Manifest("e");
  // A name cannot hold a "/": its pieces after a line feed are never entries of the
  // parent, but its head is "PARENT/HEAD", which may name a directory or not.
  // clang-format off
  const std::vector<Node> tree = {
      File("charts/ghost\nx/experiments.yaml", "stale\n"),
      File("charts/net/experiments.yaml", "stale\n"),
      File("charts/net/e/experiment.yaml", manifest),
      Dir("charts/net\nagain"),
      Dir("charts/net/e\nagain"),
      Dir("charts/net/ghost\nx"),
      Link("charts/lnk", "net"),  // a link to a directory, which "find" never lists
      Dir("charts/lnk\ny"),
  };
  // clang-format on
  const std::string combined = CombinedFileOf({manifest});
  const std::string pieces = ": a directory name that holds a line feed lists in pieces";
  // A report shows the paths among its words as its own, a name's later lines as they are.
  const auto missing = [&](const std::string& parent, const std::string& line) {
    return std::pair(parent.substr(2), "listed line \"" + ReportPath(line) + "\" names no directory of " +
                                           parent.substr(2) + " and is not combined" + pieces);
  };
  const auto again = [&](const std::string& parent, const std::string& line) {
    return std::pair(parent.substr(2), "listed line \"" + ReportPath(line) +
                                           "\" names a directory listed before and is not combined again" + pieces);
  };
  // The warnings in sorted order, each with its file.
  const std::vector<std::pair<std::string, std::string>> warnings = {
      missing("./charts", "./charts/ghost"),
      missing("./charts", "./charts/lnk"),
      again("./charts", "./charts/net"),
      missing("./charts", "again"),
      missing("./charts", "x"),
      missing("./charts", "y"),
      again("./charts/net", "./charts/net/e"),
      missing("./charts/net", "./charts/net/ghost"),
      missing("./charts/net", "again"),
      missing("./charts/net", "x"),
  };
  const std::string staleMessage = "combined file is not up to date; rebuild it with: combine-all-crs --sort --strict";
  std::string gnu;
  std::string github;
  for (const auto& [file, message] : warnings) {
    gnu += file + ":1:1: warning: " + message + "\n";
    github += "::warning file=" + file + ",line=1,col=1,title=combine-all-crs::" + message + "\n";
  }
  const std::string rebuild =
      "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs --sort --strict\n";
  const std::string count =
      "combine-all-crs: the check found 1 error and " + std::to_string(warnings.size()) + " warnings";
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string out;
    std::string err;  // masked
    // clang-format off
  } rows[] = {
      {{"--sort", "--strict"}, 0, "", Printed("./charts/net", combined)},
      {{"--strict"}, 0, "", Printed("./charts/net", combined)},
      {{"--sort", "--strict", "--format=gnu"}, 0, gnu, ""},
      {{"--check", "--sort", "--strict"}, 1, "./charts/net/experiments.yaml\n",
       rebuild + count + " (--format=gnu shows the warnings)\n"},
      {{"--check", "--sort", "--strict", "--format=gnu"}, 1,
       gnu + "charts/net/experiments.yaml:1:1: error: " + staleMessage + "\n", rebuild + count + "\n"},
      // GitHub's errors come before its warnings.
      {{"--check", "--sort", "--strict", "--format=github"}, 1,
       "::error file=charts/net/experiments.yaml,line=1,col=1,title=combine-all-crs::" + staleMessage + "\n" + github,
       rebuild},
  };
  // clang-format on
  for (const auto& row : rows) {
    std::string label;
    for (const std::string& argument : row.arguments) label += argument + " ";
    SCOPED_TRACE(label);
    TempDir top;
    Build(top.path, tree);
    const RunResult run = RunToolWith(top.path, row.arguments);
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(MaskStamps(run.err), row.err);
    EXPECT_EQ(ReadFile(top.path / "charts/net/experiments.yaml"), row.exitStatus == 0 ? combined : "stale\n");
    EXPECT_EQ(ReadFile(top.path / "charts/ghost\nx/experiments.yaml"), "stale\n");
    EXPECT_FALSE(fs::exists(top.path / "charts/ghost"));
  }

  // The diff patches the one stale file once: patch and git apply both take it and leave
  // what a run writes.
  TempDir top;
  Build(top.path, tree);
  const RunResult diff = RunToolWith(top.path, {"--diff", "--sort", "--strict"});
  EXPECT_EQ(diff.exitStatus, 1);
  EXPECT_EQ(diff.err, rebuild + count + " (--format=gnu shows the warnings)\n");
  AppliedBothWays(tree, diff.out, "", [&](const fs::path& applied) {
    EXPECT_EQ(ReadFile(applied / "charts/net/experiments.yaml"), combined);
    EXPECT_EQ(ReadFile(applied / "charts/ghost\nx/experiments.yaml"), "stale\n");
    EXPECT_FALSE(fs::exists(applied / "charts/ghost"));
  });
}

// A line not taken is quoted only when it is a piece of a name holding a line feed in
// the directory listed, read through the directory the run holds: "PARENT/" and the
// name's first line, or one of its later lines, as they are. Any other line, such as one
// a "find" ahead on PATH adds (as "find" lists another directory when ./charts is swapped
// for a link to it), is only counted, on one CPU and on all.
TEST(Listing, OnlyPiecesOfANameWithALineFeedAreQuoted) {
  const std::string manifest = Manifest("e");
  // clang-format off
  const std::vector<Node> tree = {
      File("charts/net/experiments.yaml", CombinedFileOf({manifest})),
      File("charts/net/e/experiment.yaml", manifest),
      Dir("charts/tail\n"),             // "./charts/tail" and an empty line
      Dir("charts/\nhead"),             // "./charts/" and "head"
      Dir("charts/a\nb\nc"),            // three pieces
      Dir("charts/net\nx"),             // a head that names a directory taken before
      Dir("charts/net/e\nx"),
  };
  // clang-format on
  TempDir tools;
  fs::permissions(tools.path, static_cast<fs::perms>(0755));
  // Lines of no name: a path-shaped "b", which is only a later piece, and, in the
  // category, "head", a piece of a name in ./charts but not in ./charts/net.
  WriteFile(tools.path / "find", "#!/bin/sh\n" + Which("find") +
                                     " \"$@\" || exit\n"
                                     "if [ \"$1\" = ./charts ]; then printf '%s\\n' ./charts/planted ./charts/b; "
                                     "else echo head; fi\n");
  fs::permissions(tools.path / "find", static_cast<fs::perms>(0755));
  const std::string pieces = ": a directory name that holds a line feed lists in pieces";
  const auto missing = [&](const std::string& parent, const std::string& line) {
    return parent.substr(2) + ":1:1: warning: listed line \"" + ReportPath(line) + "\" names no directory of " +
           parent.substr(2) + " and is not combined" + pieces + "\n";
  };
  const auto again = [&](const std::string& parent, const std::string& line) {
    return parent.substr(2) + ":1:1: warning: listed line \"" + ReportPath(line) +
           "\" names a directory listed before and is not combined again" + pieces + "\n";
  };
  const std::string gnu = missing("./charts", "") + missing("./charts", "./charts/") +
                          missing("./charts", "./charts/a") + again("./charts", "./charts/net") +
                          missing("./charts", "./charts/tail") + missing("./charts", "b") + missing("./charts", "c") +
                          missing("./charts", "head") + missing("./charts", "x") +
                          "charts:1:1: warning: 2 listed lines name nothing in charts and are not combined\n" +
                          again("./charts/net", "./charts/net/e") + missing("./charts/net", "x") +
                          "charts/net:1:1: warning: 1 listed line names nothing in charts/net and is not combined\n";
  for (const Wrapper& cpus : {Wrapper{}, OneCpu()}) {
    SCOPED_TRACE(cpus.empty() ? "all CPUs" : "one CPU");
    TempDir top;
    Build(top.path, tree);
    const RunResult run = RunToolWith(top.path, {"--check", "--sort", "--format=gnu"}, cpus,
                                      {"PATH=" + tools.path.string() + ":/usr/bin:/bin"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, gnu);
    EXPECT_EQ(run.err, "combine-all-crs: the check found 0 errors and 13 warnings\n");
  }
}

TEST(Diff, IsRefusedBesideAOneLineFormat) {
  TempDir top;
  for (const char* format : {"gnu", "github", "gitlab", "sarif", "json"}) {
    const RunResult run = RunToolWith(top.path, {"--diff", "--format="s + format});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "combine-all-crs: option '--diff' writes a diff, which --format="s + format +
                           " cannot share\nTry 'combine-all-crs --help' for more information.\n");
  }
  const RunResult format = RunToolWith(top.path, {"--format=xml"});
  EXPECT_EQ(format.exitStatus, 2);
  EXPECT_EQ(format.err,
            "combine-all-crs: unknown format 'xml' (text, gnu, github, gitlab, sarif or json)\nTry "
            "'combine-all-crs --help' for more information.\n");
}

// The diff's exact form on small texts, and on random ones that patch must turn into
// the second text.
TEST(Diff, HunksContextsAndMissingLineFeeds) {
  const struct {
    std::string before;
    std::string after;
    std::string hunks;  // what follows the two header lines
    // clang-format off
  } rows[] = {
      {"a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nD\ne\nf\ng\nh\n", "@@ -1,7 +1,7 @@\n a\n b\n c\n-d\n+D\n e\n f\n g\n"},
      {"", "x\n", "@@ -0,0 +1 @@\n+x\n"},
      {"x\n", "", "@@ -1 +0,0 @@\n-x\n"},
      {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"a\nb\n", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
      // Changes seven lines apart make two hunks, six apart one.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "x\n2\n3\n4\n5\n6\n7\n8\ny\n",
       "@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -6,4 +6,4 @@\n 6\n 7\n 8\n-9\n+y\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "x\n2\n3\n4\n5\n6\n7\ny\n",
       "@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before + "|" + row.after);
    EXPECT_EQ(UnifiedDiff("f", row.before, row.after), "--- a/f\n+++ b/f\n" + row.hunks);
  }
  EXPECT_EQ(UnifiedDiff("f", "same\n", "same\n"), "");

  std::mt19937 random(17);
  const auto text = [&] {
    std::string made;
    const int lines = static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) made += std::string(1, static_cast<char>('a' + random() % 4)) + "\n";
    if (random() % 4 == 0) made += "end";
    return made;
  };
  TempDir work;
  for (int round = 0; round < 40; ++round) {
    const std::string before = text();
    const std::string after = text();
    WriteFile(work.path / "f", before);
    WriteFile(work.path / "diff", UnifiedDiff("f", before, after));
    if (before != after) Succeeds(Which("patch"), {"-p1", "-s", "-i", (work.path / "diff").string()}, work.path);
    ASSERT_EQ(ReadFile(work.path / "f"), after) << round;
  }
}

// --- Names in lines meant for a program ----------------------------------------------

// A category name that would end a path early, split its line or be cut at a blank is
// quoted, as git quotes it, in the check's list, the gnu line and the diff's headers;
// github keeps its own escapes. Both patch and git apply then patch that category's
// combined file, and nothing else, into what a run writes.
TEST(Problems, NamesAreQuotedWhereALineWouldEndOrSplitAtThem) {
  const struct {
    std::string name;
    std::string text;    // the check's line, without its line feed
    std::string gnu;     // the gnu line's path
    std::string github;  // the github line's file
    std::string diff;    // the diff's first header name; the second has "b/"
    // clang-format off
  } rows[] = {
      {"sp x", "./charts/sp x/experiments.yaml", "charts/sp x/experiments.yaml", "charts/sp x/experiments.yaml",
       R"("a/charts/sp x/experiments.yaml")"},
      {"tb ", "./charts/tb /experiments.yaml", "charts/tb /experiments.yaml", "charts/tb /experiments.yaml",
       R"("a/charts/tb /experiments.yaml")"},
      {"tab\tx", R"("./charts/tab\tx/experiments.yaml")", R"("charts/tab\tx/experiments.yaml")",
       "charts/tab\tx/experiments.yaml", R"("a/charts/tab\tx/experiments.yaml")"},
      {"cr\rx", R"("./charts/cr\rx/experiments.yaml")", R"("charts/cr\rx/experiments.yaml")",
       "charts/cr%0Dx/experiments.yaml", R"("a/charts/cr\rx/experiments.yaml")"},
      {"q\"x", R"("./charts/q\"x/experiments.yaml")", R"("charts/q\"x/experiments.yaml")",
       "charts/q\"x/experiments.yaml", R"("a/charts/q\"x/experiments.yaml")"},
      {"b\\x", R"("./charts/b\\x/experiments.yaml")", R"("charts/b\\x/experiments.yaml")",
       "charts/b\\x/experiments.yaml", R"("a/charts/b\\x/experiments.yaml")"},
      // A byte from 0x80 on stays as it is, quoted or not.
      {"\xff", "./charts/\xff/experiments.yaml", "charts/\xff/experiments.yaml", "charts/\xff/experiments.yaml",
       "a/charts/\xff/experiments.yaml"},
      {"e\x1b\x7f\xff", R"("./charts/e\033\177)" "\xff" R"(/experiments.yaml")",
       R"("charts/e\033\177)" "\xff" R"(/experiments.yaml")", "charts/e\x1b\x7f\xff/experiments.yaml",
       R"("a/charts/e\033\177)" "\xff" R"(/experiments.yaml")"},
  };
  // clang-format on
  const std::string message = "combined file is not up to date; rebuild it with: combine-all-crs\n";
  const std::string closing = "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs\n";
  const std::string counted = closing + "combine-all-crs: the check found 1 error and 0 warnings\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::vector<Node> tree = {File("charts/" + row.name + "/experiments.yaml", "stale\n"),
                                    File("charts/" + row.name + "/e/experiment.yaml", Manifest("e"))};
    TempDir checked;
    Build(checked.path, tree);
    const struct {
      std::string format;
      std::string out;
      std::string err;
    } lines[] = {
        {"text", row.text + "\n", counted},
        {"gnu", row.gnu + ":1:1: error: " + message, counted},
        {"github", "::error file=" + row.github + ",line=1,col=1,title=combine-all-crs::" + message, closing},
    };
    for (const auto& line : lines) {
      SCOPED_TRACE(line.format);
      const RunResult check = RunToolWith(checked.path, {"--check", "--format=" + line.format});
      EXPECT_EQ(check.exitStatus, 1);
      EXPECT_EQ(check.out, line.out);
      EXPECT_EQ(check.err, line.err);
    }

    const RunResult diff = RunToolWith(checked.path, {"--diff"});
    EXPECT_EQ(diff.exitStatus, 1);
    std::string headers = "--- " + row.diff + "\n+++ " + row.diff + "\n";
    headers.replace(headers.rfind("a/charts/"), 2, "b/");
    EXPECT_TRUE(diff.out.starts_with(headers)) << diff.out;
    EXPECT_EQ(diff.err, counted);
    TempDir ran;
    Build(ran.path, tree);
    ASSERT_EQ(RunToolWith(ran.path, {"--quiet"}).exitStatus, 0);
    AppliedBothWays(tree, diff.out, "",
                    [&](const fs::path& applied) { EXPECT_EQ(ContentsOf(applied), ContentsOf(ran.path)); });
  }
}

// An experiment named to end its line and forge a workflow command, a manifest whose
// echo holds a tab and a carriage return, and a name of escape, delete and vertical tab
// bytes: each problem stays one line, in every format.
TEST(Problems, NoNameOrManifestForgesALineOfItsOwn) {
  const std::string forged = "x\r::error file=README.md,line=1::FORGED";
  const std::string json = "{\"metadata\": {\"name\": \"f\"},\t\"note\": 1}\r\n";
  const std::string named = Manifest(R"("d\e\x7f\v")");
  TempDir top;
  Build(top.path, {
                      File("charts/c/experiments.yaml", "stale\n"),
                      File("charts/c/" + forged + "/experiment.yaml", json),
                      File("charts/d/experiments.yaml", CombinedFileOf({named})),
                      File("charts/d/1/experiment.yaml", named),
                      File("charts/d/2/experiment.yaml", named),
                  });
  const std::string missing = "unable to extract the CR name, err: Object 'Kind' is missing in '";
  const std::string taken = " is already taken by charts/d/1/experiment.yaml:4; this manifest is skipped\n";
  const std::string count = "combine-all-crs: the check found 1 error and 1 warning";
  const struct {
    std::string format;
    std::string out;
    std::string err;  // stamps masked
    // clang-format off
  } rows[] = {
      // The log echoes the manifest as it is, as it always has; a check's record opens with its file.
      {"text", "", "@ ./charts/c/x\r::error file=README.md,line=1::FORGED/experiment.yaml:1:1: " + missing + json + "'\n" +
                   count + " (--format=gnu shows the warnings)\n"},
      {"gnu",
       R"("charts/c/x\r::error file=README.md,line=1::FORGED/experiment.yaml":1:1: error: )" + missing +
           R"({\042metadata\042: {\042name\042: \042f\042},\t\042note\042: 1}\r\n')" "\n"
           R"(charts/d/2/experiment.yaml:4:9: warning: name "d\033\177\v")" + taken,
       count + "\n"},
      {"github",
       "::error file=charts/c/x%0D%3A%3Aerror file=README.md%2Cline=1%3A%3AFORGED/experiment.yaml,"
       "line=1,col=1,title=combine-all-crs::" + missing + "{\"metadata\": {\"name\": \"f\"},\t\"note\": 1}%0D%0A'\n"
       "::warning file=charts/d/2/experiment.yaml,line=4,col=9,title=combine-all-crs::name \"d\x1b\x7f\v\"" + taken,
       ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const RunResult check = RunToolWith(top.path, {"--check", "--sort", "--format=" + row.format});
    EXPECT_EQ(check.exitStatus, 2);
    EXPECT_EQ(check.out, row.out);
    EXPECT_EQ(MaskStamps(check.err), row.err);
  }
}

// A quote inside a quoted name, listed line, value or echoed manifest would end the quoted
// part for an editor, which would read what follows as another file and line: gnu writes
// it as "\042" (a value's escaped backslash stays whole, so that the quote after it still
// ends the value), every other format as it is.
TEST(Problems, QuotesInsideQuotedTextsAreOctalInGnu) {
  TempDir top;
  Build(top.path, {
                      File("charts/q/experiments.yaml", CombinedFileOf({Manifest(R"('x" 7: y')")})),
                      File("charts/q/a/experiment.yaml", Manifest(R"('x" 7: y')")),
                      File("charts/q/b/experiment.yaml", Manifest(R"('x" 7: y')")),
                      File("charts/r/experiments.yaml", "stale\n"),
                      File("charts/r/c/experiment.yaml", Manifest(R"(!!int "x\" 7: y\\")")),
                      File("charts/r/d/experiment.yaml", "{\"metadata\": {\"name\": \"a\\\" 7: b\"}}\n"),
                      Dir("charts/s\" 7: t\nu"),
                  });
  const std::string lead = "unable to extract the CR name, err: ";
  const std::string pieces = ": a directory name that holds a line feed lists in pieces";
  // clang-format off
  const std::string gnu =
      R"(charts:1:1: warning: listed line "charts/s\042 7: t" names no directory of charts and is not combined)" +
          pieces + "\n" +
      "charts:1:1: warning: listed line \"u\" names no directory of charts and is not combined" + pieces + "\n" +
      R"(charts/q/b/experiment.yaml:4:9: warning: name "x\042 7: y" is already taken by charts/q/a/experiment.yaml:4; )"
      "this manifest is skipped\n" +
      R"(charts/r/c/experiment.yaml:4:9: error: )" + lead + R"(cannot decode "x\042 7: y\\" as !!int)" "\n" +
      R"(charts/r/d/experiment.yaml:1:1: error: )" + lead +
          R"(Object 'Kind' is missing in '{\042metadata\042: {\042name\042: \042a\\042 7: b\042}}\n')" "\n";
  // clang-format on
  const RunResult check = RunToolWith(top.path, {"--check", "--sort", "--format=gnu"});
  EXPECT_EQ(check.exitStatus, 2);
  EXPECT_EQ(check.out, gnu);
  // --strict makes the duplicate an error, its name quoted alike.
  const RunResult strict = RunToolWith(top.path, {"--check", "--sort", "--strict", "--format=gnu"});
  EXPECT_NE(strict.out.find(R"(charts/q/b/experiment.yaml:4:9: error: duplicate CR name, err: name "x\042 7: y" is )"
                            "already taken by charts/q/a/experiment.yaml:4\n"),
            std::string::npos)
      << strict.out;
  // JSON keeps the quotes, as it escapes them itself.
  const RunResult json = RunToolWith(top.path, {"--check", "--sort", "--format=json"});
  EXPECT_NE(json.out.find(R"(name \"x\" 7: y\" is already taken)"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("042"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace crs::test
