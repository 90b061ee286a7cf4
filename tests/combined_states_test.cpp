// SPDX-License-Identifier: Apache-2.0
// What a combined file holds while its category is rebuilt, and after any ending of the
// run: the states that emptying it first and appending pass through. A manifest that is
// a combined file reads what those steps have left in it at that moment, and a run that
// is killed or loses its log leaves each file with its old bytes or a prefix of its new
// ones, never new bytes followed by old. End to end, on all CPUs and on one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kMissingKind = "@ unable to extract the CR name, err: Object 'Kind' is missing in 'null'\n";

// The wrappers a run goes through: all CPUs (workers read ahead from three on) and one.
std::vector<std::pair<std::string, Wrapper>> Cpus() { return {{"all CPUs", {}}, {"one CPU", OneCpu()}}; }

// The records of a run that rebuilt the categories `printed`, each with its file, in order.
std::string PrintedAll(const std::vector<std::pair<std::string, std::string>>& printed) {
  std::string log;
  for (const auto& [directory, combined] : printed) log += Printed(directory, combined);
  return log;
}

struct StateCase {
  std::string label;
  // Builds the tree below the root it is given, and says what a run gives: its status,
  // its records with stamps masked, and the combined files after it, by path.
  std::function<void(const fs::path&, int& status, std::string& log, std::map<std::string, std::string>& files)> build;
};

TEST(CombinedStates, ManifestThatIsACombinedFileReadsWhatEmptyingFirstLeaves) {
  const std::string old = Manifest("old");
  const std::string a1 = Manifest("a1");
  const std::string b1 = Manifest("b1");
  // clang-format off
  const std::vector<StateCase> cases = {
      {"its own combined file, listed first: it holds the separator alone",
       [&](const fs::path& root, int& status, std::string& log, std::map<std::string, std::string>& files) {
         Build(root, {File("charts/b/experiments.yaml", old), Link("charts/b/e0/experiment.yaml", "../experiments.yaml")});
         status = 1;
         log = kMissingKind;
         files["charts/b/experiments.yaml"] = std::string(kSep);
       }},
      {"its own combined file as a hard link, listed first",
       [&](const fs::path& root, int& status, std::string& log, std::map<std::string, std::string>& files) {
         Build(root, {File("charts/b/experiments.yaml", old), Dir("charts/b/e0")});
         fs::create_hard_link(root / "charts/b/experiments.yaml", root / "charts/b/e0/experiment.yaml");
         status = 1;
         log = kMissingKind;
         files["charts/b/experiments.yaml"] = std::string(kSep);
       }},
      {"its own combined file after an accepted manifest, whose name it then repeats",
       [&](const fs::path& root, int& status, std::string& log, std::map<std::string, std::string>& files) {
         Build(root, {File("charts/b/experiments.yaml", old + old), Dir("charts/b/e0"), Dir("charts/b/e1"),
                      Dir("charts/b/e2")});
         // The link takes the place listed last, after the accepted manifests.
         const std::vector<std::string> listed = Listed(root, "./charts/b");
         std::vector<std::string> accepted;
         for (std::size_t i = 0; i < listed.size(); ++i) {
           const fs::path manifest = root / listed[i] / "experiment.yaml";
           if (i + 1 == listed.size()) {
             fs::create_symlink("../experiments.yaml", manifest);
           } else {
             accepted.push_back(i == 0 ? b1 : Manifest("b" + std::to_string(i + 1)));
             WriteFile(manifest, accepted.back());
           }
         }
         status = 0;
         log = Printed("./charts/b", CombinedFileOf(accepted));
         files["charts/b/experiments.yaml"] = CombinedFileOf(accepted);
       }},
      {"a combined file that two categories share, read in either",
       [&](const fs::path& root, int& status, std::string& log, std::map<std::string, std::string>& files) {
         Build(root, {File("charts/a/experiments.yaml", old), File("charts/a/ea/experiment.yaml", a1),
                      Link("charts/b/experiments.yaml", "../a/experiments.yaml"),
                      Link("charts/b/e0/experiment.yaml", "../experiments.yaml")});
         const bool aFirst = Listed(root, "./charts").front() == "./charts/a";
         status = 1;
         log = (aFirst ? Printed("./charts/a", CombinedFileOf({a1})) : "") + kMissingKind;
         files["charts/a/experiments.yaml"] = std::string(kSep);
       }},
      {"another category's combined file: an earlier one's new bytes, a later one's old ones",
       [&](const fs::path& root, int& status, std::string& log, std::map<std::string, std::string>& files) {
         Build(root, {File("charts/a/experiments.yaml", old), File("charts/a/ea/experiment.yaml", a1),
                      File("charts/b/experiments.yaml", old), Link("charts/b/e0/experiment.yaml", "../../a/experiments.yaml")});
         const bool aFirst = Listed(root, "./charts").front() == "./charts/a";
         const std::string b = CombinedFileOf({aFirst ? CombinedFileOf({a1}) : old});
         status = 0;
         log = aFirst ? PrintedAll({{"./charts/a", CombinedFileOf({a1})}, {"./charts/b", b}})
                      : PrintedAll({{"./charts/b", b}, {"./charts/a", CombinedFileOf({a1})}});
         files["charts/a/experiments.yaml"] = CombinedFileOf({a1});
         files["charts/b/experiments.yaml"] = b;
       }},
  };
  // clang-format on
  for (const auto& [cpus, wrapper] : Cpus()) {
    for (const StateCase& row : cases) {
      SCOPED_TRACE(row.label + ", " + cpus);
      TempDir tree;
      int status = -1;
      std::string log;
      std::map<std::string, std::string> files;
      row.build(tree.path, status, log, files);
      const RunResult run = RunTool(tree.path, {}, wrapper);
      EXPECT_EQ(run.exitStatus, status);
      EXPECT_EQ(MaskStamps(run.err), log);
      for (const auto& [path, bytes] : files) EXPECT_EQ(ReadFile(tree.path / path), bytes) << path;
    }
  }
}

