// SPDX-License-Identifier: Apache-2.0
// A small charts tree drawn from the input bytes (a few categories and experiments,
// odd names, manifests good and bad, directories and link loops where files belong),
// run twice through the whole combine run in a fresh directory, the second time on one
// CPU, where no manifest is read ahead. Checked every time:
// the exit status is 0 or 1, nothing reaches standard output, nothing changes but the
// combined files of the categories, a finished run leaves each of them framed by the
// separator, a stopped run says why, and the second run repeats the first exactly.

#include <dirent.h>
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
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "run/combine_run.hpp"

namespace {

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

// Never through a link: a name drawn twice may already be a link or a directory, and
// the run may write only the files that the tree holds as drawn.
void WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  close(fd);
}

// A directory entry's name: plain and repeated ones so that names collide, the odd ones
// that break naive scripts, or bytes from the input (neither "/" nor NUL, never "." or
// "..").
std::string DrawName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"a",
                                       "b",
                                       "c",
                                       "-rf",
                                       "--help",
                                       " lead",
                                       "trail ",
                                       "two\nlines",
                                       "\n",
                                       "tab\t",
                                       "\xff\xfe",
                                       "caf\xc3\xa9",
                                       "*",
                                       "$(touch pwned)",
                                       "'q'",
                                       "\"dq\"",
                                       ".hidden",
                                       "experiment.yaml",
                                       "experiments.yaml",
                                       "charts"};
  constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
  const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, kCount);
  if (pick < kCount) return kNames[pick];
  std::string name = in.ConsumeRandomLengthString(12);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "x";
  return name;
}

std::string DrawManifest(FuzzedDataProvider& in) {
  static const char* const kResourceNames[] = {"alpha", "beta", "alpha", "x y", "", "~", "yes"};
  const std::string name = kResourceNames[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return "apiVersion: v1\nkind: Pod\nmetadata:\n  name: " + name + "\n";
    case 1: return "{\"kind\": \"Pod\", \"metadata\": {\"name\": \"" + name + "\"}}";
    case 2: return "kind: Pod\nmetadata: {name: " + name + "}\n---\nkind: [\n";
    case 3: return "metadata:\n  name: " + name + "\n";
    default: return in.ConsumeRandomLengthString(512);
  }
}

// Where a file belongs: usually the file, else what a file there must survive. Links
// stay inside the tree and never lead to a file that the run writes.
void PlaceFile(FuzzedDataProvider& in, const std::string& path, const std::string& content,
               const std::string& sibling) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return;  // missing
    case 1: mkdir(path.c_str(), 0755); return;
    case 2: symlink(path.substr(path.rfind('/') + 1).c_str(), path.c_str()); return;  // a loop
    case 3: symlink("nowhere", path.c_str()); return;
    case 4: symlink(sibling.c_str(), path.c_str()); return;
    default: WriteFile(path, content);
  }
}

void BuildTree(FuzzedDataProvider& in, const std::string& root) {
  mkdir(root.c_str(), 0755);
  // Files a confused run might write beside the charts root.
  for (const char* name : {"/experiments.yaml", "/experiment.yaml", "/keep"}) WriteFile(root + name, "keep\n");
  const std::string charts = root + "/charts";
  if (in.ConsumeIntegralInRange(0, 15) == 0) return;  // no charts root
  mkdir(charts.c_str(), 0755);

  const int categories = in.ConsumeIntegralInRange(0, 4);
  for (int c = 0; c < categories; ++c) {
    const std::string category = charts + "/" + DrawName(in);
    mkdir(category.c_str(), 0755);
    const int experiments = in.ConsumeIntegralInRange(0, 4);
    std::vector<std::string> names;
    for (int e = 0; e < experiments; ++e) {
      names.push_back(DrawName(in));
      const std::string experiment = category + "/" + names.back();
      mkdir(experiment.c_str(), 0755);
      if (in.ConsumeIntegralInRange(0, 7) == 0) mkdir((experiment + "/deeper").c_str(), 0755);
      const std::string sibling = "../" + names.front() + "/experiment.yaml";
      PlaceFile(in, experiment + "/experiment.yaml", DrawManifest(in), sibling);
    }
    // The combined file last, so that an experiment named like it keeps its place.
    PlaceFile(in, category + "/experiments.yaml", "stale\n", "experiments.yaml");
    if (in.ConsumeBool()) WriteFile(category + "/README.md", "not a directory\n");
  }
}

void RemoveTree(const std::string& path) {
  struct stat status{};
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    if (DIR* directory = opendir(path.c_str())) {
      while (const dirent* entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + std::string(name));
      }
      closedir(directory);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Every entry below `root`: its type, its mode and what it holds (a file's bytes, a
// link's target).
using Snapshot = std::map<std::string, std::string>;

void Take(const std::string& root, const std::string& relative, Snapshot& snapshot) {
  const std::string path = root + relative;
  struct stat status{};
  if (lstat(path.c_str(), &status) != 0) return;
  std::string& entry = snapshot[relative];
  entry = std::to_string(status.st_mode) + ":";
  if (S_ISLNK(status.st_mode)) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0) entry.append(target, static_cast<std::size_t>(length));
  } else if (S_ISREG(status.st_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
      entry.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd >= 0) close(fd);
  } else if (S_ISDIR(status.st_mode)) {
    if (DIR* directory = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* entryName = readdir(directory)) {
        const std::string_view name = entryName->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      closedir(directory);
      for (const std::string& name : names) Take(root, relative + "/" + name, snapshot);
    }
  }
}

