// SPDX-License-Identifier: Apache-2.0
// Faults that the run must survive with its documented record and status: the tree
// changing between listing and reading, utilities that cannot run, fail or are killed,
// floods on both streams of a child, interrupted system calls, and files or outputs too
// large for memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "read_ahead/pool.hpp"
#include "run/combined_file.hpp"
#include "system/command_runner.hpp"
#include "system/log.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kManifest = "apiVersion: v1\nkind: Pod\nmetadata:\n  name: alpha\n";

// --- Trees and runs -----------------------------------------------------------------

// The usual tree: one category holding one experiment.
std::vector<Node> Category() {
  return {File("charts/c/experiments.yaml", "stale\n"), File("charts/c/e/experiment.yaml", kManifest)};
}

// The tool with `path` for PATH, as the unprivileged user when asked to.
RunResult RunWithPath(const fs::path& root, const std::string& path, bool unprivileged = false) {
  return RunTool(root, {"PATH=" + path}, unprivileged ? Unprivileged() : Wrapper{});
}

// PATH with `tools` ahead of the directories of the real "find" and "cat".
std::string PathWith(const fs::path& tools) {
  return tools.string() + ":" + fs::path(Which("find")).parent_path().string() + ":" +
         fs::path(Which("cat")).parent_path().string();
}

// A directory of programs for PATH, open to the unprivileged user too.
struct ToolsDirectory : TempDir {
  ToolsDirectory() { fs::permissions(path, static_cast<fs::perms>(0755)); }
};

// The records that close the usual category once its one manifest was accepted.
std::string Accepted() { return "@ validating combined charts for: ./charts/c\n@ data: ---\n" + kManifest + "\n---\n"; }

// --- The tree changes between listing and reading -------------------------------------

