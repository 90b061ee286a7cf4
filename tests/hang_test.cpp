// SPDX-License-Identifier: Apache-2.0
// A run never waits unseen and never ends unheard: a lock held by someone else is
// announced in every format, an output that cannot be written is reported on standard
// error with the failure status, and a combined file swapped for a FIFO before "cat"
// cannot make "cat" block, nor a file that may not be read, for which none is started.
// End to end, with the real binary, "find", "cat" and flock(1).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;

const std::string kGood = Manifest("good");

// The words of a wrapper, each quoted for the shell.
std::string Quoted(const Wrapper& words) {
  std::string quoted;
  for (const std::string& word : words) {
    std::string escaped = word;
    ReplaceAll(escaped, "'", "'\\''");
    quoted += "'" + escaped + "' ";
  }
  return quoted;
}

// --- A held lock --------------------------------------------------------------------

// Someone who may only read ./charts holds a shared lock on it (flock(1)); the tool,
// started meanwhile, must say that it waits, and finish once the lock is let go. The
// holder takes the lock before the tool starts and lets it go once the tool said so,
// or, should it never say so, after a while, so that a silent wait fails rather than
// hangs.
TEST(HeldLock, IsAnnouncedInEveryFormat) {
  const std::string waiting = "waiting for another run on ./charts to finish\n";
  const struct {
    std::vector<std::string> options;
    int exitStatus;
    std::string log;  // stamps masked
    std::string out;
    // clang-format off
  } rows[] = {
      {{}, 0, "@ " + waiting + Printed("./charts/c", std::string(kSep) + kGood + std::string(kSep)), ""},
      {{"--quiet"}, 0, "@ " + waiting, ""},
      {{"--format=gnu"}, 0, "@ " + waiting, ""},
      {{"--format=github"}, 0, "@ " + waiting, ""},
      {{"--check", "--format=gnu"}, 0, "@ " + waiting, ""},
      {{"--check", "--format=github"}, 0, "@ " + waiting, ""},
      {{"--diff"}, 0, "@ " + waiting, ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    std::string options;
    for (const std::string& option : row.options) options += option + " ";
    SCOPED_TRACE(options);
    TempDir tree;
    Build(tree.path, {File("charts/c/experiments.yaml", std::string(kSep) + kGood + std::string(kSep)),
                      File("charts/c/e/experiment.yaml", kGood)});
    fs::permissions(tree.path, kExecutable);  // the holder's way in
    // The holder reads its orders from "in" and says "held" on "out" once it holds the lock.
    for (const char* fifo : {"in", "out"}) {
      ASSERT_EQ(::mkfifo((tree.path / fifo).c_str(), 0666), 0);
      fs::permissions(tree.path / fifo, static_cast<fs::perms>(0666));
    }
    const std::string script = Quoted(Unprivileged()) + Quoted({Which("flock"), "--shared", "./charts"}) +
                               "sh -c 'echo held; read order' <in >out &\n"
                               "exec 3>in\n"
                               "read held <out\n"
                               "\"$0\" \"$@\" 2>err 3>&- & tool=$!\n"
                               "tries=0\n"
                               "until grep -qs 'waiting for another run' err || [ $tries -ge 3000 ]; do\n"
                               "  sleep 0.01; tries=$((tries + 1))\n"
                               "done\n"
                               "exec 3>&-\n"
                               "wait $tool; status=$?\n"
                               "cat err >&2\n"
                               "exit $status\n";

    const RunResult run = RunWrapped({"sh", "-c", script}, CRS_BINARY, row.options, tree.path);

    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_EQ(run.out, row.out);
  }
}

// --- Output that cannot be written --------------------------------------------------

// Standard output on /dev/full: whatever the run had to write there is lost, which is
// a failure of the run, told on standard error, with the failure status of its mode.
TEST(FullOutput, IsAFailureToldOnStandardError) {
  const std::string duplicate = Manifest("good", "  other: true\n");
  const std::string noKind = "apiVersion: v1\nmetadata:\n  name: bad\n";
  const std::string noKindRecord =
      "@ unable to extract the CR name, err: Object 'Kind' is missing in "
      "'{\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"bad\"}}'\n";
  const std::string stale =
      "@ unable to print ./charts/c/experiments.yaml file, err: write standard output: no space "
      "left on device\n";
  // A text check's record opens with its file.
  const std::string checkedStale = "@ ./charts/c/experiments.yaml: " + stale.substr(2);
  const struct {
    std::string label;
    std::vector<std::string> options;
    std::vector<Node> tree;  // beside the category's combined file, which is stale
    int exitStatus;
    std::string log;
    // clang-format off
  } rows[] = {
      {"a text check's stale path", {"--check"}, {}, 2, checkedStale},
      {"a diff", {"--diff"}, {}, 2, checkedStale},
      {"a gnu check's stale file", {"--check", "--format=gnu"}, {}, 2, stale},
      {"a github check's stale file", {"--check", "--format=github"}, {}, 2, stale},
      {"a gnu run's warning", {"--sort", "--format=gnu"}, {File("charts/c/f/experiment.yaml", duplicate)}, 1,
       "@ unable to print ./charts/c/f/experiment.yaml warning, err: write standard output: no space left on device\n"},
      // GitHub's warnings wait for every error, of which the stale file's line is lost first.
      {"a github check's warning", {"--sort", "--check", "--format=github"}, {File("charts/c/f/experiment.yaml", duplicate)}, 2,
       "@ unable to print ./charts/c/experiments.yaml file, err: write standard output: no space left on device\n"},
      {"a gnu run's failure", {"--format=gnu"}, {File("charts/c/f/experiment.yaml", noKind)}, 1,
       noKindRecord},
      {"a github check's failure", {"--check", "--format=github"}, {File("charts/c/f/experiment.yaml", noKind)}, 2,
       noKindRecord},
      {"a gnu run with nothing to tell", {"--format=gnu"}, {}, 0, ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    std::vector<Node> nodes = {File("charts/c/experiments.yaml", "stale\n"), File("charts/c/e/experiment.yaml", kGood)};
    nodes.insert(nodes.end(), row.tree.begin(), row.tree.end());
    Build(tree.path, nodes);
    // One CPU, so that the listing's order alone decides which experiment comes first.
    Wrapper wrapper = OneCpu();
    wrapper.insert(wrapper.end(), {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});

    const RunResult run = RunWrapped(wrapper, CRS_BINARY, row.options, tree.path);

    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(MaskStamps(run.err), row.log);
  }
}

// --- A listing started ahead ----------------------------------------------------------

// The second category's "find" is started while the first one is combined, and never
// ends. The run stops in the first category (a manifest without a name) and ends as it
// does when every find ends at once: its record, its status, its files, and no child of
// it left. The hanging "find" holds a lock on a file for as long as it lives.
TEST(ListingAhead, ThatNeverEndsDiesWithTheRun) {
  TempDir scratch;
  const fs::path lock = scratch.path / "lock";
  Build(scratch.path, {File("lock", ""), File("tools/find",
                                              "#!/bin/sh\n[ \"$1\" = ./charts/b ] && { exec 9>>'" + lock.string() +
                                                  "'; " + Which("flock") + " 9; exec " + Which("sleep") +
                                                  " 100000; }\nexec " + Which("find") + " \"$@\"\n",
                                              kExecutable)});
  const std::string path = (scratch.path / "tools").string() + ":" + fs::path(Which("find")).parent_path().string() +
                           ":" + fs::path(Which("cat")).parent_path().string();
  const std::vector<Node> nodes = {File("charts/a/experiments.yaml", "stale\n"),
                                   File("charts/a/e/experiment.yaml", "kind: Pod\nmetadata:\n  labels: {}\n"),
                                   File("charts/b/experiments.yaml", "stale\n"),
                                   File("charts/b/e/experiment.yaml", kGood)};
  for (const Wrapper& cpus : {Wrapper{}, OneCpu()}) {
    SCOPED_TRACE(cpus.empty() ? "all CPUs" : "one CPU");
    TempDir reference;
    Build(reference.path, nodes);
    const RunResult expected = RunWrapped(cpus, CRS_BINARY, {"--sort"}, reference.path);
    TempDir tree;
    Build(tree.path, nodes);
    Wrapper guarded = {Which("timeout"), "-k", "5", "60"};
    guarded.insert(guarded.end(), cpus.begin(), cpus.end());

    const RunResult run = RunWrapped(guarded, CRS_BINARY, {"--sort"}, tree.path, {"PATH=" + path});

    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(expected.exitStatus, 1);
    EXPECT_EQ(MaskStamps(run.err), MaskStamps(expected.err));
    for (const char* file : {"charts/a/experiments.yaml", "charts/b/experiments.yaml"}) {
      EXPECT_EQ(ReadFile(tree.path / file), ReadFile(reference.path / file)) << file;
    }
    const FileDescriptor held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0) << "a find started ahead outlived the run";
  }
}

// --- The print of a combined file ---------------------------------------------------

// A combined file that its owner may write but not read: the run cannot hand it to
// "cat", and starts none, since the path it would give "cat" may lead to a FIFO outside
// by then. The record says why in the words of the file errors, with the path that "cat"
// would have been given, on one CPU and on all, with -C too. A "cat" ahead on PATH marks
// that it was started.
TEST(Print, OfAFileThatMayNotBeReadStartsNoCat) {
  TempDir tools;
  fs::permissions(tools.path, static_cast<fs::perms>(0755));
  WriteProgramAhead(tools.path, "cat", ": > cat-started\n");
  const std::string refused =
      "@ Error String: cat: ./charts/c/experiments.yaml: permission denied\n"
      "@ data: \n";
  const struct {
    std::string label;
    std::vector<std::string> arguments;
    Wrapper cpus;
    std::string log;
    // clang-format off
  } rows[] = {
      {"all CPUs", {}, {}, "@ validating combined charts for: ./charts/c\n" + refused},
      {"one CPU", {}, OneCpu(), "@ validating combined charts for: ./charts/c\n" + refused},
      {"-C repo", {"-C", "repo"}, {}, "@ validating combined charts for: repo/charts/c\n" + refused},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir top;
    fs::permissions(top.path, static_cast<fs::perms>(0755));
    const fs::path repo = top.path / "repo";
    Build(repo,
          {File("charts/c/experiments.yaml", "stale\n", static_cast<fs::perms>(0222)),
           File("charts/c/e/experiment.yaml", kGood)},
          true);
    Wrapper wrapper = row.cpus;
    const Wrapper unprivileged = Unprivileged();
    wrapper.insert(wrapper.end(), unprivileged.begin(), unprivileged.end());

    const RunResult run = RunWrapped(wrapper, CRS_BINARY, row.arguments, row.arguments.empty() ? repo : top.path,
                                     {"PATH=" + tools.path.string() + ":/usr/bin:/bin"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_FALSE(fs::exists(repo / "cat-started") || fs::exists(top.path / "cat-started"));
  }
}

// The tree's owner swaps the combined file for a link to a FIFO outside ./charts that
// nobody writes, and back for a file, over and over, while runs follow one another:
// each run ends, with the records of a file that changed while being printed where the
// swap lands after its last write, or with the failure of an open that leads outside.
TEST(Print, OfAFileSwappedForAFifoEnds) {
  TempDir scratch;
  const fs::path repo = scratch.path / "repo";
  const fs::path fifo = scratch.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string combined = std::string(kSep) + kGood + std::string(kSep);
  Build(repo, {File("charts/c/experiments.yaml", combined), File("charts/c/e/experiment.yaml", kGood)}, true);
  // The swaps stay beside the combined file, in files that no listing takes for a category.
  const std::string swapper =
      "while [ ! -e stop ]; do\n"
      "  ln -sf '" +
      fifo.string() +
      "' charts/c/link && mv -f charts/c/link charts/c/experiments.yaml\n"
      "  : > charts/c/plain && mv -f charts/c/plain charts/c/experiments.yaml\n"
      "done\n";
  Wrapper owner = Unprivileged();
  owner.insert(owner.end(), {"sh", "-c"});
  std::thread swapping([&] { (void)RunWrapped(owner, swapper, {}, repo); });

  const std::string printed = Printed("./charts/c", combined);
  const std::string changed =
      "@ validating combined charts for: ./charts/c\n"
      "@ unable to print ./charts/c/experiments.yaml file, err: it changed while being printed\n"
      "@ data: \n";
  constexpr int kRuns = 300;
  int changes = 0;
  for (int attempt = 0; attempt < kRuns && !HasFailure(); ++attempt) {
    SCOPED_TRACE(attempt);
    // A "cat" blocked on the FIFO would keep the run from ending: "timeout" ends it then.
    const RunResult run = RunTool(repo, {}, {Which("timeout"), "-k", "5", "60"});
    const std::string log = MaskStamps(run.err);
    if (run.exitStatus == 0) {
      EXPECT_TRUE(log == printed || log == changed) << log;
      changes += log == changed ? 1 : 0;
    } else {
      EXPECT_EQ(run.exitStatus, 1) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_TRUE(log.starts_with("@ unable to initialize ./charts/c/experiments.yaml file, err: ") ||
                  log.starts_with("@ unable to copy data for ./charts/c/e experiment, err: "))
          << log;
    }
  }
  WriteFile(repo / "stop", "");
  swapping.join();
  RecordProperty("changed while being printed", changes);
}

}  // namespace
}  // namespace crs::test
