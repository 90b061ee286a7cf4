// SPDX-License-Identifier: Apache-2.0
// Manifests read ahead on worker threads: the run still takes them one by one in
// listing order, so every file and record is exactly what reading them in turn gives.
// End to end, each run compared with the same run on one CPU, where nothing is read ahead.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "read_ahead/pool.hpp"
#include "read_ahead/process_share.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A manifest named `name` whose fields hold `padding` bytes of padding.
std::string Padded(std::string_view name, std::size_t padding = 64) {
  return Manifest(name, "  padding: " + std::string(padding, 'p') + "\n");
}

std::string Experiment(std::size_t index) { return "e" + std::to_string(index); }

// The category "c" with an empty combined file and `experiments` experiments, each
// manifest named after its directory.
std::vector<Node> Category(std::size_t experiments) {
  std::vector<Node> nodes = {File("charts/c/experiments.yaml", "")};
  for (std::size_t e = 0; e < experiments; ++e) {
    nodes.push_back(File("charts/c/" + Experiment(e) + "/experiment.yaml", Padded(Experiment(e))));
  }
  return nodes;
}

// The experiments of the category "c" in the order in which "find" lists them.
std::vector<std::string> ListedExperiments(const fs::path& root) {
  std::vector<std::string> names;
  for (const std::string& entry : Listed(root, "./charts/c")) names.push_back(fs::path(entry).filename().string());
  return names;
}

// Writes the program `name` into `tools`, a shell script of the lines `script`, and gives
// the environment's PATH that finds it first.
std::vector<std::string> WithTool(const fs::path& tools, const std::string& name, const std::string& script) {
  WriteFile(tools / name, "#!/bin/sh\n" + script);
  fs::permissions(tools / name, kExecutable);
  return {"PATH=" + tools.string() + ":/usr/bin:/bin"};
}

struct Outcome {
  int exitStatus;
  std::string log;
  std::string combined;
};

Outcome RunAndRead(const fs::path& root, const Wrapper& wrapper = {},
                   const std::vector<std::string>& environment = {}) {
  const RunResult run = RunTool(root, environment, wrapper);
  return {run.exitStatus, MaskStamps(run.err), ReadFile(root / "charts/c/experiments.yaml")};
}

TEST(ReadAhead, FirstFailureAndFileAreThoseOfReadingInTurn) {
  constexpr std::size_t kExperiments = 300;
  for (const std::size_t failing : {std::size_t{0}, std::size_t{1}, kExperiments / 2, kExperiments - 1}) {
    SCOPED_TRACE(failing);
    TempDir tree;
    Build(tree.path, Category(kExperiments));
    // The failing one is whichever the listing puts at that place.
    const std::vector<std::string> listed = ListedExperiments(tree.path);
    ASSERT_EQ(listed.size(), kExperiments);
    WriteFile(tree.path / "charts/c" / listed[failing] / "experiment.yaml", "kind: [\n");

    const Outcome pooled = RunAndRead(tree.path);

    std::string combined(kSep);
    for (std::size_t e = 0; e < failing; ++e) combined += Padded(listed[e]) + std::string(kSep);
    EXPECT_EQ(pooled.exitStatus, 1);
    EXPECT_EQ(pooled.combined, combined);
    EXPECT_EQ(pooled.log, "@ unable to extract the CR name, err: ./charts/c/" + listed[failing] +
                              "/experiment.yaml:2:1: did not find expected node content (while parsing a flow "
                              "node at 2:1)\n");
    const Outcome alone = RunAndRead(tree.path, OneCpu());
    EXPECT_EQ(alone.exitStatus, pooled.exitStatus);
    EXPECT_EQ(alone.log, pooled.log);
    EXPECT_EQ(alone.combined, pooled.combined);
  }
}

TEST(ReadAhead, CategoryBeyondTheBudgetAndRepeatedNames) {
  // 48 manifests of 1 MiB: half again the bytes that may be held ahead. Every third one
  // repeats an earlier name and is skipped.
  TempDir tree;
  std::vector<Node> nodes = {File("charts/c/experiments.yaml", "")};
  for (std::size_t e = 0; e < 48; ++e) {
    const std::string name = e % 3 == 2 ? Experiment(e - 1) : Experiment(e);
    nodes.push_back(File("charts/c/" + Experiment(e) + "/experiment.yaml", Padded(name, std::size_t{1} << 20)));
  }
  Build(tree.path, nodes);

  const Outcome pooled = RunAndRead(tree.path);
  const Outcome alone = RunAndRead(tree.path, OneCpu());

  EXPECT_EQ(pooled.exitStatus, 0);
  EXPECT_EQ(pooled.combined, alone.combined);
  EXPECT_EQ(pooled.log, alone.log);
  std::string combined(kSep);
  std::vector<std::string> taken;
  for (const std::string& experiment : ListedExperiments(tree.path)) {
    const std::string manifest = ReadFile(tree.path / "charts/c" / experiment / "experiment.yaml");
    const std::string name =
        manifest.substr(manifest.find("name: ") + 6, manifest.find("\nfault") - manifest.find("name: ") - 6);
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    taken.push_back(name);
    combined += manifest + std::string(kSep);
  }
  EXPECT_EQ(pooled.combined, combined);
}

