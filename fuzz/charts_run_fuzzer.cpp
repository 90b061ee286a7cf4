// SPDX-License-Identifier: Apache-2.0
// A small charts tree drawn from the input bytes by the tests' tree builder
// (tests/test_support's DrawTree: a few categories and experiments, odd names, manifests
// good and bad, duplicates, missing files, directories and link loops where files
// belong, manifests and combined files linked to combined files), run through the whole
// combine run in a fresh directory on all CPUs, on one CPU, where no manifest is read
// ahead, and as the plain run (run/plain_run). Checked every time: the exit status is 0
// or 1, nothing reaches standard output, nothing changes but the combined files of the
// categories, a finished run leaves each of them framed by the separator, a stopped run
// says why, the run on all CPUs and on one give the plain run's exit status, records
// (stamps masked) and files, and where no manifest is a combined file, a second run on
// one CPU over the first's files repeats it exactly. CRS_TREE_WITHOUT leaves features
// of the trees out, as in the differential test.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/combine_run.hpp"
#include "run/plain_run.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using crs::test::TreeState;

constexpr std::string_view kSeparator = "\n---\n";

// The real standard error: the run's log replaces descriptor 2 while it runs, and
// libFuzzer's -close_fd_mask=2 sends it to the null device.
int gReports = STDERR_FILENO;

[[noreturn]] void Violated(const char* what, std::string_view detail = {}) {
  dprintf(gReports, "invariant violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void Check(bool holds, const char* what) {
  if (!holds) Violated(what);
}

// --- The tree ---------------------------------------------------------------------

crs::test::Choices ChoicesOf(FuzzedDataProvider& in) {
  return {.pick = [&in](std::size_t count) { return in.ConsumeIntegralInRange<std::size_t>(0, count - 1); },
          .bytes = [&in](std::size_t maxLength) { return in.ConsumeRandomLengthString(maxLength); }};
}

// A category's combined file: "charts/NAME/experiments.yaml" with NAME a single level.
bool IsCombinedFile(std::string_view relative) {
  constexpr std::string_view kHead = "charts/";
  constexpr std::string_view kTail = "/experiments.yaml";
  if (!relative.starts_with(kHead) || !relative.ends_with(kTail)) return false;
  const std::string_view name = relative.substr(kHead.size(), relative.size() - kHead.size() - kTail.size());
  return !name.empty() && name.find('/') == std::string_view::npos;
}

// An experiment's manifest: "charts/NAME/EXPERIMENT/experiment.yaml", each a single level.
bool IsManifest(std::string_view relative) {
  constexpr std::string_view kHead = "charts/";
  constexpr std::string_view kTail = "/experiment.yaml";
  if (!relative.starts_with(kHead) || !relative.ends_with(kTail)) return false;
  const std::string_view experiment = relative.substr(kHead.size(), relative.size() - kHead.size() - kTail.size());
  const std::size_t slash = experiment.find('/');
  return slash != 0 && slash != std::string_view::npos && slash + 1 < experiment.size() &&
         experiment.find('/', slash + 1) == std::string_view::npos;
}

// A regular file's first name in the tree: one for all the names of one file.
std::string FileKey(const std::string& path, const crs::test::Entry& entry) {
  return entry.sameFileAs.empty() ? path : entry.sameFileAs;
}

// Whether a manifest of the tree at `root` is, through links or as a hard link, one of
// its combined files, whose bytes a run changes before a second run reads them.
bool ManifestIsCombinedFile(const fs::path& root, const TreeState& state) {
  std::set<std::pair<dev_t, ino_t>> combined;
  struct stat status{};
  for (const auto& [path, entry] : state) {
    if (IsCombinedFile(path) && ::stat((root / path).c_str(), &status) == 0)
      combined.emplace(status.st_dev, status.st_ino);
  }
  for (const auto& [path, entry] : state) {
    if (IsManifest(path) && ::stat((root / path).c_str(), &status) == 0 &&
        combined.contains({status.st_dev, status.st_ino})) {
      return true;
    }
  }
  return false;
}

// --- One run ----------------------------------------------------------------------

struct Outcome {
  int status = -1;
  std::string log;
  TreeState after;
};

std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

// The run with no arguments.
int TheRun() { return crs::RunCombine(); }

// `run` in the tree at `tree`, on one CPU when `oneCpu`.
Outcome RunOnce(int (*run)(), const fs::path& tree, int workingDirectory, bool oneCpu) {
  cpu_set_t all;
  Check(sched_getaffinity(0, sizeof all, &all) == 0, "setup: sched_getaffinity");
  if (oneCpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    Check(sched_setaffinity(0, sizeof one, &one) == 0, "setup: sched_setaffinity");
  }
  const int out = memfd_create("stdout", MFD_CLOEXEC);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  Check(out >= 0 && err >= 0, "setup: memfd_create");
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  Check(chdir(tree.c_str()) == 0, "setup: chdir");

  Outcome outcome;
  outcome.status = run();

  Check(fchdir(workingDirectory) == 0, "setup: fchdir");
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  Check(sched_setaffinity(0, sizeof all, &all) == 0, "setup: sched_setaffinity");
  const std::string printed = ReadAll(out);
  outcome.log = crs::test::MaskStamps(ReadAll(err));
  close(out);
  close(err);

  if (outcome.status != 0 && outcome.status != 1) Violated("exit status other than 0 or 1", outcome.log);
  if (!printed.empty()) Violated("output on standard output", printed);
  if (outcome.status == 1 && outcome.log.find("@ unable to ") == std::string::npos) {
    Violated("a stopped run without its fatal record", outcome.log);
  }
  outcome.after = crs::test::StateOf(tree);
  return outcome;
}

void Compare(const char* what, const Outcome& plain, const Outcome& run) {
  if (run.status != plain.status)
    Violated(what, "exit status " + std::to_string(run.status) + ", the plain run's " + std::to_string(plain.status));
  if (run.log != plain.log) Violated(what, run.log + "\n===== the plain run logs\n" + plain.log);
  if (run.after != plain.after) Violated(what, crs::test::Differences(plain.after, run.after));
}

struct Workspace {
  fs::path tree;
  int workingDirectory = -1;
  std::uint32_t features = crs::test::kAllTreeFeatures;
};

const Workspace& TheWorkspace() {
  static const Workspace workspace = [] {
    Workspace made;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/crs-fuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "setup: mkdtemp");
    made.tree = fs::path(pattern) / "tree";
    made.workingDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(made.workingDirectory >= 0, "setup: open the working directory");
    std::string unknown;
    made.features = crs::test::TreeFeaturesFromEnvironment(&unknown);
    if (!unknown.empty()) Violated("setup: CRS_TREE_WITHOUT names no feature", unknown);
    static const fs::path removed = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(removed, ignored);
    });
    return made;
  }();
  return workspace;
}

}  // namespace

