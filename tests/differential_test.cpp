// SPDX-License-Identifier: Apache-2.0
// The run's fast paths answer to the plain run (run/plain_run): on a few hundred drawn
// trees, the tool on all CPUs and on one gives the plain run's exit status, records
// (stamps masked), standard output and every file of the tree; and where a check makes
// a prediction (exit 0 or 1), it names exactly the files the plain run changed, and
// its diff, applied by git and by patch, leaves exactly the files the plain run wrote.
//   CRS_DIFFERENTIAL_SEED   the first tree's seed (default 1); tree N is drawn from SEED + N
//   CRS_DIFFERENTIAL_TREES  how many trees (default 300, 100 under the sanitizers)
//   CRS_TREE_WITHOUT        features of the trees to leave out (test_support.hpp)
//   CRS_DIFFERENTIAL_KEEP   a directory where each tree's copies are kept, in SEED/, to look at

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;

#ifdef __SANITIZE_ADDRESS__
constexpr std::uint64_t kDefaultTrees = 100;
#else
constexpr std::uint64_t kDefaultTrees = 300;
#endif

std::uint64_t FromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : otherwise;
}

// A path of a check's stale list back to its bytes: a quoted one, as git quotes paths,
// unquoted.
std::string Unquoted(std::string_view line) {
  if (!line.starts_with('"') || !line.ends_with('"') || line.size() < 2) return std::string(line);
  std::string path;
  const std::string_view quoted = line.substr(1, line.size() - 2);
  for (std::size_t at = 0; at < quoted.size(); ++at) {
    if (quoted[at] != '\\' || at + 1 == quoted.size()) {
      path.push_back(quoted[at]);
      continue;
    }
    const char escape = quoted[++at];
    constexpr std::string_view kLetters = "abtnvfr";
    if (const std::size_t letter = kLetters.find(escape); letter != std::string_view::npos) {
      path.push_back(static_cast<char>(7 + letter));
    } else if (escape >= '0' && escape <= '7' && at + 2 < quoted.size()) {
      path.push_back(static_cast<char>(std::stoi(std::string(quoted.substr(at, 3)), nullptr, 8)));
      at += 2;
    } else {
      path.push_back(escape);  // '"' and '\\'
    }
  }
  return path;
}

// A run's outcome, its files after it included.
struct Outcome {
  int exitStatus = -1;
  std::string log;
  std::string out;
  TreeState after;
  bool operator==(const Outcome&) const = default;
};

Outcome OutcomeOf(const RunResult& run, const fs::path& tree) {
  return {.exitStatus = run.exitStatus, .log = MaskStamps(run.err), .out = run.out, .after = StateOf(tree)};
}

std::string Compared(std::string_view what, const Outcome& expected, const Outcome& actual) {
  std::string told;
  if (actual.exitStatus != expected.exitStatus) {
    told += std::string(what) + ": exit " + std::to_string(actual.exitStatus) + ", the plain run's " +
            std::to_string(expected.exitStatus) + "\n";
  }
  if (actual.log != expected.log) told += std::string(what) + " logs\n" + actual.log + "the plain run\n" + expected.log;
  if (actual.out != expected.out) told += std::string(what) + " writes on standard output\n" + actual.out;
  if (actual.after != expected.after)
    told += std::string(what) + " leaves\n" + Differences(expected.after, actual.after);
  return told;
}

// The file that `path` below `root` leads to, every link followed: by its first name in
// `state` (its name in the tree when it has one); empty when it leads to none.
std::string FileOf(const fs::path& root, const std::string& path, const TreeState& state) {
  std::error_code failed;
  const fs::path real = fs::canonical(root / path, failed);
  if (failed) return {};
  const std::string relative = fs::relative(real, fs::canonical(root), failed).string();
  const auto found = state.find(relative);
  if (failed || found == state.end()) return {};
  return found->second.sameFileAs.empty() ? relative : found->second.sameFileAs;
}