TEST(ReadAhead, ManifestsThatVanishAfterTheListingAreSkipped) {
  // A "find" that lists, then takes one manifest and one whole experiment away: both are
  // gone by the time any is read.
  TempDir tools;
  WriteFile(tools.path / "find",
            "#!/bin/sh\n" + Which("find") +
                " \"$@\" || exit\n"
                "case $1 in ./charts/c) rm -f ./charts/c/e3/experiment.yaml; rm -rf ./charts/c/e7 ;; esac\n");
  fs::permissions(tools.path / "find", kExecutable);
  TempDir tree;
  Build(tree.path, Category(40));
  const std::vector<std::string> listed = ListedExperiments(tree.path);

  const Outcome pooled = RunAndRead(tree.path, {}, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"});

  std::string combined(kSep);
  for (const std::string& experiment : listed) {
    if (experiment != "e3" && experiment != "e7") combined += Padded(experiment) + std::string(kSep);
  }
  EXPECT_EQ(pooled.exitStatus, 0);
  EXPECT_EQ(pooled.combined, combined);
}

TEST(ReadAhead, ManifestThatIsTheCombinedFileIsReadInItsTurn) {
  // Read in turn, the link finds the file as written so far: its first document is the
  // first manifest, whose name is taken, so it is skipped. Read before the appends, it
  // would find the separator alone and fail for want of a kind.
  TempDir tree;
  Build(tree.path, Category(60));
  const std::vector<std::string> listed = ListedExperiments(tree.path);
  const std::string& loop = listed[30];
  fs::remove(tree.path / "charts/c" / loop / "experiment.yaml");
  fs::create_symlink("../experiments.yaml", tree.path / "charts/c" / loop / "experiment.yaml");

  const Outcome pooled = RunAndRead(tree.path);
  const Outcome alone = RunAndRead(tree.path, OneCpu());

  std::string combined(kSep);
  for (const std::string& experiment : listed) {
    if (experiment != loop) combined += Padded(experiment) + std::string(kSep);
  }
  EXPECT_EQ(pooled.exitStatus, 0);
  EXPECT_EQ(pooled.combined, combined);
  EXPECT_EQ(alone.combined, combined);
  EXPECT_EQ(pooled.log, alone.log);
}

// A sanitizer's runtime reserves more address space than any such limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// Under a limit of descriptors, of processes (which counts threads) or of address space,
// a run on every CPU gives what a run on one CPU gives: the workers leave the run what
// it needs, and a manifest that a worker cannot open or read is read by the run in turn.
TEST(ReadAhead, UnderLimitsTheRunIsTheOneOnOneCpu) {
  // A user of its own, so that no other test's processes count against its limit, nor
  // those of the same test of another build (the test command runs builds side by side).
  const auto kLimitedUser = static_cast<uid_t>(64000 + std::hash<std::string_view>{}(CRS_BINARY) % 900);
  const Wrapper asLimitedUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kLimitedUser),
                                 "--regid=" + std::to_string(kLimitedUser), "--clear-groups"};
  const auto withLimit = [](const std::string& limit, const Wrapper& then = {}) {
    Wrapper wrapper = {Which("prlimit"), limit, "--"};
    wrapper.insert(wrapper.end(), then.begin(), then.end());
    return wrapper;
  };
  struct Row {
    std::string label;
    Wrapper wrapper;
    std::vector<Node> tree;
    bool passes = true;  // on one CPU; too few descriptors fail there too, as they must here
  };
  std::vector<Row> rows;
  for (int descriptors = 8; descriptors <= 16; ++descriptors) {
    rows.push_back({"descriptors " + std::to_string(descriptors), withLimit("--nofile=" + std::to_string(descriptors)),
                    Category(200), descriptors >= 12});
  }
  if (AsNobody()) {
    for (const int processes : {5, 6, 7, 8}) {
      rows.push_back({"processes " + std::to_string(processes),
                      withLimit("--nproc=" + std::to_string(processes), asLimitedUser), Category(200)});
    }
  }
  // 20 manifests of 1.4 MB of small nodes, all of one name, under 1 GB of address space.
  std::string large = "kind: X\nmetadata:\n  name: same\nfault:\n";
  for (int key = 0; key < 60000; ++key)
    large += "  k" + std::to_string(key) + ": [a, b, " + std::to_string(key) + "]\n";
  std::vector<Node> largeTree = {File("charts/c/experiments.yaml", "")};
  for (std::size_t e = 0; e < 20; ++e)
    largeTree.push_back(File("charts/c/" + Experiment(e) + "/experiment.yaml", large));
  if (!kSanitizer) rows.push_back({"address space", withLimit("--as=1000000000"), largeTree});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    Build(tree.path, row.tree);
    if (row.label.starts_with("processes")) {
      ASSERT_EQ(::lchown(tree.path.c_str(), kLimitedUser, kLimitedUser), 0);
      for (const auto& entry : fs::recursive_directory_iterator(tree.path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kLimitedUser, kLimitedUser), 0);
      }
    }
    // The CPU first: a program that the unprivileged user starts may not reach the tool
    // where only root may enter the checkout's directories.
    Wrapper oneCpu = OneCpu();
    oneCpu.insert(oneCpu.end(), row.wrapper.begin(), row.wrapper.end());

    const Outcome pooled = RunAndRead(tree.path, row.wrapper);
    const Outcome alone = RunAndRead(tree.path, oneCpu);

    if (row.passes) {
      EXPECT_EQ(alone.exitStatus, 0) << alone.log;
    }
    EXPECT_EQ(pooled.exitStatus, alone.exitStatus) << pooled.log;
    EXPECT_EQ(pooled.log, alone.log);
    EXPECT_EQ(pooled.combined, alone.combined);
  }
}