// A "find" that lists like the real one, then changes the tree when it has listed the
// category: the tool reads what the listing named only after the lister has ended.
TEST(TreeChanges, BetweenListingAndReading) {
  const struct {
    const char* label;
    const char* change;  // shell commands, run in the tree's root
    int exitStatus;
    std::string log;
    // clang-format off
  } rows[] = {
      {"the manifest vanishes", "rm ./charts/c/e/experiment.yaml", 0,
       "@ validating combined charts for: ./charts/c\n@ data: ---\n"},
      {"the experiment directory vanishes", "rm -r ./charts/c/e", 0,
       "@ validating combined charts for: ./charts/c\n@ data: ---\n"},
      {"the manifest becomes a dangling link", "ln -sf missing ./charts/c/e/experiment.yaml", 0,
       "@ validating combined charts for: ./charts/c\n@ data: ---\n"},
      {"the manifest becomes a link loop", "ln -sf experiment.yaml ./charts/c/e/experiment.yaml", 1,
       "@ unable to extract the CR name, err: open ./charts/c/e/experiment.yaml: "
       "too many levels of symbolic links\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    Build(tree.path, Category());
    const ToolsDirectory tools;
    Build(tools.path, {File("find",
                            "#!/bin/sh\n" + Which("find") + " \"$@\"\nstatus=$?\n" + "[ \"$1\" = ./charts/c ] && " +
                                row.change + "\nexit $status\n",
                            kExecutable)});

    const RunResult run = RunWithPath(tree.path, PathWith(tools.path));
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_EQ(ReadFile(tree.path / "charts/c/experiments.yaml"), kSep);
  }
}

// --- Utilities that cannot run, fail or are killed ------------------------------------

struct UtilityCase {
  const char* label;
  std::vector<Node> tools;  // "{find}" and "{cat}" in a content stand for the real ones
  bool systemToo;           // whether PATH goes on to the real utilities' directories
  int exitStatus;
  std::string log;  // "{accepted}": the category's records after a clean run
  std::string combined;
};

TEST(Utilities, ThatCannotRunFailOrAreKilled) {
  const auto script = [](const char* name, std::string body) {
    return File(name, "#!/bin/sh\n" + std::move(body), kExecutable);
  };
  const std::string stale = "stale\n";
  const std::string sep(kSep);
  const std::string combined = sep + kManifest + sep;
  const auto notExecutable = File("cat", "#!/bin/sh\necho fake\n", static_cast<fs::perms>(0644));
  const std::string noFind =
      "@ Error String: \n@ unable to get chart categories details, err: "
      "Unable to execute command, err: \n";
  // clang-format off
  const std::vector<UtilityCase> rows = {
      {"a cat without execute permission is passed over",
       {notExecutable}, true, 0, "{accepted}", combined},
      {"a directory named find is passed over", {File("find/x", "")}, true, 0, "{accepted}", combined},
      {"no cat that may be executed", {notExecutable, Link("find", "{find}")}, false, 0,
       "@ validating combined charts for: ./charts/c\n@ Error String: \n@ data: \n", combined},
      {"a find that is no program", {File("find", "just text\n", kExecutable)}, true, 1, noFind, stale},
      {"a find whose interpreter is missing", {File("find", "#!/nonexistent/sh\n", kExecutable)}, true, 1, noFind,
       stale},
      {"a find that lists, then fails without a word", {script("find", "{find} \"$@\"\nexit 1\n")}, true, 1, noFind,
       stale},
      {"a find that fails on a category, saying why",
       {script("find", "[ \"$1\" = ./charts/c ] && { echo 'find: cannot read' >&2; exit 2; }\nexec {find} \"$@\"\n")},
       true, 1,
       "@ Error String: find: cannot read\n@ unable to get experiment details, err: "
       "Unable to execute command, err: find: cannot read\n",
       sep},
      {"a find killed by a signal", {script("find", "{find} \"$@\"\necho dying >&2\nkill -KILL $$\n")}, true, 1,
       "@ Error String: dying\n@ unable to get chart categories details, err: Unable to execute command, err: dying\n",
       stale},
      {"a cat killed by a signal after printing", {script("cat", "{cat} \"$@\"\nkill -TERM $$\n")}, true, 0,
       "@ validating combined charts for: ./charts/c\n@ Error String: \n@ data: \n", combined},
  };
  // clang-format on
  for (UtilityCase row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    Build(tree.path, Category(), true);
    const ToolsDirectory tools;
    for (Node& tool : row.tools) {
      ReplaceAll(tool.content, "{find}", Which("find"));
      ReplaceAll(tool.content, "{cat}", Which("cat"));
    }
    Build(tools.path, row.tools);
    ReplaceAll(row.log, "{accepted}", Accepted());

    const RunResult run = RunWithPath(tree.path, row.systemToo ? PathWith(tools.path) : tools.path.string(), true);
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_EQ(ReadFile(tree.path / "charts/c/experiments.yaml"), row.combined);
  }
}

// Three categories, the next one's "find" started while each is combined: a "find" that
// fails for the second category alone leaves the log and files of a run in which every
// find runs in its turn, its failure told as a failure of its turn; and one that fails
// when it lists a category a second time never fails, as each category is listed once.
TEST(Utilities, FindFailingForALaterCategory) {
  const std::string sep(kSep);
  const std::string combined = sep + kManifest + sep;
  const std::string cannotRead =
      "@ Error String: find: cannot read\n@ unable to get experiment details, err: "
      "Unable to execute command, err: find: cannot read\n";
  const std::string silent =
      "@ Error String: \n@ unable to get experiment details, err: Unable to execute command, err: \n";
  const struct {
    const char* label;
    std::string forB;  // what the "find" runs for ./charts/b before it lists as the real one
    int exitStatus;
    std::string log;                 // after the first category's records
    std::vector<std::string> files;  // b's and c's combined files
    // clang-format off
  } rows[] = {
      {"failing, saying why", "echo 'find: cannot read' >&2; exit 2", 1, cannotRead, {sep, "stale\n"}},
      {"listing, then exiting 1", "{find} \"$@\"; exit 1", 1, silent, {sep, "stale\n"}},
      {"killed by a signal", "kill -KILL $$", 1, silent, {sep, "stale\n"}},
      {"failing when it lists the category again",
       "[ -e {listed} ] && { echo 'find: listed twice' >&2; exit 2; }; : > {listed}", 0,
       Printed("./charts/b", combined) + Printed("./charts/c", combined), {combined, combined}},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    Build(tree.path, {File("charts/a/experiments.yaml", "stale\n"), File("charts/a/e/experiment.yaml", kManifest),
                      File("charts/b/experiments.yaml", "stale\n"), File("charts/b/e/experiment.yaml", kManifest),
                      File("charts/c/experiments.yaml", "stale\n"), File("charts/c/e/experiment.yaml", kManifest)});
    const ToolsDirectory tools;
    std::string forB = row.forB;
    ReplaceAll(forB, "{find}", Which("find"));
    ReplaceAll(forB, "{listed}", "'" + (tools.path / "listed").string() + "'");
    Build(tools.path,
          {File("find",
                "#!/bin/sh\nif [ \"$1\" = ./charts/b ]; then\n  " + forB + "\nfi\nexec " + Which("find") + " \"$@\"\n",
                kExecutable)});

    // In byte order, so that b comes after a.
    const RunResult run = RunWrapped({}, CRS_BINARY, {"--sort"}, tree.path, {"PATH=" + PathWith(tools.path)});
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(MaskStamps(run.err), Printed("./charts/a", combined) + row.log);
    EXPECT_EQ(ReadFile(tree.path / "charts/a/experiments.yaml"), combined);
    EXPECT_EQ(ReadFile(tree.path / "charts/b/experiments.yaml"), row.files[0]);
    EXPECT_EQ(ReadFile(tree.path / "charts/c/experiments.yaml"), row.files[1]);
  }
}

// A "cat" that writes 4 MB to each stream at once, far more than a pipe holds: all of it
// is captured, and the run neither deadlocks nor loses a byte, whether the child
// succeeds or fails. Its standard output is the real "cat" of a combined file of 4 MB,
// as only the bytes the run wrote are logged.
TEST(Utilities, FloodBothStreamsAtOnce) {
  constexpr std::size_t kFlood = 4 * 1024 * 1024;
  std::string manifest = kManifest;
  while (manifest.size() < kFlood) manifest += "#out\n";
  const std::string combined = std::string(kSep) + manifest + std::string(kSep);
  std::string errorFlood;
  errorFlood.reserve(kFlood);
  while (errorFlood.size() < kFlood) errorFlood += "err\n";

  for (const int status : {0, 1}) {
    SCOPED_TRACE(status);
    TempDir tree;
    Build(tree.path, {File("charts/c/experiments.yaml", "stale\n"), File("charts/c/e/experiment.yaml", manifest)});
    const ToolsDirectory tools;
    const std::string count = std::to_string(kFlood);
    Build(tools.path, {File("cat",
                            // An asynchronous command's input is the null device unless redirected.
                            "#!/bin/sh\nexec 3<&0\n" + Which("cat") + " \"$@\" <&3 &\nyes err | head -c " + count +
                                " >&2\nwait\nexit " + std::to_string(status) + "\n",
                            kExecutable)});

    const RunResult run = RunWithPath(tree.path, PathWith(tools.path));
    EXPECT_EQ(run.exitStatus, 0);
    const std::string expected =
        status == 0 ? Printed("./charts/c", combined)
                    : "@ validating combined charts for: ./charts/c\n@ Error String: " + errorFlood + "@ data: \n";
    const std::string log = MaskStamps(run.err);
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_TRUE(log == expected) << "the log differs from the flood";
  }
}

// --- Interrupted system calls -------------------------------------------------------

// A signal every millisecond whose handler does not ask for restarts, so every blocking
// call that it lands in returns EINTR. Both are undone at the end of the scope.
struct Interruptions {
  Interruptions() {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &saved);
    const itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interruptions() {
    // A signal already on its way must still find the handler: block it, stop the
    // timer, take what is pending, and only then put the old disposition back.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    const timespec now{};
    while (sigtimedwait(&alarm, nullptr, &now) == SIGALRM) {
    }
    sigaction(SIGALRM, &saved, nullptr);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  }
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;

  struct sigaction saved{};
};

TEST(Interrupted, RunnerWaitsGoOn) {
  const struct {
    const char* label;
    std::string script;
    bool succeeds;
    std::string value;
    // clang-format off
  } rows[] = {
      {"output in slow pieces", "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.02; done", true,
       "1\n2\n3\n4\n5\n6\n7\n8\n"},
      {"streams closed long before the end", "echo early; exec >&- 2>&-; sleep 0.2", true, "early\n"},
      {"failing slowly", "sleep 0.1; echo late >&2; sleep 0.1; exit 3", false,
       "Unable to execute command, err: late\n"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Result<std::string> result;
    {
      const Interruptions interruptions;
      result = ExecuteCommand(Command{"sh", {"-c", row.script}});
    }
    ASSERT_EQ(result.has_value(), row.succeeds);
    EXPECT_EQ(row.succeeds ? *result : MessageOf(result.error()), row.value);
  }
}

// The file operations of the run on files large enough that many signals land while
// they work: every byte is read or written all the same. (A FIFO, which would block,
// is refused at once: the run opens nothing but regular files.)
TEST(Interrupted, FileOperationsGoOn) {
  TempDir directory;
  // Later documents make up the bulk: the name is read from the first one alone.
  std::string manifest = "kind: Pod\nmetadata:\n  name: large\n---\n";
  while (manifest.size() < 8 * 1024 * 1024) manifest += "line " + std::to_string(manifest.size()) + "\n";
  Build(directory.path, {File("manifest", manifest)});
  const FileDescriptor root = OpenRoot(directory.path);
  std::string read;
  const struct {
    const char* label;
    std::function<std::string()> operate;  // gives the error message, or ""
    std::function<std::string()> outcome;  // what the operation left behind
    std::string expected;
    // clang-format off
  } rows[] = {
      {"reading a manifest",
       [&] {
         const ManifestRead manifestRead = ReadManifest(root.Get(), "manifest");
         const bool found = manifestRead.found == ManifestRead::Found::kManifest;
         if (!found && !manifestRead.error) return "nothing there"s;
         read = manifestRead.childData;
         return found ? ""s : MessageOf(*manifestRead.error);
       },
       [&] { return read; }, manifest},
      {"appending a manifest",
       [&] {
         CombinedTarget target = TargetOf(root.Get(), "combined", false);
         Status status = StartCombined(target);
         if (status) status = CopyData(target, manifest);
         if (status) status = FinishCombined(target);
         return status ? ""s : MessageOf(status.error());
       },
       [&] { return ReadFile(directory.path / "combined"); }, std::string(kSep) + manifest + std::string(kSep)},
      {"emptying a combined file, as a category without manifests does",
       [&] {
         CombinedTarget target = TargetOf(root.Get(), "combined", false);
         Status status = StartCombined(target);
         if (status) status = FinishCombined(target);
         return status ? ""s : MessageOf(status.error());
       },
       [&] { return ReadFile(directory.path / "combined"); }, std::string(kSep)},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(directory.path / "combined", "head");
    std::string failure;
    {
      const Interruptions interruptions;
      failure = row.operate();
    }
    EXPECT_EQ(failure, "");
    const std::string outcome = row.outcome();
    EXPECT_TRUE(outcome == row.expected) << outcome.size() << " bytes, not " << row.expected.size();
  }
}

// A record larger than a pipe holds, written while the reader drains the pipe slowly:
// the write is cut short or interrupted again and again and must still arrive whole.
TEST(Interrupted, LogRecordArrivesWhole) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string read;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      read.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const std::string message(1024 * 1024, 'x');
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  {
    const Interruptions interruptions;
    Log({"data: ", message});
  }
  dup2(saved, STDERR_FILENO);  // the last write end: the reader sees the end now
  close(saved);
  reader.join();
  close(ends[0]);

  ASSERT_GE(read.size(), 20U);
  EXPECT_TRUE(read.substr(20) == "data: " + message + "\n") << read.size() << " bytes arrived";
}

// An address-space limit of `bytes` for the tool, kept on one CPU.
Wrapper AddressSpaceLimit(std::string_view bytes) {
  Wrapper wrapper = OneCpu();
  wrapper.insert(wrapper.end(), {Which("prlimit"), "--as=" + std::string(bytes), "--"});
  return wrapper;
}

// The sanitizers reserve more address space than any limit these tests set.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// --- Limits of memory ----------------------------------------------------------------

// Under a limit of address space or of data the run on all CPUs gives the results of the
// run on one, files, log and status: no worker reads ahead what would take the room the
// run's own allocations need. Trees of manifests of a megabyte each, where the workers
// used to make the run fail at another place (the name of the first manifest, a print
// that could not be seen), or where one CPU failed and all did not.
TEST(MemoryLimits, GiveTheResultsOfOneCpu) {
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit under AddressSanitizer";
  const struct {
    std::string limit;
    int manifests;
    std::vector<std::string> arguments;
    // clang-format off
  } rows[] = {
      {"--as=30000000", 30, {"--quiet"}},
      {"--as=45000000", 30, {}},
      {"--data=50000000", 60, {}},
  };
  // clang-format on
  std::string list = "data:\n";
  while (list.size() < 1000 * 1000) list += "  - " + std::string(60, 'x') + "\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit + " " + std::to_string(row.manifests));
    std::vector<Node> tree = {File("charts/c/experiments.yaml", "")};
    for (int i = 0; i < row.manifests; ++i) {
      tree.push_back(File("charts/c/e" + std::to_string(i) + "/experiment.yaml",
                          "kind: K\nmetadata:\n  name: m" + std::to_string(i) + "\n" + list));
    }
    struct Outcome {
      RunResult run;
      std::string combined;
    };
    const auto outcome = [&](Wrapper wrapper) {
      TempDir scratch;
      Build(scratch.path, tree);
      wrapper.insert(wrapper.end(), {Which("prlimit"), row.limit, "--"});
      RunResult run = RunWrapped(wrapper, CRS_BINARY, row.arguments, scratch.path);
      run.err = MaskStamps(run.err);
      return Outcome{.run = std::move(run), .combined = ReadFile(scratch.path / "charts/c/experiments.yaml")};
    };
    const Outcome alone = outcome(OneCpu());
    const Outcome all = outcome({});
    EXPECT_EQ(all.run.exitStatus, alone.run.exitStatus);
    EXPECT_EQ(all.run.out, alone.run.out);
    EXPECT_TRUE(all.run.err == alone.run.err) << "all CPUs:\n"
                                              << all.run.err.substr(0, 300) << "\none CPU:\n"
                                              << alone.run.err.substr(0, 300);
    EXPECT_TRUE(all.combined == alone.combined);
  }
}

