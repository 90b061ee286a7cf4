// SPDX-License-Identifier: Apache-2.0
// The run on an untrusted tree: nothing outside ./charts, nor in a .git, is read or changed,
// nothing but a regular file is opened, and every way the run can end leaves a record.
// End to end, with the real binary, "find" and "cat", on trees that sit beside a
// sentinel file outside the repository.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct ContainmentCase {
  std::string label;
  std::vector<Node> tree;  // below "repo/"
  std::string log;         // masked, for a run that stops
  int exitStatus;
  std::string combined = "";  // "./charts/c/experiments.yaml" after a run that completes
};

TEST(Containment, LinksAndSpecialFilesNeverLeadOutOfTheRepository) {
  const std::string good = Manifest("good");
  const std::string kept = std::string(kSep) + good + std::string(kSep);
  // clang-format off
  const std::vector<ContainmentCase> cases = {
      {"combined file linked outside",
       {Link("charts/c/experiments.yaml", "../../../outside/experiments.yaml"),
        File("charts/c/e/experiment.yaml", good)},
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: leads "
       "outside ./charts\n",
       1},
      {"combined file linked to the repository's root by an absolute path",
       {Link("charts/c/experiments.yaml", "@REPO@/experiments.yaml"), File("charts/c/e/experiment.yaml", good)},
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: leads "
       "outside ./charts\n",
       1},
      {"combined file linked to the caller's standard error",
       {Link("charts/c/experiments.yaml", "/dev/stderr")},
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: leads "
       "outside ./charts\n",
       1},
      {"combined file linked to an endless device",
       {Link("charts/c/experiments.yaml", "/dev/zero")},
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: leads "
       "outside ./charts\n",
       1},
      {"combined file is a directory",
       {Dir("charts/c/experiments.yaml")},
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: is a "
       "directory\n",
       1},
      {"manifest linked outside",
       {File("charts/c/experiments.yaml", ""), Link("charts/c/e/experiment.yaml", "../../../../outside/experiment.yaml")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"manifest linked to the repository's root file through the charts root",
       {File("charts/c/experiments.yaml", ""), Link("charts/c/e/experiment.yaml", "../../../experiments.yaml")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"manifest linked to an absolute path",
       {File("charts/c/experiments.yaml", ""), Link("charts/c/e/experiment.yaml", "/dev/zero")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"manifest reached through a directory link that climbs out",
       {File("charts/c/experiments.yaml", ""), Link("charts/c/up", "../../.."),
        Link("charts/c/e/experiment.yaml", "../up/outside/experiment.yaml")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"combined file linked to the repository's git hook",
       {Link("charts/evil/experiments.yaml", "../../.git/hooks/pre-commit"),
        File("charts/evil/e/experiment.yaml", Manifest("hook", "  command: $(touch ../../../pwned)\n"))},
       "@ unable to initialize ./charts/evil/experiments.yaml file, err: open ./charts/evil/experiments.yaml: "
       "leads outside ./charts\n",
       1},
      {"combined file linked to the repository's git configuration through a directory link",
       {Link("charts/c/up", "../.."), Link("charts/c/experiments.yaml", "up/.git/config")},
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: leads "
       "outside ./charts\n",
       1},
      {"manifest linked to credentials at the repository's root",
       {File("charts/c/experiments.yaml", ""), Link("charts/c/e/experiment.yaml", "../../../creds.json")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"manifest linked to credentials outside the repository",
       {File("charts/c/experiments.yaml", ""), Link("charts/c/e/experiment.yaml", "../../../../creds.json")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"a submodule's .git listed as an experiment",
       {File("charts/c/experiments.yaml", ""), File("charts/c/.git/experiment.yaml", good)},
       "@ unable to extract the CR name, err: open ./charts/c/.git/experiment.yaml: leads outside ./charts\n",
       1},
      {"a category named .GIT",
       {File("charts/.GIT/experiments.yaml", ""), File("charts/.GIT/e/experiment.yaml", good)},
       "@ unable to initialize ./charts/.GIT/experiments.yaml file, err: open ./charts/.GIT/experiments.yaml: "
       "leads outside ./charts\n",
       1},
      {"manifest linked into a .Git inside ./charts",
       {File("charts/c/experiments.yaml", ""), File("charts/c/e/.Git/hooks/m.yaml", good),
        Link("charts/c/e/experiment.yaml", ".Git/hooks/m.yaml")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"manifest reached through a link whose target passes a .git and climbs back",
       {File("charts/c/experiments.yaml", ""), File("charts/c/e/m.yaml", good), Dir("charts/c/e/.git"),
        Link("charts/c/e/via", ".git/.."), Link("charts/c/e/experiment.yaml", "via/m.yaml")},
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: leads outside ./charts\n",
       1},
      {"manifest linked to another category's manifest",
       {File("charts/c/experiments.yaml", ""), File("charts/d/experiments.yaml", ""),
        File("charts/d/e/experiment.yaml", good), Link("charts/c/e/experiment.yaml", "../../d/e/experiment.yaml")},
       "",
       0,
       kept},
  };
  // clang-format on
  // As root every file on the machine could be reached; as the user who owns the files
  // outside, those could.
  for (const bool unprivileged : {false, true}) {
    for (const ContainmentCase& row : cases) {
      if (unprivileged && !AsNobody()) break;
      SCOPED_TRACE(row.label + (unprivileged ? ", unprivileged" : ""));
      Sandbox sandbox;
      std::vector<Node> tree = row.tree;
      for (Node& node : tree) {
        node.path = "repo/" + node.path;
        ReplaceAll(node.content, "@REPO@", sandbox.repo.string());
      }
      Build(sandbox.scratch.path, tree, unprivileged);
      const std::vector<std::string> before = sandbox.Untouchable();

      const RunResult run = RunTool(sandbox.repo, {}, unprivileged ? Unprivileged() : Wrapper{});

      EXPECT_EQ(sandbox.Untouchable(), before);
      EXPECT_FALSE(fs::exists(sandbox.scratch.path / "pwned"));
      EXPECT_EQ(run.exitStatus, row.exitStatus);
      EXPECT_EQ(run.out, "");
      if (row.exitStatus == 0) {
        // The link inside the repository is followed: the category holds the manifest it names.
        EXPECT_EQ(ReadFile(sandbox.repo / "charts/c/experiments.yaml"), row.combined);
        EXPECT_NE(MaskStamps(run.err).find(Printed("./charts/c", row.combined)), std::string::npos) << run.err;
      } else {
        EXPECT_EQ(MaskStamps(run.err), row.log);
      }
    }
  }
}

// A category named ".git" in any case is refused before "find" lists it or anything
// opens it, as one problem in every mode; a check goes on with the next category. A
// "find" ahead on PATH notes what it is asked to list.
TEST(Containment, GitCategoryIsOneProblemAndNeverListed) {
  const std::string good = Manifest("good");
  const std::string init =
      "unable to initialize ./charts/.GiT/experiments.yaml file, err: open ./charts/.GiT/experiments.yaml: leads "
      "outside ./charts";
  const std::string stale =
      "combine-all-crs: 1 combined file is not up to date; rebuild it with: combine-all-crs --sort\n";
  // The one-line formats name the paths from the start directory, a check's record opens
  // with its file.
  const std::string shown =
      "unable to initialize charts/.GiT/experiments.yaml file, err: open charts/.GiT/experiments.yaml: leads outside "
      "charts";
  const std::string checked = "./charts/.GiT/experiments.yaml: " + init;
  const std::string line = "charts/.GiT/experiments.yaml:1:1: error: " + shown + "\n";
  const std::string annotation =
      "::error file=charts/.GiT/experiments.yaml,line=1,col=1,title=combine-all-crs::" + shown + "\n";
  // A check in the text or gnu format ends with its count.
  const std::string count = "combine-all-crs: the check found 2 errors and 0 warnings\n";
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string problem;  // standard output ahead of what the good category alone gives
    std::string err;      // masked
    // clang-format off
  } rows[] = {
      {{"--sort"}, 1, "", "@ " + init + "\n"},
      {{"--sort", "--format=gnu"}, 1, line, ""},
      {{"--check", "--sort"}, 2, "", "@ " + checked + "\n" + stale + count},
      {{"--diff", "--sort"}, 2, "", "@ " + checked + "\n" + stale + count},
      {{"--check", "--sort", "--format=gnu"}, 2, line, stale + count},
      {{"--check", "--sort", "--format=github"}, 2, annotation, stale},
  };
  // clang-format on
  const std::vector<Node> goodCategory = {File("charts/good/experiments.yaml", "stale\n"),
                                          File("charts/good/e/experiment.yaml", good)};
  for (const auto& row : rows) {
    std::string label;
    for (const std::string& argument : row.arguments) label += argument + " ";
    SCOPED_TRACE(label);
    // What the good category alone gives on standard output.
    std::string alone;
    if (row.exitStatus != 1) {
      TempDir tree;
      Build(tree.path, goodCategory);
      alone = RunToolWith(tree.path, row.arguments).out;
      EXPECT_NE(alone, "");
    }
    Sandbox sandbox;
    Build(sandbox.repo, goodCategory);
    Build(sandbox.repo, {File("charts/.GiT/experiments.yaml", ""), File("charts/.GiT/hooks/experiment.yaml", good),
                         Dir("charts/.GiT/refs")});
    TempDir tools;
    WriteFile(tools.path / "find", "#!/bin/sh\necho \"$1\" >> " + (tools.path / "listed").string() + "\nexec " +
                                       Which("find") + " \"$@\"\n");
    fs::permissions(tools.path / "find", kExecutable);
    WriteFile(tools.path / "listed", "");
    const std::vector<std::string> before = sandbox.Untouchable();

    const RunResult run =
        RunToolWith(sandbox.repo, row.arguments, {}, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"});

    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, row.problem + alone);
    EXPECT_EQ(MaskStamps(run.err), row.err);
    EXPECT_EQ(ReadFile(tools.path / "listed"), row.exitStatus == 1 ? "./charts\n" : "./charts\n./charts/good\n");
    EXPECT_EQ(ReadFile(sandbox.repo / "charts/.GiT/experiments.yaml"), "");
    EXPECT_EQ(ReadFile(sandbox.repo / "charts/good/experiments.yaml"), "stale\n");
    EXPECT_EQ(sandbox.Untouchable(), before);
  }
}

// Only combined files are written: a combined file's open, links followed, must land on
// the "experiments.yaml" of a directory directly below ./charts, before anything is
// emptied; a check meets the same failure. Links between combined files still work.
TEST(Containment, OnlyCombinedFilesAreWritten) {
  const std::string manifest = Manifest("b");
  const std::string combined = std::string(kSep) + manifest + std::string(kSep);
  const std::string refused =
      "unable to initialize ./charts/a/experiments.yaml file, err: open ./charts/a/experiments.yaml: not a combined "
      "file\n";
  const struct {
    std::string label;
    std::string target;  // of the link "./charts/a/experiments.yaml"
    bool combines;       // whether it lands on a combined file
  } rows[] = {
      {"another category's manifest", "../b/e/experiment.yaml", false},
      {"its own category's manifest", "e/experiment.yaml", false},
      {"another file of another category", "../b/notes.yaml", false},
      {"a file directly in ./charts", "../experiments.yaml", false},
      {"a manifest through a directory link", "up/b/e/experiment.yaml", false},
      {"another category's combined file", "../b/experiments.yaml", true},
      {"another category's combined file, climbing back", "../b/e/../experiments.yaml", true},
      {"another category's combined file through a directory link", "up/b/experiments.yaml", true},
  };
  for (const auto& row : rows) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(row.label + (check ? ", checked" : ""));
      Sandbox sandbox;
      Build(sandbox.repo, {Link("charts/a/experiments.yaml", row.target), Link("charts/a/up", ".."),
                           File("charts/a/e/experiment.yaml", Manifest("a")), File("charts/b/experiments.yaml", ""),
                           File("charts/b/notes.yaml", "notes\n"), File("charts/b/e/experiment.yaml", manifest),
                           File("charts/experiments.yaml", "top\n")});
      const std::vector<std::string> before = sandbox.Untouchable();

      const RunResult run = RunToolWith(sandbox.repo, check ? std::vector<std::string>{"--check", "--sort"}
                                                            : std::vector<std::string>{"--sort", "--quiet"});

      EXPECT_EQ(sandbox.Untouchable(), before);
      EXPECT_EQ(ReadFile(sandbox.repo / "charts/b/e/experiment.yaml"), manifest);
      EXPECT_EQ(ReadFile(sandbox.repo / "charts/a/e/experiment.yaml"), Manifest("a"));
      EXPECT_EQ(ReadFile(sandbox.repo / "charts/b/notes.yaml"), "notes\n");
      EXPECT_EQ(ReadFile(sandbox.repo / "charts/experiments.yaml"), "top\n");
      if (!row.combines) {
        EXPECT_EQ(run.exitStatus, check ? 2 : 1);
        // A check's record opens with the file it is about.
        const std::string record = "@ " + (check ? "./charts/a/experiments.yaml: "s : ""s) + refused;
        EXPECT_EQ(MaskStamps(run.err).substr(0, record.size()), record);
        EXPECT_EQ(ReadFile(sandbox.repo / "charts/b/experiments.yaml"), "");
      } else if (check) {
        // The one file holds neither category's bytes, and a run leaves it with the later
        // one's: it is named once, by the path that is not a link, which a patch can change.
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "./charts/b/experiments.yaml\n");
      } else {
        // The file shared by both holds what the later category, b, wrote.
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(ReadFile(sandbox.repo / "charts/b/experiments.yaml"), combined);
      }
    }
  }
}

// The tree's owner swaps a category's combined file, as fast as it can, between a link
// to another category's combined file and a link to that category's manifest, which it
// may not write; the run, as root, never writes the manifest, whichever it meets.
TEST(Containment, CombinedFileSwappedForALinkToAManifestIsNeverWritten) {
  if (!AsNobody()) GTEST_SKIP() << "the swap must be made by a user other than the run's";
  const std::string manifest = Manifest("b");
  Sandbox sandbox;
  Build(sandbox.repo,
        {Link("charts/a/experiments.yaml", "../b/experiments.yaml"), File("charts/b/experiments.yaml", ""),
         File("charts/b/e/experiment.yaml", manifest)},
        true);
  const fs::path protectedManifest = sandbox.repo / "charts/b/e/experiment.yaml";
  ASSERT_EQ(::chown(protectedManifest.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(protectedManifest.parent_path().c_str(), 0, 0), 0);
  fs::permissions(protectedManifest, static_cast<fs::perms>(0644));
  fs::permissions(sandbox.scratch.path, kExecutable);  // for the owner to reach the tree

  const fs::path stop = sandbox.scratch.path / "stop";
  const std::string a = (sandbox.repo / "charts/a").string();
  std::thread swapper([&] {
    (void)RunWrapped(Unprivileged(), "/bin/sh",
                     {"-c",
                      "cd \"$1\" && while [ ! -e \"$2\" ]; do ln -sfn ../b/e/experiment.yaml next && mv -T next "
                      "experiments.yaml; ln -sfn ../b/experiments.yaml next && mv -T next experiments.yaml; done",
                      "sh", a, stop.string()},
                     sandbox.scratch.path);
  });
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    const RunResult run = RunToolWith(sandbox.repo, {"--quiet"});
    if (run.exitStatus != 0) ++refused;
    if (ReadFile(protectedManifest) != manifest) {
      ADD_FAILURE() << "round " << round << ": " << run.err;
      break;
    }
  }
  WriteFile(stop, "");
  swapper.join();
  EXPECT_EQ(ReadFile(protectedManifest), manifest);
  EXPECT_GT(refused, 0);  // the swap was met
}

TEST(Containment, FifosAndDevicesFailAtOnceInsteadOfHanging) {
  struct FifoCase {
    std::string fifo;  // below "repo/"
    std::string log;
  };
  // clang-format off
  const std::vector<FifoCase> cases = {
      {"charts/c/experiments.yaml",
       "@ unable to initialize ./charts/c/experiments.yaml file, err: open ./charts/c/experiments.yaml: not a "
       "regular file\n"},
      {"charts/c/e/experiment.yaml",
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: not a regular file\n"},
  };
  // clang-format on
  for (const FifoCase& row : cases) {
    SCOPED_TRACE(row.fifo);
    Sandbox sandbox;
    Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), Dir("charts/c/e")});
    fs::remove(sandbox.repo / row.fifo);
    ASSERT_EQ(::mkfifo((sandbox.repo / row.fifo).c_str(), 0644), 0);

    const RunResult run = RunTool(sandbox.repo, {}, {"timeout", "20"});

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(MaskStamps(run.err), row.log);
  }
}

TEST(Containment, ListingEntriesThatClimbAreSkipped) {
  // A name "..\n" lists as "./charts/.." and an empty piece, ".\n" as "./charts/." and an
  // empty piece; the same one level down. Taken as entries, they would rewrite the
  // repository's root file and gather the manifests placed where they lead.
  Sandbox sandbox;
  const std::string good = Manifest("good");
  Build(sandbox.repo,
        {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", good), Dir("charts/..\n"),
         Dir("charts/.\n"), Dir("charts/c/..\n"), Dir("charts/c/.\n"), File("charts/experiments.yaml", ""),
         File("charts/experiment.yaml", Manifest("climbed")), File("charts/c/experiment.yaml", Manifest("itself"))});
  const std::vector<std::string> before = sandbox.Untouchable();

  const RunResult run = RunTool(sandbox.repo);

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(sandbox.Untouchable(), before);
  EXPECT_EQ(ReadFile(sandbox.repo / "charts/experiments.yaml"), "");
  const std::string combined = std::string(kSep) + good + std::string(kSep);
  EXPECT_EQ(ReadFile(sandbox.repo / "charts/c/experiments.yaml"), combined);
  EXPECT_EQ(MaskStamps(run.err), Printed("./charts/c", combined)) << run.err;
}

TEST(Containment, ChartsRootThatIsNotADirectoryFails) {
  const std::string record = "@ unable to get chart categories details, err: ./charts: not a directory\n";
  struct RootCase {
    std::string label;
    std::vector<Node> tree;  // below "repo/"
  };
  // clang-format off
  const std::vector<RootCase> cases = {
      {"a regular file", {File("charts", "")}},
      {"a dangling link", {Link("charts", "missing")}},
      {"a link to a directory", {Dir("real/c"), File("real/c/experiments.yaml", ""), Link("charts", "real")}},
  };
  // clang-format on
  for (const RootCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir scratch;
    Build(scratch.path, row.tree);
    const RunResult run = RunTool(scratch.path);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(MaskStamps(run.err), record);
  }
}

// The tree's owner exchanges ./charts, every few milliseconds, with a link to a directory
// outside that only root may read (renameat2's RENAME_EXCHANGE), while root checks the
// tree: "find" is handed ./charts and ./charts/secret by their paths and lists the
// directory outside now and then, but no report names an entry of it. A line that is no
// piece of a name in the directory the run holds is only counted.
TEST(Containment, ASwappedChartsLeaksNoNameFromOutside) {
  Sandbox sandbox;
  Build(sandbox.scratch.path,
        {File("repo/charts/secret/experiments.yaml", "stale\n"),
         File("repo/charts/secret/e/experiment.yaml", Manifest("good")), Dir("hidden/secret/topsecret-experiment"),
         Dir("hidden/topsecret-category"), Link("repo/swap", "../hidden")});
  fs::permissions(sandbox.scratch.path / "hidden", static_cast<fs::perms>(0700));
  const fs::path charts = sandbox.repo / "charts";
  const fs::path swap = sandbox.repo / "swap";
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Nothing but system calls in the child of a process that may run threads.
    const timespec pause{.tv_sec = 0, .tv_nsec = 2'000'000};
    for (;;) {
      (void)::renameat2(AT_FDCWD, charts.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      (void)::nanosleep(&pause, nullptr);
    }
  }
  constexpr int kRuns = 200;
  int swapped = 0;  // runs that saw the directory outside
  for (int attempt = 0; attempt < kRuns && !HasFailure(); ++attempt) {
    for (const char* format : {"--format=gnu", "--format=json"}) {
      SCOPED_TRACE(std::to_string(attempt) + " " + format);
      const RunResult run =
          RunWrapped(attempt % 2 == 0 ? Wrapper{} : OneCpu(), CRS_BINARY, {"--check", format}, sandbox.repo);
      EXPECT_EQ(run.out.find("topsecret"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("topsecret"), std::string::npos) << run.err;
      swapped += run.out.find(" nothing in ./charts") != std::string::npos ? 1 : 0;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  if (fs::is_symlink(charts)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, charts.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  RecordProperty("runs that listed the directory outside", swapped);
}

// A rename anywhere on the machine that races with a lookup through ".." makes openat2
// answer EAGAIN; renames in a loop beside the run must change no record.
TEST(Containment, RenamesElsewhereChangeNoRecord) {
  // Many links through "..", and a link to itself, which fails as a loop.
  const std::string good = Manifest("good");
  std::vector<Node> linked = {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", good)};
  for (int i = 0; i < 40; ++i) {
    linked.push_back(Link("charts/c/l" + std::to_string(i) + "/experiment.yaml", "../e/experiment.yaml"));
  }
  const std::vector<std::vector<Node>> trees = {
      linked, {File("charts/c/experiments.yaml", ""), Link("charts/c/loop/experiment.yaml", "experiment.yaml")}};
  for (const std::vector<Node>& nodes : trees) {
    TempDir tree;
    Build(tree.path, nodes);
    const RunResult quiet = RunTool(tree.path);
    ASSERT_NE(quiet.err, "");
    const RenameChurn churn;
    for (int run = 0; run < 150; ++run) {
      const RunResult churned = RunTool(tree.path);
      ASSERT_EQ(churned.exitStatus, quiet.exitStatus) << churned.err;
      ASSERT_EQ(MaskStamps(churned.err), MaskStamps(quiet.err)) << "run " << run;
    }
  }
}

}  // namespace
}  // namespace crs::test