// --- Across categories -----------------------------------------------------------

constexpr std::size_t kCategories = 5;

std::string CategoryName(std::size_t index) { return "c" + std::to_string(index); }

// `kCategories` categories of `experiments` experiments each, every manifest named
// after its category and directory, every combined file holding an old manifest.
std::vector<Node> Categories(std::size_t experiments) {
  std::vector<Node> nodes;
  for (std::size_t c = 0; c < kCategories; ++c) {
    const std::string category = "charts/" + CategoryName(c);
    nodes.push_back(File(category + "/experiments.yaml", Padded("old-" + CategoryName(c))));
    for (std::size_t e = 0; e < experiments; ++e) {
      nodes.push_back(
          File(category + "/" + Experiment(e) + "/experiment.yaml", Padded(CategoryName(c) + "-" + Experiment(e))));
    }
  }
  return nodes;
}

// The exit status, the log and every combined file of a run.
struct WholeOutcome {
  int exitStatus;
  std::string log;
  std::vector<std::string> combined;
  bool operator==(const WholeOutcome&) const = default;
};

WholeOutcome RunWhole(const fs::path& root, const Wrapper& wrapper, const std::vector<std::string>& environment = {},
                      const std::vector<std::string>& arguments = {}) {
  const RunResult run = RunWrapped(wrapper, CRS_BINARY, arguments, root, environment);
  WholeOutcome outcome{run.exitStatus, MaskStamps(run.err), {}};
  for (std::size_t c = 0; c < kCategories; ++c) {
    outcome.combined.push_back(ReadFile(root / "charts" / CategoryName(c) / "experiments.yaml"));
  }
  return outcome;
}

// Runs the tree that `make` builds on every CPU and on one, each on a fresh copy, and
// expects the same outcome; gives it. `pooledOnly` joins the environment of the run on
// every CPU alone.
WholeOutcome ExpectAsOnOneCpu(const std::function<void(const fs::path&)>& make,
                              const std::vector<std::string>& environment = {},
                              const std::vector<std::string>& arguments = {},
                              const std::vector<std::string>& pooledOnly = {}) {
  TempDir pooledTree;
  TempDir aloneTree;
  make(pooledTree.path);
  make(aloneTree.path);
  std::vector<std::string> pooledEnvironment = environment;
  pooledEnvironment.insert(pooledEnvironment.end(), pooledOnly.begin(), pooledOnly.end());
  const WholeOutcome pooled = RunWhole(pooledTree.path, {}, pooledEnvironment, arguments);
  const WholeOutcome alone = RunWhole(aloneTree.path, OneCpu(), environment, arguments);
  EXPECT_EQ(pooled.exitStatus, alone.exitStatus);
  EXPECT_EQ(pooled.log, alone.log);
  EXPECT_EQ(pooled.combined, alone.combined);
  return alone;
}