// The same state but for which names are one file: git and patch write a file anew.
TreeState WithoutHardLinks(TreeState state) {
  for (auto& [path, entry] : state) entry.sameFileAs.clear();
  return state;
}

// What the trees exercised, counted by every thread that compares.
struct Counts {
  std::atomic<std::size_t> trees = 0;
  std::atomic<std::size_t> finished = 0;   // the plain run exited 0
  std::atomic<std::size_t> predicted = 0;  // the check exited 0 or 1, its prediction compared
  std::atomic<std::size_t> applied = 0;    // its diff applied
  std::atomic<std::size_t> failing = 0;
};

void CompareOn(std::uint64_t seed, std::uint32_t features, const fs::path& plainRun, Counts& counts) {
  const std::vector<Node> nodes = DrawTree(SeededChoices(seed), features);
  // A quarter of the trees start from what the plain run makes, for checks that find
  // every file up to date, or only those that a manifest through a link changes.
  const bool settled = seed % 4 == 3;
  TempDir scratch;
  const char* const keep = std::getenv("CRS_DIFFERENTIAL_KEEP");
  const bool kept = keep != nullptr && *keep != '\0';
  const fs::path work = kept ? fs::path(keep) / std::to_string(seed) : scratch.path;
  if (kept) fs::remove_all(work);
  const auto tree = [&](std::string_view name) {
    const fs::path root = work / name;
    Build(root, nodes);
    if (settled) (void)RunWrapped({}, plainRun, {}, root);
    return root;
  };
  std::string told;
  const fs::path plainTree = tree("plain");
  const TreeState before = StateOf(plainTree);
  const Outcome plain = OutcomeOf(RunWrapped({}, plainRun, {}, plainTree), plainTree);
  counts.finished += plain.exitStatus == 0 ? 1 : 0;
  const fs::path all = tree("all");
  told += Compared("the run on all CPUs", plain, OutcomeOf(RunTool(all), all));
  const fs::path one = tree("one");
  told += Compared("the run on one CPU", plain, OutcomeOf(RunTool(one, {}, OneCpu()), one));

  // The files the plain run changed, each by its first name.
  std::set<std::string> changed;
  for (const auto& [path, entry] : plain.after) {
    const auto was = before.find(path);
    if (was == before.end() || was->second != entry) changed.insert(entry.sameFileAs.empty() ? path : entry.sameFileAs);
  }
  const fs::path checked = tree("checked");
  const RunResult check = RunWrapped({}, CRS_BINARY, {"--check"}, checked);
  const RunResult diff = RunWrapped({}, CRS_BINARY, {"--check", "--diff"}, checked);
  if (StateOf(checked) != before) told += "the check changed the tree\n" + Differences(before, StateOf(checked));
  // A check that met a failure predicts nothing.
  if (check.exitStatus == 0 || check.exitStatus == 1) {
    ++counts.predicted;
    std::set<std::string> stale;
    std::set<std::string> named;  // the paths the check names, as the tree's state names them
    std::string_view lines = check.out;
    for (std::size_t end = lines.find('\n'); end != std::string_view::npos; end = lines.find('\n')) {
      const std::string path = Unquoted(lines.substr(0, end));
      lines.remove_prefix(end + 1);
      named.insert(path.starts_with("./") ? path.substr(2) : path);
      const std::string file = FileOf(plainTree, path, before);
      if (file.empty()) told += "the check names " + path + ", which leads to no file of the tree\n";
      stale.insert(file);
    }
    if (!lines.empty()) told += "the check's list ends without a line feed\n";
    if (stale != changed || (check.exitStatus == 1) != !changed.empty()) {
      told += "the check (exit " + std::to_string(check.exitStatus) + ") names\n" + check.out +
              "where the plain run changed\n";
      for (const std::string& path : changed) told += path + "\n";
    }
    if (diff.exitStatus != check.exitStatus) {
      told += "the check's diff exits " + std::to_string(diff.exitStatus) + ", the check " +
              std::to_string(check.exitStatus) + "\n";
    } else if (check.exitStatus == 1) {
      ++counts.applied;
      const fs::path patchFile = work / "charts.diff";
      WriteFile(patchFile, diff.out);
      const std::vector<std::string> noRepository = {"GIT_CEILING_DIRECTORIES=" + work.string()};
      const fs::path byGit = tree("git");
      const RunResult git = RunWrapped({}, Which("git"), {"apply", patchFile.string()}, byGit, noRepository);
      const fs::path byPatch = tree("patch");
      const RunResult patch = RunWrapped({}, Which("patch"), {"-p1", "-s", "-i", patchFile.string()}, byPatch);
      // git and patch write each file they patch anew: another name of a file that the run
      // changed (a hard link where no combined file of the run lies, which nothing lists)
      // keeps the bytes it had, as git, which stores no hard links, would keep them.
      std::map<std::string, std::size_t> names;
      for (const auto& [path, entry] : plain.after) ++names[entry.sameFileAs.empty() ? path : entry.sameFileAs];
      TreeState wanted = WithoutHardLinks(plain.after);
      for (auto& [path, entry] : wanted) {
        const std::string& file = plain.after.at(path).sameFileAs.empty() ? path : plain.after.at(path).sameFileAs;
        if (names[file] > 1 && changed.contains(file) && !named.contains(path) && before.contains(path)) {
          entry = WithoutHardLinks(TreeState{{path, before.at(path)}}).at(path);
        }
      }
      for (const auto& [name, applied, root] : {std::tuple{"git apply", git, byGit}, {"patch -p1", patch, byPatch}}) {
        const TreeState got = WithoutHardLinks(StateOf(root));
        if (applied.exitStatus != 0 || got != wanted) {
          told += std::string("the check's diff through ") + name + " (exit " + std::to_string(applied.exitStatus) +
                  ") " + applied.out + applied.err + "leaves\n" + Differences(wanted, got) + "the diff:\n" + diff.out;
        }
      }
    }
  }
  ++counts.trees;
  if (told.empty()) return;
  ++counts.failing;
  const char* const without = std::getenv("CRS_TREE_WITHOUT");
  ADD_FAILURE() << "tree " << seed << (settled ? ", settled by a plain run first" : "")
                << " (CRS_DIFFERENTIAL_SEED=" << seed << " CRS_DIFFERENTIAL_TREES=1"
                << (without != nullptr ? " CRS_TREE_WITHOUT=" : "") << (without != nullptr ? without : "")
                << " draws it again):\n"
                << Described(nodes) << told;
}

