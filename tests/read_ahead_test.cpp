// SPDX-License-Identifier: Apache-2.0
// Manifests read ahead on worker threads: the run still takes them one by one in
// listing order, so every file and record is exactly what reading them in turn gives.
// End to end, each run compared with the same run on one CPU, where nothing is read ahead.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "run/read_ahead.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A manifest named `name` whose fields hold `padding` bytes of padding.
std::string Padded(std::string_view name, std::size_t padding = 64) {
  return Manifest(name, "  padding: " + std::string(padding, 'p') + "\n");
}

// Appended, not "e" + ...: GCC 12 at -O3 takes that insert for an overlapping memcpy
// (-Wrestrict).
std::string Experiment(std::size_t index) { return std::string("e").append(std::to_string(index)); }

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

struct Outcome {
  int exitStatus;
  std::string log;
  std::string combined;
};

Outcome RunAndRead(const fs::path& root, const Wrapper& wrapper = {}, const std::vector<std::string>& environment = {}) {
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
    const std::string name = manifest.substr(manifest.find("name: ") + 6, manifest.find("\nfault") - manifest.find("name: ") - 6);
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
            "#!/bin/sh\n" + Which("find") + " \"$@\" || exit\n"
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
      case 3: nodes.push_back(Dir(directory)); break;                                       // no manifest
      case 5: nodes.push_back(File(first.back(), "kind: [\n")); break;                     // fails
      case 7: nodes.push_back(Dir(first.back())); break;                                   // not a file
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
    ASSERT_EQ(pooled.childData.has_value(), alone.childData.has_value()) << path;
    if (!alone.childData) return;
    ASSERT_EQ(pooled.childData->has_value(), alone.childData->has_value()) << path;
    if (!*alone.childData) {
      EXPECT_EQ(pooled.childData->error().message, alone.childData->error().message);
      return;
    }
    EXPECT_EQ(**pooled.childData, **alone.childData) << path;
    ASSERT_EQ(pooled.CRName.has_value(), alone.CRName.has_value()) << path;
    EXPECT_EQ(pooled.CRName ? *pooled.CRName : pooled.CRName.error().message,
              alone.CRName ? *alone.CRName : alone.CRName.error().message);
  };
  ReadAheadPool pool(root.Get(), 4);
  for (const auto* paths : {&first, &second, &first}) {
    pool.Begin(*paths, {});
    // The second category ends half way, with reads still ahead.
    const std::size_t taken = paths == &second ? paths->size() / 2 : paths->size();
    for (std::size_t i = 0; i < taken; ++i) same(pool.Take(), (*paths)[i]);
    pool.End();
  }
}

}  // namespace
}  // namespace crs::test