TEST(ReadAhead, ForeseenManifestsYieldToTheListing) {
  // A "find" that changes the tree before it lists: in its own category and in the next
  // one, after the tool may have read their directories and manifests, it adds an
  // experiment, removes one, rewrites a manifest under another name and takes another
  // manifest away; from the third category on it lists a set of its own, the real
  // listing without its first line and with a made-up experiment. Each category is
  // changed once, by the first find that comes to it: a find runs while the category
  // before it in the run's order is read, which may be the one it calls next, and
  // rewriting that one's files again would race with the run's reading of them.
  TempDir tools;
  WriteFile(tools.path / "find",
            "#!/bin/sh\n"
            "change() {\n"
            "  [ -d \"$1\" ] && [ ! -e \"$1/added\" ] || return 0\n"
            "  mkdir -p \"$1/added\" && printf 'kind: K\\nmetadata:\\n  name: added-%s\\n' \"$1\" "
            ">\"$1/added/experiment.yaml\"\n"
            "  rm -rf \"$1/e3\" \"$1/e4/experiment.yaml\"\n"
            "  printf 'kind: K\\nmetadata:\\n  name: rewritten\\n' >\"$1/e5/experiment.yaml\"\n"
            "}\n"
            "case $1 in ./charts/c?) change \"$1\"; change \"./charts/c$(( ${1#./charts/c} + 1 ))\" ;; esac\n"
            "case $1 in ./charts/c[2-9]) " +
                Which("find") +
                " \"$@\" | sed 1d; echo \"$1/made-up\" ;;\n"
                "  *) exec " +
                Which("find") + " \"$@\" ;; esac\n");
  fs::permissions(tools.path / "find", kExecutable);
  const std::vector<std::string> path = {"PATH=" + tools.path.string() + ":/usr/bin:/bin"};
  // With a large e5 in every category, its read starts before its category begins, while
  // the one before is combined, and may end before its rewrite.
  for (const bool largeFifth : {false, true}) {
    SCOPED_TRACE(largeFifth ? "large e5" : "small e5");
    const auto make = [largeFifth](const fs::path& root) {
      Build(root, Categories(40));
      for (std::size_t c = 0; largeFifth && c < kCategories; ++c) {
        WriteFile(root / "charts" / CategoryName(c) / "e5/experiment.yaml",
                  Padded(CategoryName(c) + "-e5", std::size_t{3} << 20));
      }
    };
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--sort"}}) {
      SCOPED_TRACE(arguments.empty() ? "listing order" : "--sort");
      const WholeOutcome outcome = ExpectAsOnOneCpu(make, path, arguments);
      EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
      for (std::size_t c = 0; c < kCategories; ++c) {
        SCOPED_TRACE(c);
        EXPECT_NE(outcome.combined[c].find("name: added-./charts/" + CategoryName(c) + "\n"), std::string::npos);
        EXPECT_EQ(outcome.combined[c].find("name: " + CategoryName(c) + "-e3\n"), std::string::npos);
        EXPECT_EQ(outcome.combined[c].find("name: " + CategoryName(c) + "-e5\n"), std::string::npos);
      }
    }
  }
}

// The categories in the order in which the run takes them, the listing's.
std::vector<std::string> RunOrder(const fs::path& root) {
  std::vector<std::string> names;
  for (const std::string& entry : Listed(root, "./charts")) names.push_back(fs::path(entry).filename().string());
  return names;
}

TEST(ReadAhead, ManifestsThatAreCombinedFilesAreReadInTheirTurn) {
  // In the middle category of the run, links to an earlier category's combined file
  // (read once it is written, its first manifest is new here), to the category's own
  // (whose first manifest is taken by then), to a later one's (still the old file) and
  // to the fourth's, which is itself a link to the second's and so written twice; placed
  // at the start, in the middle and at the end of the listing.
  for (const std::size_t place : {std::size_t{0}, std::size_t{20}, std::size_t{35}}) {
    SCOPED_TRACE(place);
    std::vector<std::string> order;
    const auto make = [place, &order](const fs::path& root) {
      Build(root, Categories(40));
      order = RunOrder(root);
      const fs::path middle = root / "charts" / order[2];
      std::vector<std::string> listed;
      for (const std::string& entry : Listed(root, "./charts/" + order[2])) {
        listed.push_back(fs::path(entry).filename().string());
      }
      // The own link comes after a manifest, whose name it then repeats: before any, it
      // would find the separator alone, and after the earlier category's file, which
      // opens with a separator, an empty first document; both fail, on one CPU too.
      const std::vector<std::pair<std::size_t, std::string>> links = {
          {place + 1, "../experiments.yaml"},
          {place + 2, "../../" + order[0] + "/experiments.yaml"},
          {place + 3, "../../" + order[4] + "/experiments.yaml"},
          {place + 4, "../../" + order[3] + "/experiments.yaml"}};
      for (const auto& [index, target] : links) {
        fs::remove(middle / listed[index] / "experiment.yaml");
        fs::create_symlink(target, middle / listed[index] / "experiment.yaml");
      }
      fs::remove(root / "charts" / order[3] / "experiments.yaml");
      fs::create_symlink("../" + order[1] + "/experiments.yaml", root / "charts" / order[3] / "experiments.yaml");
    };
    const WholeOutcome outcome = ExpectAsOnOneCpu(make);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
    const std::string& combined = outcome.combined[static_cast<std::size_t>(order[2][1] - '0')];
    EXPECT_NE(combined.find("name: " + order[0] + "-"), std::string::npos);
    EXPECT_NE(combined.find("name: old-" + order[4] + "\n"), std::string::npos);
  }
}