TEST(CombinedStates, CheckMakesNoPredictionForAManifestThatIsACombinedFile) {
  const std::string old = Manifest("old");
  const struct {
    std::string label;
    std::vector<Node> tree;
    std::string manifest;  // the manifest that is a combined file
    std::string combined;  // that combined file, as the message names it
  } cases[] = {
      {"its own",
       {File("charts/b/experiments.yaml", old), Link("charts/b/e0/experiment.yaml", "../experiments.yaml")},
       "./charts/b/e0/experiment.yaml",
       "./charts/b/experiments.yaml"},
      {"another category's",
       {File("charts/a/experiments.yaml", old), File("charts/b/experiments.yaml", CombinedFileOf({old})),
        Link("charts/b/e0/experiment.yaml", "../../a/experiments.yaml")},
       "./charts/b/e0/experiment.yaml",
       "./charts/a/experiments.yaml"},
  };
  for (const auto& [cpus, wrapper] : Cpus()) {
    for (const auto& row : cases) {
      SCOPED_TRACE(row.label + ", " + cpus);
      TempDir tree;
      Build(tree.path, row.tree);
      const RunResult check = RunWrapped(wrapper, CRS_BINARY, {"--check"}, tree.path);
      EXPECT_EQ(check.exitStatus, 2);
      // No stale file is named for the category: what a run would leave is not known.
      EXPECT_EQ(check.out.find("./charts/b/"), std::string::npos) << check.out;
      EXPECT_NE(MaskStamps(check.err).find("@ " + row.manifest +
                                           ": unable to extract the CR name, err: is the combined file " +
                                           row.combined + ", which a run writes as it reads it\n"),
                std::string::npos)
          << check.err;
      const RunResult gnu = RunWrapped(wrapper, CRS_BINARY, {"--check", "--format=gnu"}, tree.path);
      EXPECT_EQ(gnu.exitStatus, 2);
      EXPECT_NE(gnu.out.find(row.manifest.substr(2) + ":1:1: error: "), std::string::npos) << gnu.out;
      const RunResult json = RunWrapped(wrapper, CRS_BINARY, {"--check", "--format=json"}, tree.path);
      EXPECT_NE(json.out.find("\"combined-manifest\""), std::string::npos) << json.out;
    }
  }
}

// A copy of the tree `from` in `to`, links and hard links kept.
void CopyTree(const fs::path& from, const fs::path& to) {
  ASSERT_EQ(RunProgram("cp", {"-a", from.string() + "/.", to.string()}, from).exitStatus, 0);
}