Snapshot TakeSnapshot(const std::string& root) {
  Snapshot snapshot;
  Take(root, "", snapshot);
  return snapshot;
}

// A category's combined file: "/charts/NAME/experiments.yaml" with NAME a single level.
bool IsCombinedFile(std::string_view relative) {
  constexpr std::string_view kHead = "/tree/charts/";
  constexpr std::string_view kTail = "/experiments.yaml";
  if (!relative.starts_with(kHead) || !relative.ends_with(kTail)) return false;
  const std::string_view name = relative.substr(kHead.size(), relative.size() - kHead.size() - kTail.size());
  return !name.empty() && name.find('/') == std::string_view::npos;
}

bool IsRegularFile(const std::string& snapshotEntry) { return S_ISREG(static_cast<mode_t>(std::stoul(snapshotEntry))); }

std::string_view Content(const std::string& snapshotEntry) {
  return std::string_view(snapshotEntry).substr(snapshotEntry.find(':') + 1);
}

// --- One run ----------------------------------------------------------------------

struct Outcome {
  int status = -1;
  std::string log;
  Snapshot after;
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

// The log with the time stamps blanked, so that two runs compare.
std::string Unstamped(std::string_view log) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  std::string masked(log);
  for (std::size_t at = 0; at + kShape.size() <= masked.size(); ++at) {
    bool stamp = true;
    for (std::size_t i = 0; stamp && i < kShape.size(); ++i) {
      const char c = masked[at + i];
      stamp = kShape[i] == 'd' ? c >= '0' && c <= '9' : c == kShape[i];
    }
    if (stamp) masked.replace(at, kShape.size(), "@");
  }
  return masked;
}

Outcome RunOnce(const std::string& base, int workingDirectory) {
  const int out = memfd_create("stdout", MFD_CLOEXEC);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  Check(out >= 0 && err >= 0, "setup: memfd_create");
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  Check(chdir((base + "/tree").c_str()) == 0, "setup: chdir");

  Outcome outcome;
  outcome.status = crs::RunCombine();

  Check(fchdir(workingDirectory) == 0, "setup: fchdir");
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  const std::string printed = ReadAll(out);
  outcome.log = Unstamped(ReadAll(err));
  close(out);
  close(err);

  if (outcome.status != 0 && outcome.status != 1) Violated("exit status other than 0 or 1", outcome.log);
  if (!printed.empty()) Violated("output on standard output", printed);
  if (outcome.status == 1 && outcome.log.find("@ unable to ") == std::string::npos) {
    Violated("a stopped run without its fatal record", outcome.log);
  }
  outcome.after = TakeSnapshot(base);
  return outcome;
}

struct Workspace {
  std::string base;
  int workingDirectory = -1;
};

const Workspace& TheWorkspace() {
  static const Workspace workspace = [] {
    Workspace made;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/crs-fuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "setup: mkdtemp");
    made.base = pattern;
    made.workingDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(made.workingDirectory >= 0, "setup: open the working directory");
    static std::string removed = made.base;
    std::atexit([] { RemoveTree(removed); });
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
  const std::string tree = workspace.base + "/tree";
  RemoveTree(tree);
  FuzzedDataProvider in(data, size);
  BuildTree(in, tree);
  const Snapshot before = TakeSnapshot(workspace.base);

  const Outcome first = RunOnce(workspace.base, workspace.workingDirectory);
  for (const auto& [path, entry] : first.after) {
    const auto was = before.find(path);
    if (was != before.end() && was->second == entry) continue;
    if (was == before.end() || !IsCombinedFile(path) || !IsRegularFile(was->second) || !IsRegularFile(entry)) {
      const std::string old = was == before.end() ? "(none)" : was->second;
      Violated("changed outside the combined files", path + "\nbefore: " + old + "\nafter: " + entry);
    }
    if (!Content(entry).starts_with(kSeparator)) Violated("combined file without its opening separator", path);
    if (first.status == 0 && !Content(entry).ends_with(kSeparator)) {
      Violated("combined file of a finished run without its closing separator", path);
    }
  }
  for (const auto& [path, entry] : before) {
    if (!first.after.contains(path)) Violated("removed by the run", path);
  }

  // The second run on one CPU takes the sequential path: reading ahead must not change a byte.
  cpu_set_t all;
  Check(sched_getaffinity(0, sizeof all, &all) == 0, "setup: sched_getaffinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  Check(sched_setaffinity(0, sizeof one, &one) == 0, "setup: sched_setaffinity");
  const Outcome second = RunOnce(workspace.base, workspace.workingDirectory);
  Check(sched_setaffinity(0, sizeof all, &all) == 0, "setup: sched_setaffinity");
  if (second.status != first.status) Violated("a second run ends differently", second.log);
  if (second.log != first.log) Violated("a second run logs differently", first.log + "\n=====\n" + second.log);
  if (second.after != first.after) Violated("a second run writes differently");
  return 0;
}