TEST(ReadAhead, LargeManifestsReadFirstAreTakenInTheListingsOrder) {
  // Each category ends with manifests large enough to be read first, largest first, and
  // more bytes of them than go first at once: one repeats an earlier small manifest's
  // name, two share a name of their own. Whichever is read first, the first in the
  // listing wins, and the files are those of a run on one CPU.
  constexpr std::size_t kSmall = 60;
  constexpr std::size_t kLarge = 9;
  const auto sizeOf = [](std::size_t e) { return (std::size_t{1} << 20) + e * (std::size_t{64} << 10); };
  const auto nameOf = [](std::size_t c, const std::string& experiment) {
    if (experiment == "z0") return CategoryName(c) + "-e5";
    if (experiment == "z1" || experiment == "z2") return CategoryName(c) + "-big";
    return CategoryName(c) + "-" + experiment;
  };
  const auto make = [&](const fs::path& root) {
    std::vector<Node> nodes = Categories(kSmall);
    for (std::size_t c = 0; c < kCategories; ++c) {
      for (std::size_t e = 0; e < kLarge; ++e) {
        const std::string experiment = "z" + std::to_string(e);
        nodes.push_back(File("charts/" + CategoryName(c) + "/" + experiment + "/experiment.yaml",
                             Padded(nameOf(c, experiment), sizeOf(e))));
      }
    }
    Build(root, nodes);
  };
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--sort"}}) {
    SCOPED_TRACE(arguments.empty() ? "listing order" : "--sort");
    TempDir listedTree;
    make(listedTree.path);
    const WholeOutcome outcome = ExpectAsOnOneCpu(make, {}, arguments);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
    for (std::size_t c = 0; c < kCategories; ++c) {
      SCOPED_TRACE(c);
      std::vector<std::string> experiments;
      for (const std::string& entry : Listed(listedTree.path, "./charts/" + CategoryName(c))) {
        experiments.push_back(fs::path(entry).filename().string());
      }
      if (!arguments.empty()) std::ranges::sort(experiments);
      std::string expected(kSep);
      std::vector<std::string> taken;
      for (const std::string& experiment : experiments) {
        const std::string name = nameOf(c, experiment);
        if (std::ranges::find(taken, name) != taken.end()) continue;
        taken.push_back(name);
        expected += Padded(name, experiment.starts_with('z') ? sizeOf(std::stoul(experiment.substr(1))) : 64) +
                    std::string(kSep);
      }
      EXPECT_EQ(outcome.combined[c], expected);
    }
  }
}

TEST(ReadAhead, FailureInAnyCategoryDropsWhatWasReadAhead) {
  for (const std::size_t failing : {std::size_t{0}, kCategories / 2, kCategories - 1}) {
    SCOPED_TRACE(failing);
    std::vector<std::string> order;
    const auto make = [failing, &order](const fs::path& root) {
      Build(root, Categories(60));
      order = RunOrder(root);
      const std::vector<std::string> listed = Listed(root, "./charts/" + order[failing]);
      WriteFile(root / listed[listed.size() / 2].substr(2) / "experiment.yaml", "kind: [\n");
    };
    const WholeOutcome outcome = ExpectAsOnOneCpu(make);
    EXPECT_EQ(outcome.exitStatus, 1);
    // Every category after the failing one keeps its old file.
    for (std::size_t later = failing + 1; later < kCategories; ++later) {
      EXPECT_EQ(outcome.combined[static_cast<std::size_t>(order[later][1] - '0')], Padded("old-" + order[later]));
    }
  }
}

#ifdef CRS_POOL_STATS
// The counts that the pool of a test build writes to the file CRS_POOL_STATS names: for
// each category, the manifests taken, those that the run read itself, and those that it
// read ahead itself while it waited for a worker.
struct Counted {
  std::size_t manifests = 0;
  std::size_t selfRead = 0;
  std::size_t helped = 0;
};

