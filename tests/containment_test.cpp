// SPDX-License-Identifier: Apache-2.0
// The run on an untrusted tree: nothing outside ./charts, nor in a .git, is read or changed,
// nothing but a regular file is opened, and every way the run can end leaves a record.
// End to end, with the real binary, "find" and "cat", on trees that sit beside a
// sentinel file outside the repository.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system/file_io.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view kSecret = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: token\n";

// Credentials without a kind, which a failed name reading would quote.
constexpr std::string_view kCredentials = "{\"token\": \"s3cr3t\"}\n";

constexpr std::string_view kHook = "#!/bin/sh\nexit 0\n";

// A repository below a scratch directory that also holds files the run must never touch:
// "outside/experiments.yaml", "outside/experiment.yaml" and "creds.json" beside "repo/";
// at the repository's root, outside "./charts", "repo/experiments.yaml",
// "repo/creds.json" and the git hook and configuration in "repo/.git".
struct Sandbox {
  TempDir scratch;
  fs::path repo = scratch.path / "repo";
  fs::path outside = scratch.path / "outside";

  Sandbox() {
    Build(scratch.path,
          {File("outside/experiments.yaml", std::string(kSecret)),
           File("outside/experiment.yaml", std::string(kSecret)), File("creds.json", std::string(kCredentials)),
           File("repo/experiments.yaml", std::string(kSecret)), File("repo/creds.json", std::string(kCredentials)),
           File("repo/.git/hooks/pre-commit", std::string(kHook), kExecutable),
           File("repo/.git/config", "[core]\n\tbare = false\n"), Dir("repo/charts")});
  }

  // Every file outside "./charts" with its bytes, to compare before and after a run.
  [[nodiscard]] std::vector<std::string> Untouchable() const {
    std::vector<std::string> files;
    for (const fs::path& file :
         {outside / "experiments.yaml", outside / "experiment.yaml", scratch.path / "creds.json",
          repo / "experiments.yaml", repo / "creds.json", repo / ".git/hooks/pre-commit", repo / ".git/config"}) {
      files.push_back(file.string() + "\n" + ReadFile(file));
    }
    return files;
  }
};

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