TEST(Differential, TheRunsAndTheCheckAnswerToThePlainRun) {
  const std::uint64_t seed = FromEnvironment("CRS_DIFFERENTIAL_SEED", 1);
  const std::uint64_t trees = FromEnvironment("CRS_DIFFERENTIAL_TREES", kDefaultTrees);
  std::string unknown;
  const std::uint32_t features = TreeFeaturesFromEnvironment(&unknown);
  ASSERT_TRUE(unknown.empty()) << "CRS_TREE_WITHOUT names no feature " << unknown;
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The runs mostly wait for their children: a few trees at a time keep the test short.
  Counts counts;
  std::atomic<std::uint64_t> next = 0;
  {
    std::vector<std::jthread> comparing;
    for (int thread = 0; thread < 4; ++thread) {
      comparing.emplace_back([&] {
        for (std::uint64_t tree = next++; tree < trees && counts.failing < 20; tree = next++) {
          CompareOn(seed + tree, features, CRS_PLAIN_RUN, counts);
        }
      });
    }
  }
  // What the trees exercised: workers read ahead only from two CPUs on.
  std::cout << counts.trees << " trees from seed " << seed << " on " << CPU_COUNT(&allowed)
            << " CPUs: " << counts.finished << " runs finished, " << counts.predicted << " checks predicted, "
            << counts.applied << " diffs applied, " << counts.failing << " trees differ\n";
}

}  // namespace
}  // namespace crs::test