// Runs before libFuzzer reads its flags, so descriptor 2 is still the real one here.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const int reports = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (reports >= 0) {
    gReports = reports;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reports)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Workspace& workspace = TheWorkspace();
  FuzzedDataProvider in(data, size);
  const std::vector<crs::test::Node> nodes = crs::test::DrawTree(ChoicesOf(in), workspace.features);
  const auto fresh = [&] {
    std::error_code ignored;
    fs::remove_all(workspace.tree, ignored);
    crs::test::Build(workspace.tree, nodes);
  };
  fresh();
  const TreeState before = crs::test::StateOf(workspace.tree);
  const bool readsCombined = ManifestIsCombinedFile(workspace.tree, before);

  const Outcome first = RunOnce(&TheRun, workspace.tree, workspace.workingDirectory, false);
  std::set<std::string> combinedFiles;
  for (const auto& [path, entry] : before) {
    if (IsCombinedFile(path)) combinedFiles.insert(FileKey(path, entry));
  }
  for (const auto& [path, entry] : first.after) {
    const auto was = before.find(path);
    if (was != before.end() && was->second == entry) continue;
    // A hard link to a combined file changes with it.
    if (was == before.end() || !combinedFiles.contains(FileKey(path, entry)) || !S_ISREG(was->second.mode) ||
        !S_ISREG(entry.mode)) {
      Violated("changed outside the combined files", crs::test::Differences(before, first.after));
    }
    if (!entry.content.starts_with(kSeparator)) Violated("combined file without its opening separator", path);
    if (first.status == 0 && !entry.content.ends_with(kSeparator)) {
      Violated("combined file of a finished run without its closing separator", path);
    }
  }
  for (const auto& [path, entry] : before) {
    if (!first.after.contains(path)) Violated("removed by the run", path);
  }

  // A second run on one CPU, where nothing is read ahead, over the first's files repeats
  // it, unless a manifest reads what the first wrote.
  if (!readsCombined) {
    const Outcome second = RunOnce(&TheRun, workspace.tree, workspace.workingDirectory, true);
    if (second.status != first.status) Violated("a second run ends differently", second.log);
    if (second.log != first.log) Violated("a second run logs differently", first.log + "\n=====\n" + second.log);
    if (second.after != first.after) Violated("a second run writes differently");
  }

  // The fast paths answer to the plain run, each on a fresh tree.
  fresh();
  const Outcome alone = RunOnce(&TheRun, workspace.tree, workspace.workingDirectory, true);
  fresh();
  const Outcome plain = RunOnce(&crs::PlainRun, workspace.tree, workspace.workingDirectory, false);
  Compare("the run on all CPUs differs from the plain run", plain, first);
  Compare("the run on one CPU differs from the plain run", plain, alone);
  return 0;
}