// --- A manifest too large to read ----------------------------------------------------

// A manifest larger than the memory left, or beyond 4 GiB, which no run could compose,
// ends in the read's error record, not in a crash. Both are sparse: nothing is written.
TEST(OversizedManifest, EndsInAnErrorRecord) {
  const struct {
    const char* label;
    std::uintmax_t bytes;
    Wrapper wrapper;
    std::string reason;
    // clang-format off
  } rows[] = {
      {"more than the address space left", std::uintmax_t{1500} * 1000 * 1000,
       AddressSpaceLimit("1000000000"), "cannot allocate memory"},
      {"beyond 4 GiB", (std::uintmax_t{4} << 30) + 1, {}, "file too large"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (kAddressSanitizer && !row.wrapper.empty()) {
      RecordProperty("skipped", std::string(row.label) + ": an address-space limit under AddressSanitizer");
      continue;
    }
    TempDir tree;
    Build(tree.path, {File("charts/c/experiments.yaml", "stale\n"),
                      File("charts/c/e/experiment.yaml", "kind: Pod\nmetadata:\n  name: large\n")});
    fs::resize_file(tree.path / "charts/c/e/experiment.yaml", row.bytes);
    const RunResult run = RunTool(tree.path, {"PATH=" + PathWith(tree.path / "no-tools")}, row.wrapper);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(MaskStamps(run.err),
              "@ unable to extract the CR name, err: read ./charts/c/e/experiment.yaml: " + row.reason + "\n");
    EXPECT_EQ(ReadFile(tree.path / "charts/c/experiments.yaml"), kSep);
  }
}

// A manifest that is read whole but leaves too little memory to compose it ends in the
// name record, in the same words as a read that runs out.
TEST(OversizedManifest, ThatCannotBeComposedEndsInTheNameRecord) {
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit under AddressSanitizer";
  TempDir tree;
  Build(tree.path, {File("charts/c/experiments.yaml", "stale\n"),
                    File("charts/c/e/experiment.yaml", "kind: Pod\nmetadata:\n  name: large\n")});
  fs::resize_file(tree.path / "charts/c/e/experiment.yaml", std::uintmax_t{200} * 1000 * 1000);
  const RunResult run =
      RunTool(tree.path, {"PATH=" + PathWith(tree.path / "no-tools")}, AddressSpaceLimit("700000000"));
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(MaskStamps(run.err),
            "@ unable to extract the CR name, err: ./charts/c/e/experiment.yaml: cannot allocate memory\n");
  EXPECT_EQ(ReadFile(tree.path / "charts/c/experiments.yaml"), kSep);
}

// --- A small stack -------------------------------------------------------------------

// Nests as deep as the limit lets them, and one level deeper, under a 256 KiB stack
// (`ulimit -s 256`), end in the records that any stack gives: on one CPU the run reads
// the manifest itself, on all a worker reads it ahead (from two CPUs on; on one the
// two runs are the same). The missing kind's message holds the whole nest as JSON text.
TEST(SmallStack, DeepNestsEndInTheirRecords) {
  constexpr std::size_t kDeepest = 10000;  // levels below the top-level value
  const std::string open(kDeepest, '['), close(kDeepest, ']');
  const std::string leaf = R"("q\"\u00e9\t")";  // a text written alike in YAML and JSON
  const std::string sep(kSep);
  const std::string missing = "@ unable to extract the CR name, err: Object 'Kind' is missing in '";
  const std::string named = "kind: K\nmetadata:\n  name: deep\nnest: " + open + leaf + close + "\n";
  const std::string json = "{\"a\": " + open + leaf + close + "}\n";
  const struct {
    const char* label;
    std::string manifest;
    int exitStatus;
    std::string log;
    std::string combined;
    // clang-format off
  } rows[] = {
      {"YAML without a kind", "a: " + open + leaf + close + "\n", 1,
       missing + "{\"a\":" + open + R"("q\"é\t")" + close + "}'\n", sep},
      {"YAML without a kind, the nest taken twice through an alias", "a: &n " + open + close + "\nb: *n\n", 1,
       missing + "{\"a\":" + open + close + ",\"b\":" + open + close + "}'\n", sep},
      {"YAML with a kind and a name", named, 0, Printed("./charts/c", sep + named + sep), sep + named + sep},
      {"JSON without a kind", json, 1, missing + json + "'\n", sep},
      {"YAML a level too deep", "a: [" + open + close + "]\n", 1,
       "@ unable to extract the CR name, err: exceeded max depth of 10000\n", sep},
  };
  // clang-format on
  const Wrapper smallStack = {Which("prlimit"), "--stack=262144", "--"};
  const Wrapper oneCpu = [&] {
    Wrapper wrapper = OneCpu();
    wrapper.insert(wrapper.end(), smallStack.begin(), smallStack.end());
    return wrapper;
  }();
  for (const auto& row : rows) {
    for (const Wrapper* wrapper : {&oneCpu, &smallStack}) {
      SCOPED_TRACE(std::string(row.label) + (wrapper == &oneCpu ? ", on one CPU" : ", on all CPUs"));
      TempDir tree;
      Build(tree.path,
            {File("charts/c/experiments.yaml", "stale\n"), File("charts/c/e/experiment.yaml", row.manifest)});
      const RunResult run = RunTool(tree.path, {}, *wrapper);
      EXPECT_EQ(run.exitStatus, row.exitStatus);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(MaskStamps(run.err) == row.log) << MaskStamps(run.err).substr(0, 200);
      EXPECT_TRUE(ReadFile(tree.path / "charts/c/experiments.yaml") == row.combined);
    }
  }
}