std::vector<Counted> ReadCounts(const fs::path& file) {
  std::vector<Counted> counts;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::size_t category = 0;
    Counted counted;
    std::int64_t waited = 0;
    std::size_t waits = 0;
    std::int64_t longest = 0;
    std::size_t longestAt = 0;
    if (fields >> category >> counted.manifests >> counted.selfRead >> waited >> waits >> longest >> longestAt >>
        counted.helped) {
      counts.push_back(counted);
    }
  }
  return counts;
}

TEST(ReadAhead, CategoriesAreReadInTheRunsOrderWhicheverDirectoryReadEndsFirst) {
  // The run's first category is slow to read, 20 experiments among 20000 files, the
  // later ones quick, 150 experiments each, more than the workers may claim at once:
  // their directory reads end first, and yet the first category's manifests are read
  // ahead before theirs, so that the run reads none of them itself.
  if (ShareOfThisProcess().workers == 0) GTEST_SKIP() << "no workers on this machine's CPUs";
  // In byte order, so that both copies of the tree are taken alike: a directory's order
  // is the file system's, which may differ between two of the same names.
  const auto make = [](const fs::path& root) {
    Build(root, Categories(150));
    const fs::path first = root / "charts" / CategoryName(0);
    for (std::size_t e = 20; e < 150; ++e) fs::remove_all(first / Experiment(e));
    for (std::size_t file = 0; file < 20000; ++file) WriteFile(first / ("f" + std::to_string(file)), "");
  };
  TempDir counts;
  const fs::path countsFile = counts.path / "counts";
  const WholeOutcome outcome = ExpectAsOnOneCpu(make, {}, {"--sort"}, {"CRS_POOL_STATS=" + countsFile.string()});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
  const std::vector<Counted> counted = ReadCounts(countsFile);
  ASSERT_EQ(counted.size(), kCategories);
  EXPECT_EQ(counted[0].manifests, 20U);
  EXPECT_EQ(counted[0].selfRead, 0U);
}

TEST(ReadAhead, CategoryListedInAnotherOrderThanItsDirectoryIsReadInTheListings) {
  // find lists a directory of more than 10,000 names in another order than reading it
  // gives; here a find lists the first category of 3000 experiments in an order of its
  // own, a while after it was started, so that the workers have read as many as they may
  // in the directory's order before the listing comes. What is still queued is then read
  // in the listing's order, and the run reads next to none itself. One worker shares the
  // reading with the run, which then reads itself much of what it finds still queued.
  if (ShareOfThisProcess().workers < 2) GTEST_SKIP() << "fewer than two workers on this machine's CPUs";
  constexpr std::size_t kExperiments = 3000;
  constexpr std::size_t kStride = 7919;
  constexpr std::size_t kPrime = 3001;
  TempDir tools;
  // Each experiment eI at (I * 7919) mod 3001, a prime: the same order for both trees.
  const std::vector<std::string> path =
      WithTool(tools.path, "find",
               "case $1 in ./charts/c0) sleep 0.5; " + Which("find") +
                   " \"$@\" | awk -F/ '{ print substr($NF, 2) * 7919 % 3001, $0 }' | sort -n | "
                   "cut -d' ' -f2- ;;\n"
                   "  *) exec " +
                   Which("find") + " \"$@\" ;; esac\n");
  const auto make = [](const fs::path& root) {
    std::vector<Node> nodes = Categories(5);
    for (std::size_t e = 5; e < kExperiments; ++e) {
      nodes.push_back(File("charts/c0/" + Experiment(e) + "/experiment.yaml", Padded("c0-" + Experiment(e))));
    }
    Build(root, nodes);
  };
  TempDir counts;
  const fs::path countsFile = counts.path / "counts";
  const WholeOutcome outcome = ExpectAsOnOneCpu(make, path, {}, {"CRS_POOL_STATS=" + countsFile.string()});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
  // In the order that the find gave, not the directory's.
  std::vector<std::string> listed(kPrime);
  for (std::size_t e = 0; e < kExperiments; ++e) listed[e * kStride % kPrime] = Padded("c0-" + Experiment(e));
  std::string expected(kSep);
  for (const std::string& manifest : listed) {
    if (!manifest.empty()) expected += manifest + std::string(kSep);
  }
  EXPECT_EQ(outcome.combined[0], expected);
  const std::vector<Counted> counted = ReadCounts(countsFile);
  ASSERT_EQ(counted.size(), kCategories);
  std::size_t c0 = 0;
  while (c0 < kCategories && counted[c0].manifests != kExperiments) ++c0;
  ASSERT_LT(c0, kCategories);
  // Queued in the directory's order the run read 1568 to 1947 itself, in the listing's a
  // handful; a quarter leaves room for workers that a loaded machine starves.
  EXPECT_LE(counted[c0].selfRead, kExperiments / 4);
}
#endif