// On the tree that `build` makes, a check names exactly the files that a run changes, and
// its diff, applied with git apply and with patch -p1, leaves the files that the run leaves.
void ExpectTheCheckToForetellTheRun(const std::function<void(const fs::path&)>& build) {
  TempDir tree;
  build(tree.path);
  const TreeState before = ContentsOf(tree.path);
  TempDir ran;
  CopyTree(tree.path, ran.path);
  ASSERT_EQ(RunTool(ran.path).exitStatus, 0);
  const TreeState after = ContentsOf(ran.path);
  std::set<std::string> changed;
  for (const auto& [path, entry] : after) {
    if (before.at(path) != entry) changed.insert("./" + path);
  }
  for (const auto& [cpus, wrapper] : Cpus()) {
    SCOPED_TRACE(cpus);
    const RunResult check = RunWrapped(wrapper, CRS_BINARY, {"--check"}, tree.path);
    EXPECT_EQ(check.exitStatus, changed.empty() ? 0 : 1) << check.err;
    std::set<std::string> named;
    for (std::size_t at = 0, end = 0; at < check.out.size(); at = end + 1) {
      end = check.out.find('\n', at);
      named.insert(check.out.substr(at, end - at));
    }
    EXPECT_EQ(named, changed);
    const RunResult diff = RunWrapped(wrapper, CRS_BINARY, {"--check", "--diff"}, tree.path);
    for (const std::vector<std::string>& apply :
         {std::vector<std::string>{"git", "apply", "-"}, std::vector<std::string>{"patch", "-s", "-p1"}}) {
      SCOPED_TRACE(apply.front());
      TempDir patched;
      CopyTree(tree.path, patched.path);
      WriteFile(patched.path / ".." / (patched.path.filename().string() + ".diff"), diff.out);
      const std::string patch = (patched.path / ".." / (patched.path.filename().string() + ".diff")).string();
      const RunResult applied =
          RunProgram("sh", {"-c", "\"$@\" < " + patch, "sh", apply[0], apply[1], apply[2]}, patched.path);
      fs::remove(patch);
      EXPECT_EQ(applied.exitStatus, 0) << applied.out << applied.err;
      EXPECT_EQ(ContentsOf(patched.path), after);
    }
  }
}

TEST(CombinedStates, CheckForetellsAFileThatCategoriesShare) {
  const std::string m1 = Manifest("m1");
  const std::string m2 = Manifest("m2");
  // Which of "a" and "b" the run takes last, and so what their shared file is left holding.
  const auto last = [&](const fs::path& root) {
    return Listed(root, "./charts").back() == "./charts/a" ? CombinedFileOf({m1}) : CombinedFileOf({m2});
  };
  const auto categories = [&](const fs::path& root) {
    Build(root, {File("charts/a/ea/experiment.yaml", m1), File("charts/b/eb/experiment.yaml", m2),
                 File("charts/c/experiments.yaml", "old\n"), File("charts/c/ec/experiment.yaml", m1)});
  };
  {
    SCOPED_TRACE("a link, the file left as it was");
    ExpectTheCheckToForetellTheRun([&](const fs::path& root) {
      categories(root);
      WriteFile(root / "charts/a/experiments.yaml", last(root));
      fs::create_symlink("../a/experiments.yaml", root / "charts/b/experiments.yaml");
    });
  }
  {
    SCOPED_TRACE("a link, the file changed");
    ExpectTheCheckToForetellTheRun([&](const fs::path& root) {
      categories(root);
      WriteFile(root / "charts/a/experiments.yaml", "old\n");
      fs::create_symlink("../a/experiments.yaml", root / "charts/b/experiments.yaml");
    });
  }
  {
    SCOPED_TRACE("a hard link, the file changed");
    ExpectTheCheckToForetellTheRun([&](const fs::path& root) {
      categories(root);
      WriteFile(root / "charts/a/experiments.yaml", "old\n");
      fs::create_hard_link(root / "charts/a/experiments.yaml", root / "charts/b/experiments.yaml");
    });
  }
}

// Whether `bytes` is a state that emptying first and appending can leave a file in whose
// category began with `old` and writes `written`: the old bytes, or a prefix of the new.
bool IsAState(std::string_view bytes, std::string_view old, std::string_view written) {
  return bytes == old || written.starts_with(bytes);
}

// A tree of categories whose old combined files stand to the new ones in each way the
// writing meets: the same, one byte apart in the middle, longer, wholly other; and a
// category with a manifest without a name among good ones, which stops the run in the
// middle of writing its file.
std::vector<Node> KillTree() {
  std::vector<Node> nodes;
  const std::string padding = "data: " + std::string(6000, 'p') + "\n";
  for (const std::string category : {"same", "middle", "longer", "other", "stops"}) {
    nodes.push_back(File("charts/" + category + "/experiments.yaml", ""));
    for (int e = 0; e < 40; ++e) {
      const std::string path = "charts/" + category + "/e" + std::to_string(e) + "/experiment.yaml";
      nodes.push_back(File(path, category == "stops" && e == 30 ? "kind: K\nmetadata: {}\n"s
                                                                : Manifest(category + std::to_string(e)) + padding));
    }
  }
  return nodes;
}