// --- Output that cannot be held -------------------------------------------------------

// A text followed by `zeros` zero bytes.
struct Piece {
  std::string text;
  std::uintmax_t zeros = 0;
};

// Whether the file at `path` holds `pieces` one after the other and nothing more; read
// in slices, so that a file of hundreds of MB is never held whole.
testing::AssertionResult Holds(const fs::path& path, const std::vector<Piece>& pieces) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> slice(1024 * 1024);
  std::uintmax_t at = 0;
  const auto take = [&](std::size_t count) {
    file.read(slice.data(), static_cast<std::streamsize>(count));
    at += static_cast<std::uintmax_t>(file.gcount());
    return static_cast<std::size_t>(file.gcount()) == count;
  };
  for (const Piece& piece : pieces) {
    if (!take(piece.text.size()) || std::string_view(slice.data(), piece.text.size()) != piece.text) {
      return testing::AssertionFailure() << "the text " << testing::PrintToString(piece.text) << " is not at byte "
                                         << at - piece.text.size();
    }
    for (std::uintmax_t left = piece.zeros; left > 0;) {
      const auto count = static_cast<std::size_t>(std::min<std::uintmax_t>(left, slice.size()));
      if (!take(count) || std::ranges::any_of(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(count),
                                              [](char c) { return c != 0; })) {
        return testing::AssertionFailure() << "no zero bytes below byte " << at;
      }
      left -= count;
    }
  }
  if (file.peek() != std::ifstream::traits_type::eof()) {
    return testing::AssertionFailure() << "more than the " << at << " bytes expected";
  }
  return testing::AssertionSuccess();
}