// The first two CPUs that this process may run on, or none when it has fewer.
std::optional<Wrapper> TwoCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<std::string> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(std::to_string(cpu));
  }
  if (cpus.size() < 2) return std::nullopt;
  return Wrapper{Which("taskset"), "-c", cpus[0] + "," + cpus[1]};
}

// The paths beneath `root`, from it, of the manifests that were opened, in the order in
// which they were first opened, from what the inotify instance `events` reports.
std::vector<std::string> FirstOpened(int events, const std::map<int, std::string>& watched) {
  std::vector<std::string> opened;
  alignas(inotify_event) std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t got = ::read(events, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const std::string name(buffer.data() + at + sizeof event,
                             ::strnlen(buffer.data() + at + sizeof event, event.len));
      at += sizeof event + event.len;
      if (name != "experiment.yaml") continue;
      const std::string path = watched.at(event.wd) + "/" + name;
      if (std::ranges::find(opened, path) == opened.end()) opened.push_back(path);
    }
  }
  return opened;
}

TEST(ReadAhead, LargeManifestsOfLaterCategoriesAreReadBehindTheNextCategory) {
  // On two CPUs, one worker. The run waits at the second category's print for the first
  // one's, whose cat takes a second, while the worker has claimed all it may of the third
  // category and foreseen the fourth and the fifth: the fifth's large manifest is read
  // once the third category begins, behind it and before the fourth category's small
  // ones, which would else come first. The fourth category's find takes a while, so
  // that the run does not begin it meanwhile, which would put its manifests first.
  const std::optional<Wrapper> twoCpus = TwoCpus();
  if (!twoCpus) GTEST_SKIP() << "fewer than two CPUs";
  TempDir tools;
  WithTool(tools.path, "cat", "[ -e \"$0.slow\" ] || { : >\"$0.slow\"; sleep 1; }\nexec " + Which("cat") + " \"$@\"\n");
  const std::vector<std::string> path =
      WithTool(tools.path, "find", "case $1 in ./charts/c3) sleep 0.3 ;; esac\nexec " + Which("find") + " \"$@\"\n");
  // The third category holds one more than the worker may claim ahead of the run.
  const std::vector<std::size_t> experiments = {1, 5, 33, 40, 5};
  const auto make = [&](const fs::path& root) {
    std::vector<Node> nodes;
    for (std::size_t c = 0; c < kCategories; ++c) {
      nodes.push_back(File("charts/" + CategoryName(c) + "/experiments.yaml", ""));
      for (std::size_t e = 0; e < experiments[c]; ++e) {
        nodes.push_back(File("charts/" + CategoryName(c) + "/" + Experiment(e) + "/experiment.yaml",
                             Padded(CategoryName(c) + "-" + Experiment(e))));
      }
    }
    nodes.push_back(File("charts/c4/large/experiment.yaml", Padded("c4-large", std::size_t{3} << 19)));
    Build(root, nodes);
  };
  TempDir pooledTree;
  TempDir aloneTree;
  make(pooledTree.path);
  make(aloneTree.path);
  const FileDescriptor events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(events.IsOpen());
  std::map<int, std::string> watched;
  for (const char* const directory : {"charts/c3", "charts/c4"}) {
    for (const auto& entry : fs::directory_iterator(pooledTree.path / directory)) {
      if (!entry.is_directory()) continue;
      const int watch = ::inotify_add_watch(events.Get(), entry.path().c_str(), IN_OPEN);
      ASSERT_GE(watch, 0);
      watched[watch] = fs::relative(entry.path(), pooledTree.path).string();
    }
  }
  const WholeOutcome pooled = RunWhole(pooledTree.path, *twoCpus, path, {"--sort"});
  const WholeOutcome alone = RunWhole(aloneTree.path, OneCpu(), path, {"--sort"});
  EXPECT_EQ(pooled, alone);
  EXPECT_EQ(pooled.exitStatus, 0) << pooled.log;
  // Which file a worker opens first is the machine's to decide (under a sanitizer on a
  // loaded machine the run began the fourth category first, even with its first print
  // made to take three seconds): the order itself is the schedule's, which tests/read_ahead_schedule_test.cpp
  // holds to ("large ones of later categories further ahead"). Here the opens are read
  // only to see that the large one was read.
  const std::vector<std::string> opened = FirstOpened(events.Get(), watched);
  EXPECT_NE(std::ranges::find(opened, "charts/c4/large/experiment.yaml"), opened.end());
}