// The old bytes of the combined file of `category` whose run writes `written`.
std::string OldBytes(std::string_view category, const std::string& written) {
  std::string old = written;
  if (category == "middle") old[old.size() / 2] ^= 1;
  if (category == "longer") old += Manifest("gone") + std::string(kSep);
  if (category == "other" || category == "stops") old = std::string(written.size() * 2 + 4096, 'o');
  return old;
}

// Runs the tool with `arguments` in `directory`, its log a pipe whose reader is gone, so
// that its first record ends it with SIGPIPE; gives its exit status, or 128 + signal.
int RunWithLogReaderGone(const fs::path& directory, const Wrapper& wrapper, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = wrapper;
  command.emplace_back(CRS_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int log[2];
  if (::pipe(log) != 0) return -1;
  ::close(log[0]);
  const pid_t child = ::fork();
  if (child == 0) {
    (void)std::signal(SIGPIPE, SIG_DFL);  // not inherited ignored
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(log[1], STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log[1]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(CombinedStates, AnyEndingLeavesOldBytesOrAPrefixOfTheNew) {
  TempDir tree;
  Build(tree.path, KillTree());
  // What a whole run writes (the stopping category's file as far as its run got), and the
  // old bytes that each file is then given before every run.
  std::map<std::string, std::string> written;
  std::map<std::string, std::string> old;
  std::chrono::steady_clock::duration took{};
  {
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunTool(tree.path);
    took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.exitStatus, 1) << run.err;
    for (const std::string category : {"same", "middle", "longer", "other", "stops"}) {
      const std::string path = "charts/" + category + "/experiments.yaml";
      written[path] = ReadFile(tree.path / path);
      old[path] = OldBytes(category, written[path]);
      WriteFile(tree.path / path, old[path]);
    }
  }
  // An unchanged file is never written, so this one is also the old file. Timed too: the
  // shorter of the two runs, so that a first run slowed by a cold cache or a busy machine
  // does not spread the kills below past the runs' ends.
  {
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunTool(tree.path);
    took = std::min(took, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(run.exitStatus, 1) << run.err;
    for (const auto& [path, bytes] : written) {
      EXPECT_EQ(ReadFile(tree.path / path), bytes) << path;
      WriteFile(tree.path / path, old[path]);
    }
  }
  const auto holdsOnlyStates = [&](const std::string& how) {
    for (const auto& [path, bytes] : old) {
      const std::string now = ReadFile(tree.path / path);
      EXPECT_TRUE(IsAState(now, bytes, written[path])) << how << ": " << path << " holds " << now.size() << " bytes";
      WriteFile(tree.path / path, bytes);
    }
  };

  // Its log's reader gone: SIGPIPE at the next record, which in a quiet run is the one
  // that stops it in the middle of a file.
  for (const auto& [cpus, wrapper] : Cpus()) {
    const RunResult head = RunWrapped({"bash", "-c", "set -o pipefail; \"$0\" \"$@\" 2>&1 | head -1 >/dev/null"},
                                      CRS_BINARY, {}, tree.path);
    EXPECT_EQ(head.exitStatus, 141) << cpus;
    holdsOnlyStates("SIGPIPE after head -1, " + cpus);
    EXPECT_EQ(RunWithLogReaderGone(tree.path, wrapper, {"-q"}), 128 + SIGPIPE) << cpus;
    holdsOnlyStates("SIGPIPE in a quiet run, " + cpus);
  }

  // SIGKILL at random instants of the run, from before its first write to after its last.
  std::mt19937 random(20270105);
  const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(took * 3 / 2).count();
  std::uniform_int_distribution<long> microseconds(0, longest);
  int killed = 0;
  for (int round = 0; round < 300; ++round) {
    const Wrapper cpus = round % 2 == 0 ? Wrapper{} : OneCpu();
    Wrapper wrapper = {Which("timeout"), "-s", "KILL", std::to_string(static_cast<double>(microseconds(random)) / 1e6)};
    wrapper.insert(wrapper.end(), cpus.begin(), cpus.end());
    const RunResult run = RunTool(tree.path, {}, wrapper);
    if (run.exitStatus == 137) ++killed;
    holdsOnlyStates("SIGKILL in round " + std::to_string(round));
  }
  EXPECT_GT(killed, 30);
}

}  // namespace
}  // namespace crs::test