// Printing a combined file whose output cannot be held in memory ends the run with a
// record of its own, not a crash, and the child still printing is not left blocked on
// a full pipe. The manifests are JSON followed by a hole: only the value is decoded,
// and each read of 100 MB fits the address-space limit where the 400 MB print cannot.
TEST(OutputOutOfMemory, EndsTheRunWithARecord) {
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
  constexpr std::uintmax_t kLarge = std::uintmax_t{100} * 1024 * 1024;
  const struct {
    const char* label;
    int manifests;
    std::uintmax_t manifestBytes;  // each manifest, its hole included; 0 for none
    std::vector<Node> tools;
    // clang-format off
  } rows[] = {
      {"the real cat prints 400 MB", 4, kLarge, {}},
      {"a cat that never stops printing", 1, 0, {File("cat", "#!/bin/sh\nexec yes\n", kExecutable)}},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir tree;
    std::vector<Node> nodes = {File("charts/a/experiments.yaml", "stale\n")};
    std::vector<Piece> combined = {{std::string(kSep)}};
    for (int i = 1; i <= row.manifests; ++i) {
      const std::string head = R"({"kind":"K","metadata":{"name":"m)" + std::to_string(i) + "\"}}\n";
      const std::uintmax_t zeros = row.manifestBytes > head.size() ? row.manifestBytes - head.size() : 0;
      nodes.push_back(File("charts/a/e" + std::to_string(i) + "/experiment.yaml", head));
      combined.push_back({head, zeros});
      combined.push_back({std::string(kSep)});
    }
    Build(tree.path, nodes);
    for (const Node& node : nodes) {
      if (node.path.ends_with("/experiment.yaml") && row.manifestBytes > node.content.size()) {
        fs::resize_file(tree.path / node.path, row.manifestBytes);
      }
    }
    const ToolsDirectory tools;
    Build(tools.path, row.tools);

    // A child left blocked would hang the run for ever; the guard turns that into a
    // failure of its own (status 124).
    Wrapper guarded = {Which("timeout"), "120"};
    const Wrapper limited = AddressSpaceLimit("300000000");
    guarded.insert(guarded.end(), limited.begin(), limited.end());
    const RunResult run = RunTool(tree.path, {"PATH=" + PathWith(tools.path)}, guarded);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(MaskStamps(run.err),
              "@ validating combined charts for: ./charts/a\n"
              "@ unable to print ./charts/a/experiments.yaml file, err: "
              "Unable to execute command, err: cannot allocate memory\n");
    EXPECT_TRUE(Holds(tree.path / "charts/a/experiments.yaml", combined));
  }
}

}  // namespace
}  // namespace crs::test