#ifdef CRS_POOL_STATS
TEST(ReadAhead, RunReadsTheNextManifestsItselfWhileItWaitsForAWorker) {
  // On two CPUs, one worker, which reads the first category's first manifest, 7 MB of
  // small nodes that take about 0.3 s to name, while the find lists the category (which
  // takes 0.1 s): the run then waits for that read, and reads the small manifests after
  // it itself meanwhile.
  const std::optional<Wrapper> twoCpus = TwoCpus();
  if (!twoCpus) GTEST_SKIP() << "fewer than two CPUs";
  TempDir tools;
  const std::vector<std::string> path =
      WithTool(tools.path, "find", "case $1 in ./charts/c0) sleep 0.1 ;; esac\nexec " + Which("find") + " \"$@\"\n");
  std::string large = "kind: K\nmetadata:\n  name: c0-a\nfault:\n";
  for (int key = 0; key < 280000; ++key)
    large += "  k" + std::to_string(key) + ": [a, b, " + std::to_string(key) + "]\n";
  const auto make = [&](const fs::path& root) {
    std::vector<Node> nodes = Categories(20);
    nodes.push_back(File("charts/c0/a/experiment.yaml", large));
    Build(root, nodes);
  };
  TempDir pooledTree;
  TempDir aloneTree;
  make(pooledTree.path);
  make(aloneTree.path);
  TempDir counts;
  const fs::path countsFile = counts.path / "counts";
  std::vector<std::string> pooledEnvironment = path;
  pooledEnvironment.push_back("CRS_POOL_STATS=" + countsFile.string());
  const WholeOutcome pooled = RunWhole(pooledTree.path, *twoCpus, pooledEnvironment, {"--sort"});
  const WholeOutcome alone = RunWhole(aloneTree.path, OneCpu(), path, {"--sort"});
  EXPECT_EQ(pooled, alone);
  EXPECT_EQ(pooled.exitStatus, 0) << pooled.log;
  const std::vector<Counted> counted = ReadCounts(countsFile);
  ASSERT_EQ(counted.size(), kCategories);
  EXPECT_EQ(counted[0].manifests, 21U);
  EXPECT_GT(counted[0].helped, 0U);
}
#endif

// The pool itself, with workers whatever the CPUs of the machine: every manifest comes
// out as reading it in turn gives it, across categories and past the budget, also when a
// category ends before all is taken.
TEST(ReadAhead, PoolGivesWhatReadingInTurnGives) {
  TempDir tree;
  std::vector<Node> nodes;
  std::vector<std::string> first;
  for (std::size_t e = 0; e < 200; ++e) {
    const std::string directory = "charts/c/" + Experiment(e);
    first.push_back("./" + directory + "/experiment.yaml");
    switch (e % 10) {
      case 3: nodes.push_back(Dir(directory)); break;                                                   // no manifest
      case 5: nodes.push_back(File(first.back(), "kind: [\n")); break;                                  // fails
      case 7: nodes.push_back(Dir(first.back())); break;                                                // not a file
      case 9: nodes.push_back(File(first.back(), Padded(Experiment(e), std::size_t{6} << 20))); break;  // large
      default: nodes.push_back(File(first.back(), Padded(Experiment(e)))); break;
    }
  }
  nodes.push_back(File("charts/c/experiments.yaml", ""));
  nodes.push_back(Link("charts/c/self/experiment.yaml", "../experiments.yaml"));
  first.push_back("./charts/c/self/experiment.yaml");
  Build(tree.path, nodes);
  std::vector<std::string> second(first.rbegin(), first.rend());
  // The run's paths are opened beneath ./charts, as the run opens them.
  const FileDescriptor root = OpenRoot(tree.path / "charts");

  const auto same = [&](const ManifestRead& pooled, const std::string& path) {
    const ManifestRead alone = ReadManifest(root.Get(), path);
    const auto message = [](const ManifestRead& read) { return read.error ? MessageOf(*read.error) : std::string(); };
    EXPECT_EQ(message(pooled), message(alone)) << path;
    ASSERT_EQ(pooled.found, alone.found) << path;
    EXPECT_EQ(pooled.childData, alone.childData) << path;
    EXPECT_EQ(pooled.name.text, alone.name.text) << path;
  };
  ReadAheadPool pool(root.Get(), 4);
  std::size_t category = 0;
  for (const auto* paths : {&first, &second, &first}) {
    const ReadAheadPool::Category reading = pool.Begin(category++, *paths);
    // The second category ends half way, with reads still ahead.
    const std::size_t taken = paths == &second ? paths->size() / 2 : paths->size();
    for (std::size_t i = 0; i < taken; ++i) same(pool.Take(), (*paths)[i]);
  }
}

}  // namespace
}  // namespace crs::test