RunResult RunCrs(const fs::path& directory, std::vector<std::string> arguments, const Wrapper& wrapper = {},
                 std::vector<std::string> environment = {}) {
  return RunWrapped(wrapper, CRS_BINARY, std::move(arguments), directory, std::move(environment));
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
      "./charts";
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
      alone = RunCrs(tree.path, row.arguments).out;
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

    const RunResult run = RunCrs(sandbox.repo, row.arguments, {}, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"});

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

      const RunResult run = RunCrs(sandbox.repo, check ? std::vector<std::string>{"--check", "--sort"}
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

// A category's "cat" may still run while the next category is combined: its print is
// told before anything the next one says, a combined file that both share is not
// emptied under the earlier print, and a shorter print after a longer one shows only
// its own bytes.
TEST(Containment, PrintsKeepTheirPlaceWhileTheNextCategoryIsCombined) {
  const std::string longer = Manifest("a", "  text: " + std::string(300, 'x') + "\n");
  const std::string a = std::string(kSep) + longer + std::string(kSep);
  const std::string b = std::string(kSep) + Manifest("b") + std::string(kSep);
  const struct {
    std::string label;
    std::vector<Node> b;  // the category after "a"
    int exitStatus;
    std::string after;  // the records after a's print
  } rows[] = {
      {"a combined file shared with the earlier category",
       {Link("charts/b/experiments.yaml", "../a/experiments.yaml"), File("charts/b/e/experiment.yaml", Manifest("b"))},
       0,
       Printed("./charts/b", b)},
      {"a shorter print after a longer one",
       {File("charts/b/experiments.yaml", ""), File("charts/b/e/experiment.yaml", Manifest("b"))},
       0,
       Printed("./charts/b", b)},
      {"a failure in the next category",
       {File("charts/b/experiments.yaml", ""), File("charts/b/e/experiment.yaml", "kind: Nameless\n")},
       1,
       "@ unable to extract the CR name, err: <nil>\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 20; ++round) {
      TempDir tree;
      Build(tree.path, {File("charts/a/experiments.yaml", ""), File("charts/a/e/experiment.yaml", longer)});
      Build(tree.path, row.b);
      const RunResult run = RunCrs(tree.path, {"--sort"});
      ASSERT_EQ(run.exitStatus, row.exitStatus) << run.err;
      ASSERT_EQ(MaskStamps(run.err), Printed("./charts/a", a) + row.after);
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
    const RunResult run = RunCrs(sandbox.repo, {"--quiet"});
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

TEST(Containment, FileSizeLimitEndsInTheWriteRecord) {
  Sandbox sandbox;
  Build(sandbox.repo, {File("charts/c/experiments.yaml", ""),
                       File("charts/c/e/experiment.yaml", Manifest("big") + "data: " + std::string(8192, 'x') + "\n")});

  // A limit of 4 KiB: the separator fits, the manifest does not.
  const RunResult run = RunTool(sandbox.repo, {}, {"sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\""});

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(MaskStamps(run.err),
            "@ unable to copy data for ./charts/c/e experiment, err: write ./charts/c/experiments.yaml: file too "
            "large\n");
}

TEST(Containment, ChildrenGetTheSignalsTheyExpect) {
  // A "find" that reports an ignored SIGXFSZ (signal 25, bit 24 of SigIgn) and otherwise
  // runs the real one; the tool itself starts with SIGCHLD ignored, as a parent may leave it.
  TempDir tools;
  WriteProgramAhead(tools.path, "find",
                    "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                    "[ $(( 0x$mask >> 24 & 1 )) -eq 0 ] || { echo 'SIGXFSZ ignored' >&2; exit 1; }\n");
  Sandbox sandbox;
  const std::string good = Manifest("good");
  Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", good)});

  const RunResult run = RunTool(sandbox.repo, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"},
                                {"sh", "-c", "trap '' CHLD && exec \"$0\" \"$@\""});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(MaskStamps(run.err), Printed("./charts/c", std::string(kSep) + good + std::string(kSep)));
}

TEST(Containment, RunsAtOnceTakeTurns) {
  Sandbox sandbox;
  std::vector<Node> tree;
  std::string expected(kSep);
  for (int c = 0; c < 4; ++c) {
    tree.push_back(File("charts/c" + std::to_string(c) + "/experiments.yaml", ""));
    for (int e = 0; e < 150; ++e) {
      const std::string manifest = Manifest("e" + std::to_string(e), "  padding: " + std::string(2000, 'p') + "\n");
      tree.push_back(File("charts/c" + std::to_string(c) + "/e" + std::to_string(e) + "/experiment.yaml", manifest));
    }
  }
  Build(sandbox.repo, tree);
  ASSERT_EQ(RunTool(sandbox.repo).exitStatus, 0);
  std::vector<std::string> alone;
  for (int c = 0; c < 4; ++c)
    alone.push_back(ReadFile(sandbox.repo / ("charts/c" + std::to_string(c)) / "experiments.yaml"));

  const RunResult both = RunTool(sandbox.repo, {}, {"sh", "-c", "\"$0\" 2>/dev/null & \"$0\" 2>/dev/null & wait"});

  EXPECT_EQ(both.exitStatus, 0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(ReadFile(sandbox.repo / ("charts/c" + std::to_string(c)) / "experiments.yaml"),
              alone[static_cast<std::size_t>(c)])
        << c;
  }
}

// Someone who owns the tree swaps the combined file, between the run's last write and
// "cat", for a link to a file only root may read, to a FIFO outside that nobody writes,
// or for other bytes: the run logs only bytes it wrote, and ends. A "cat" ahead on PATH
// does the swap, as the tree's owner, before the real one runs, so that the race is
// lost every time: "cat" reads the file the run handed it, whatever its name leads to
// by then, and a change of that file's bytes is told.
TEST(Containment, PrintLogsOnlyWhatTheRunWrote) {
  const std::string good = Manifest("good");
  const std::string combined = std::string(kSep) + good + std::string(kSep);
  std::string sameLength = combined;
  sameLength.back() = '#';
  const std::string changed =
      "@ validating combined charts for: ./charts/c\n"
      "@ unable to print ./charts/c/experiments.yaml file, err: it changed while being printed\n"
      "@ data: \n";
  const struct {
    std::string label;
    std::string swap;  // shell commands on "$1", the combined file's path; @SECRET@ is the secret file
    std::string log;
    // clang-format off
  } rows[] = {
      {"swapped for a link to a file only root may read", "rm -f \"$1\" && ln -s @SECRET@ \"$1\"",
       Printed("./charts/c", combined)},
      {"swapped for a link to a FIFO outside", "rm -f \"$1\" && ln -s @FIFO@ \"$1\"", Printed("./charts/c", combined)},
      {"swapped for other bytes of the same length", "printf '%s' '" + sameLength + "' > \"$1.new\" && mv \"$1.new\" \"$1\"",
       Printed("./charts/c", combined)},
      {"overwritten with other bytes of the same length", "printf '%s' '" + sameLength + "' > \"$1\"", changed},
      {"appended to", "echo more >> \"$1\"", changed},
      {"swapped for the same bytes", "cp \"$1\" \"$1.new\" && mv \"$1.new\" \"$1\"", Printed("./charts/c", combined)},
      {"left alone", "true", Printed("./charts/c", combined)},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Sandbox sandbox;
    const fs::path secret = sandbox.scratch.path / "secret";
    WriteFile(secret, "root's own secret\n");
    fs::permissions(secret, static_cast<fs::perms>(0600));
    const fs::path fifo = sandbox.scratch.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", good)}, true);
    TempDir tools;
    fs::permissions(tools.path, kExecutable);
    std::string swap = row.swap;
    ReplaceAll(swap, "@SECRET@", secret.string());
    ReplaceAll(swap, "@FIFO@", fifo.string());
    std::string owner;
    for (const std::string& word : Unprivileged()) owner += word + " ";
    WriteFile(
        tools.path / "cat", "#!/bin/sh\n" + owner + "sh -c '" +
                                [&] {
                                  std::string quoted = swap;
                                  ReplaceAll(quoted, "'", "'\\''");
                                  return quoted;
                                }() +
                                "' sh ./charts/c/experiments.yaml\nexec " + Which("cat") + " \"$@\"\n");
    fs::permissions(tools.path / "cat", kExecutable);

    // A "cat" blocked on the FIFO would keep the run from ending: "timeout" ends it then.
    const RunResult run =
        RunTool(sandbox.repo, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"}, {Which("timeout"), "-k", "5", "60"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_EQ(run.err.find("secret"), std::string::npos);
  }
}

// Someone who may write the combined file rewrites two of its bytes between the run's
// last write and "cat", so that its XXH3 hash with the library's public default secret
// stays the same: a lane of the input that equals the secret's bytes there multiplies to
// nothing whatever the lane's other half holds, and that half is added once more, into
// a sum that a change of the same lane of another stripe takes back. With the run's own
// secret the change is told. A "cat" ahead on PATH rewrites the bytes in place.
TEST(Containment, PrintIsNotFooledByAChosenCollision) {
  // Bytes 8 to 11 and 16 to 19 of xxHash's public default secret (XXH3_kSecret), which
  // the first lane of the second and of the third stripe of 64 bytes meet.
  constexpr std::string_view kSecretAt8 = "\x7c\x01\x81\x2c";
  constexpr std::string_view kSecretAt16 = "\xde\xd4\x6d\xe9";
  // A JSON manifest, whose reader reads its first value only, and bytes of its choice.
  std::string combined = std::string(kSep) + R"({"kind":"K","metadata":{"name":"collide"}})" + "\n";
  combined.resize(64, '#');
  combined.append(kSecretAt8).append("a");
  combined.resize(128, '#');
  combined.append(kSecretAt16).append("b");
  combined.resize(300 - kSep.size(), '#');
  const std::string manifest = combined.substr(kSep.size());
  combined += kSep;
  std::string forged = combined;
  forged[68] = 'b';
  forged[132] = 'a';
  ASSERT_NE(forged, combined);
  ASSERT_EQ(XXH3_64bits(forged.data(), forged.size()), XXH3_64bits(combined.data(), combined.size()));

  Sandbox sandbox;
  Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", manifest)});
  TempDir tools;
  WriteProgramAhead(tools.path, "cat",
                    "printf b | dd of=./charts/c/experiments.yaml bs=1 seek=68 conv=notrunc 2>/dev/null\n"
                    "printf a | dd of=./charts/c/experiments.yaml bs=1 seek=132 conv=notrunc 2>/dev/null\n");
  for (const Wrapper& cpus : {Wrapper{}, OneCpu()}) {
    SCOPED_TRACE(cpus.empty() ? "all CPUs" : "one CPU");
    WriteFile(sandbox.repo / "charts/c/experiments.yaml", "");
    const RunResult run = RunTool(sandbox.repo, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"}, cpus);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(ReadFile(sandbox.repo / "charts/c/experiments.yaml"), forged);
    EXPECT_EQ(MaskStamps(run.err),
              "@ validating combined charts for: ./charts/c\n"
              "@ unable to print ./charts/c/experiments.yaml file, err: it changed while being printed\n"
              "@ data: \n");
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
struct RenameChurn {
  RenameChurn() {
    WriteFile(directory.path / "a", "");
    churn = std::thread([this] {
      const fs::path a = directory.path / "a";
      const fs::path b = directory.path / "b";
      while (!stop.load()) {
        ::rename(a.c_str(), b.c_str());
        ::rename(b.c_str(), a.c_str());
      }
    });
  }
  ~RenameChurn() {
    stop.store(true);
    churn.join();
  }
  RenameChurn(const RenameChurn&) = delete;
  RenameChurn& operator=(const RenameChurn&) = delete;

  TempDir directory;
  std::atomic<bool> stop{false};
  std::thread churn;
};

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

// The same below the run: an open through ".." under renames never answers EAGAIN.
TEST(OpenInRepository, RenamesElsewhereAreNoFailure) {
  TempDir scratch;
  Build(scratch.path,
        {File("charts/c/e/experiment.yaml", "x"), Link("charts/c/l/experiment.yaml", "../e/experiment.yaml")});
  const FileDescriptor charts = OpenRoot(scratch.path / "charts");
  const RenameChurn churn;
  for (int i = 0; i < 20000; ++i) {
    for (const std::string path : {"./charts/c/e/../e/experiment.yaml", "./charts/c/l/experiment.yaml"}) {
      const Opened opened = OpenInRepository(charts.Get(), path, O_RDONLY);
      ASSERT_TRUE(opened) << path << ": " << MessageOf(OpenError(path, opened.error()));
    }
  }
}

// The walk that stands in for openat2 on older kernels resolves every path as the kernel does.
// The kernel's own resolution beneath `root`, with no rule of the tool's on top. A lookup
// through ".." answers "try again" while a rename races with it anywhere on the machine
// (the churn of the tests beside this one): it is asked again until it answers.
Opened OpenBeneathByKernel(int root, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long opened = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (opened >= 0) return FileDescriptor(static_cast<int>(opened));
    // The kernel says EXDEV where the way leads outside, which the walk names as a rule.
    if (errno == EXDEV) return std::unexpected(OpenFailure{.rule = Rule::kOutside, .number = 0});
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(Refusal(errno));
  }
}

TEST(OpenBeneathByWalk, AgreesWithTheKernel) {
  if (const Opened probe = OpenBeneathByKernel(AT_FDCWD, "."); !probe && probe.error() == Refusal(ENOSYS)) {
    GTEST_SKIP() << "no openat2 on this kernel";
  }
  TempDir scratch;
  Build(scratch.path, {File("outside.txt", "x"), File("repo/a/file", "a"), Dir("repo/b"), Link("repo/a/inside", "file"),
                       Link("repo/a/chain", "inside"), Link("repo/a/here", "."), Link("repo/a/dir", "../b"),
                       Link("repo/a/climb", "../../outside.txt"), Link("repo/a/absolute", "/etc/hostname"),
                       Link("repo/a/dangling", "missing"), Link("repo/a/loop", "loop"), Link("repo/a/top", "..")});
  const FileDescriptor root(::open((scratch.path / "repo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.IsOpen());
  for (const std::string path : {"a/file", "./a/./file", "a/inside", "a/chain", "a/here/file", "a/dir", "a/../a/file",
                                 "a/top/a/file", "a/top", "a/climb", "a/absolute", "a/dangling", "a/loop", "a/file/x",
                                 "a/missing", "../outside.txt", "a/../../outside.txt", "/etc/hostname"}) {
    SCOPED_TRACE(path);
    const Opened byWalk = OpenBeneathByWalk(root.Get(), path, O_RDONLY | O_CLOEXEC);
    const Opened byKernel = OpenBeneathByKernel(root.Get(), path);
    ASSERT_EQ(byWalk.has_value(), byKernel.has_value());
    if (!byWalk) {
      EXPECT_EQ(byWalk.error(), byKernel.error());
      continue;
    }
    struct stat walked{};
    struct stat resolved{};
    ASSERT_EQ(::fstat(byWalk->Get(), &walked), 0);
    ASSERT_EQ(::fstat(byKernel->Get(), &resolved), 0);
    EXPECT_EQ(walked.st_ino, resolved.st_ino);
  }
}

}  // namespace
}  // namespace crs::test
