// SPDX-License-Identifier: Apache-2.0
// Running out of memory at any allocation of a run ends it with a record saying so, never
// with a signal or a hang: a small run, the same run through -C, a check, a diff and the
// one-line formats are repeated once per allocation of the tool, each time failing that
// one allocation (tests/allocation_failure_shim.cpp), and again failing every allocation
// from that one on, so that what tells of it must do without; on one CPU, where the run
// reads every manifest itself, and on all of them, with workers reading ahead.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;

// Two categories, the first with a YAML and a JSON manifest, so that both readers are
// swept, the second with a name too long for a string to hold in place, so that every
// copy of it allocates (a worker's among them); nothing in either is stale by chance.
const std::string kFirst = Manifest("one");
const std::string kSecond = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"two"}})";
const std::string kThird = Manifest("three");
constexpr std::string_view kStale = "stale\n";

std::vector<Node> Tree() {
  return {File("charts/a/experiments.yaml", std::string(kStale)), File("charts/a/e1/experiment.yaml", kFirst),
          File("charts/a/e2/experiment.yaml", kSecond),
          File("charts/a-category-with-a-long-name/experiments.yaml", std::string(kStale)),
          File("charts/a-category-with-a-long-name/e/experiment.yaml", kThird)};
}

// A category in listing order: its path and its manifests in the order it takes them.
struct Category {
  std::string directory;
  std::vector<std::string> manifests;
};

std::vector<Category> Categories(const fs::path& root) {
  std::vector<Category> categories;
  for (const std::string& directory : Listed(root, "./charts")) {
    Category category{directory, {}};
    for (const std::string& experiment : Listed(root, directory)) {
      category.manifests.push_back(ReadFile(root / experiment / "experiment.yaml"));
    }
    categories.push_back(std::move(category));
  }
  return categories;
}

// The combined file of `category` once its first `count` manifests are appended.
std::string CombinedOf(const Category& category, std::size_t count) {
  std::string combined(kSep);
  for (std::size_t i = 0; i < count; ++i) combined.append(category.manifests[i]).append(kSep);
  return combined;
}

// What a failed run may leave: the categories before the failing one rebuilt, the
// failing one untouched or holding the separator and some of its manifests (or all,
// when the print failed), the later ones untouched. A failed check leaves all untouched.
std::optional<std::string> LeftAsAFailedRunLeaves(const fs::path& root, const std::vector<Category>& categories,
                                                  bool check) {
  bool failedHere = check;
  for (const Category& category : categories) {
    const std::string combined = ReadFile(root / category.directory / "experiments.yaml");
    if (failedHere) {
      if (combined != kStale) return category.directory + " was written after the failure";
      continue;
    }
    if (combined == CombinedOf(category, category.manifests.size())) continue;
    failedHere = true;
    bool prefix = combined == kStale;
    for (std::size_t count = 0; count < category.manifests.size(); ++count) {
      prefix = prefix || combined == CombinedOf(category, count);
    }
    if (!prefix) return category.directory + " holds " + testing::PrintToString(combined);
  }
  return std::nullopt;
}

// Whether every combined file holds what a run writes.
bool Rebuilt(const fs::path& root, const std::vector<Category>& categories) {
  return std::ranges::all_of(categories, [&](const Category& category) {
    return ReadFile(root / category.directory / "experiments.yaml") == CombinedOf(category, category.manifests.size());
  });
}

// The last record of a log whose stamps are masked, or its last line when it is the
// command line's complaint.
std::string_view LastRecord(std::string_view log) {
  if (log.ends_with('\n')) log.remove_suffix(1);
  const std::size_t record = log.rfind("\n@ ");
  if (record != std::string_view::npos) return log.substr(record + 1);
  if (log.starts_with("@ ")) return log;
  return log.substr(log.rfind('\n') + 1);
}

// The CPUs this process may use, so that each parallel run has one of its own: on one
// CPU the tool reads every manifest itself, so its allocations come in the same order
// on every run.
std::vector<int> UsableCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

// The shim, which is built only where no sanitizer owns the allocator.
#ifdef CRS_ALLOCATION_SHIM
constexpr std::string_view kShim = CRS_ALLOCATION_SHIM;
#else
constexpr std::string_view kShim;
#endif

// A run that has not ended after this long hangs: the sweep's runs take milliseconds.
constexpr std::string_view kHangSeconds = "60";
// What "timeout" answers for a run that it had to end.
constexpr int kTimedOut = 124;

// A finite soft limit of processes, which makes the pool keep a place for the children
// while its workers start (the default on most systems); as high as the hard limit allows.
std::string FiniteProcessLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return std::to_string(limit.rlim_cur);
  constexpr rlim_t kHigh = rlim_t{1} << 20;
  const rlim_t soft = limit.rlim_max == RLIM_INFINITY ? kHigh : std::min(kHigh, limit.rlim_max);
  return std::to_string(soft);
}

// Stands for every usable CPU where a CPU is asked for.
constexpr int kAllCpus = -1;

// The tool on `cpu`, or on every usable CPU (kAllCpus), under a time limit that only
// a hang reaches, with the shim preloaded into it alone (not into taskset, prlimit or
// env), given `settings` for the shim.
RunResult RunWithShim(const fs::path& root, const std::vector<std::string>& arguments, int cpu,
                      const std::vector<std::string>& settings) {
  Wrapper wrapper = {Which("timeout"), "-k", "5", std::string(kHangSeconds)};
  if (cpu != kAllCpus) {
    wrapper.insert(wrapper.end(), {Which("taskset"), "-c", std::to_string(cpu)});
  } else {
    wrapper.insert(wrapper.end(), {Which("prlimit"), "--nproc=" + FiniteProcessLimit() + ":", "--"});
  }
  wrapper.insert(wrapper.end(), {Which("env"), "LD_PRELOAD=" + std::string(kShim)});
  wrapper.insert(wrapper.end(), settings.begin(), settings.end());
  return RunWrapped(wrapper, CRS_BINARY, arguments, root);
}

// The shim's setting that has it write, into the tree `root`, where the tool's descriptors
// still open at its exit lead.
std::string DescriptorsSetting(const fs::path& root) {
  return "CRS_DESCRIPTORS_AT_EXIT=" + (root / "descriptors").string();
}

// Those of them that lead into the tree `root`, in byte order, the tree's path made "ROOT":
// a directory or file of the tree that a run leaves open is one it leaked.
std::vector<std::string> DescriptorsAtExit(const fs::path& root) {
  std::vector<std::string> inTree;
  if (!fs::exists(root / "descriptors")) return inTree;  // a signal ended the run: its status tells
  const std::string prefix = root.string();
  std::istringstream lines(ReadFile(root / "descriptors"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) inTree.push_back("ROOT" + line.substr(prefix.size()));
  }
  std::ranges::sort(inTree);
  return inTree;
}

// `log` without its records that say memory ran out: where it stays out, a print that the
// log owes fails too, and says so before the record that stops the run.
std::string WithoutOutOfMemory(std::string_view log) {
  std::string kept;
  while (!log.empty()) {
    const std::size_t next = log.find("\n@ ");
    const std::string_view record = log.substr(0, next == std::string_view::npos ? log.size() : next + 1);
    if (record.find("cannot allocate memory") == std::string_view::npos) kept += record;
    log.remove_prefix(record.size());
  }
  return kept;
}

// Why the sweep cannot run here, or nothing.
std::optional<std::string> WhySkipped() {
  if (kShim.empty()) return "the allocator belongs to the sanitizer, so the shim is not built";
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::string_view(preload).find("vgpreload") != std::string_view::npos) {
    return "the allocator belongs to valgrind";
  }
  return std::nullopt;
}

enum class Output : std::uint8_t { kLog, kPaths, kDiff, kGnu, kGithub };

struct Sweep {
  std::string label;
  std::vector<std::string> arguments;
  bool check;
  Output output;
  bool allCpus = false;
  bool exhausted = false;  // every allocation fails from the failed one on
};

// The shim's setting that fails the allocation `index` (from 0), and with `exhausted`
// every one after it.
std::string FailureSetting(std::size_t index, bool exhausted) {
  return (exhausted ? "CRS_FAIL_ALLOCATIONS_FROM=" : "CRS_FAIL_ALLOCATION=") + std::to_string(index + 1);
}

// The last line of `text`, without its line feed, or nothing.
std::string_view LastLine(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  const std::size_t start = text.rfind('\n');
  return start == std::string_view::npos ? text : text.substr(start + 1);
}

// A failure while the command line is read, before anything is touched, is told as the
// command line's complaints are.
constexpr std::string_view kCommandLineComplaint = "combine-all-crs: cannot allocate memory";

void PrintTo(const Sweep& sweep, std::ostream* out) { *out << sweep.label; }

class AllocationFailure : public testing::TestWithParam<Sweep> {};

// Calls `sweep` with every index below `allocations` and a CPU to run it on, spread over
// at most 8 of the usable CPUs, one call per CPU at a time.
void ForEachAllocation(std::size_t allocations, const std::function<void(std::size_t, int)>& sweep) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (const int cpu : UsableCpus()) {
    if (workers.size() == 8) break;
    workers.emplace_back([&, cpu] {
      for (std::size_t index = next++; index < allocations; index = next++) sweep(index, cpu);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

// The one-line problem of the stale combined file `path` in the format `output`.
std::string StaleLine(Output output, const std::string& path) {
  constexpr std::string_view kProblem = "combined file is not up to date; rebuild it with: combine-all-crs\n";
  const std::string relative = path.substr(2);  // without "./"
  if (output == Output::kGithub) {
    return "::error file=" + relative + ",line=1,col=1,title=combine-all-crs::" + std::string(kProblem);
  }
  return relative + ":1:1: error: " + std::string(kProblem);
}

TEST_P(AllocationFailure, EndsInARecordAtEveryAllocation) {
  if (const std::optional<std::string> reason = WhySkipped()) GTEST_SKIP() << *reason;
  const bool check = GetParam().check;
  const std::vector<std::string>& arguments = GetParam().arguments;
  const Output output = GetParam().output;
  const bool oneLine = output == Output::kGnu || output == Output::kGithub;
  // On one CPU each run has one of its own, so that its allocations come in one order.
  const bool allCpus = GetParam().allCpus;
  const int firstCpu = allCpus ? kAllCpus : UsableCpus().front();
  const int failedStatus = check ? 2 : 1;

  // The reference: the same run with every allocation counted and none failed.
  TempDir reference;
  Build(reference.path, Tree());
  const std::vector<Category> categories = Categories(reference.path);
  const fs::path countFile = reference.path / "count";
  const RunResult counted =
      RunWithShim(reference.path, arguments, firstCpu,
                  {"CRS_COUNT_ALLOCATIONS=" + countFile.string(), DescriptorsSetting(reference.path)});
  const std::vector<std::string> normalDescriptors = DescriptorsAtExit(reference.path);
  std::string normalLog;
  std::string normalOut;
  for (const Category& category : categories) {
    const std::string combined = category.directory + "/experiments.yaml";
    if (check) {
      if (output == Output::kPaths) normalOut += combined + "\n";
      if (oneLine) normalOut += StaleLine(output, combined);
    } else if (output == Output::kLog) {
      normalLog += Printed(category.directory, CombinedOf(category, category.manifests.size()));
    }
  }
  // The diff itself is the diff's tests' concern: here it is the reference's, one per file.
  if (output == Output::kDiff) {
    normalOut = counted.out;
    for (const Category& category : categories) {
      EXPECT_NE(normalOut.find("--- a/" + category.directory.substr(2) + "/experiments.yaml\n"), std::string::npos);
    }
  }
  // A check that gets to its end says how to rebuild the stale files and, but for
  // GitHub's, counts what it found.
  if (check) {
    normalLog += "combine-all-crs: " + std::to_string(categories.size()) +
                 " combined files are not up to date; rebuild them with: combine-all-crs\n";
    if (output != Output::kGithub) {
      normalLog += "combine-all-crs: the check found " + std::to_string(categories.size()) + " errors and 0 warnings\n";
    }
  }
  ASSERT_EQ(counted.exitStatus, check ? 1 : 0) << counted.err;
  ASSERT_EQ(MaskStamps(counted.err), normalLog);
  ASSERT_EQ(counted.out, normalOut);
  const std::size_t allocations = std::stoul(ReadFile(countFile));
  ASSERT_GT(allocations, 10U);

  // Every allocation failed in turn, the runs spread over the CPUs, one run per CPU.
  std::vector<RunResult> runs(allocations);
  std::vector<std::optional<std::string>> trees(allocations);
  std::vector<char> rebuilt(allocations);
  std::vector<std::vector<std::string>> descriptors(allocations);
  ForEachAllocation(allocations, [&](std::size_t index, int cpu) {
    TempDir tree;
    Build(tree.path, Tree());
    runs[index] = RunWithShim(tree.path, arguments, allCpus ? kAllCpus : cpu,
                              {FailureSetting(index, GetParam().exhausted), DescriptorsSetting(tree.path)});
    descriptors[index] = DescriptorsAtExit(tree.path);
    trees[index] = LeftAsAFailedRunLeaves(tree.path, categories, check);
    rebuilt[index] = static_cast<char>(Rebuilt(tree.path, categories));
  });

  std::size_t failed = 0;
  for (std::size_t index = 0; index < allocations; ++index) {
    SCOPED_TRACE("allocation " + std::to_string(index + 1) + " of " + std::to_string(allocations) + " failed");
    const RunResult& run = runs[index];
    const std::string log = MaskStamps(run.err);
    ASSERT_NE(run.exitStatus, kTimedOut) << "the run hung; its log: " << log;
    // A failed allocation leaves no descriptor open that the run without one closed.
    EXPECT_TRUE(std::ranges::includes(normalDescriptors, descriptors[index]))
        << testing::PrintToString(descriptors[index]);
    if (run.exitStatus == (check ? 1 : 0) && log == normalLog && run.out == normalOut) {
      // The allocation was one whose failure has a fallback, or whose failure is not fatal.
      EXPECT_EQ(trees[index], std::nullopt);
      EXPECT_EQ(rebuilt[index] != 0, !check);
      continue;
    }
    ++failed;
    // The one-line formats tell the failure as their last line, unless it is the last
    // resort's record or the command line's complaint, which go to standard error.
    std::string_view out = run.out;
    std::string_view last = LastRecord(log);
    std::string_view before = std::string_view(log).substr(0, static_cast<std::size_t>(last.data() - log.data()));
    if (const std::string_view line = LastLine(out);
        oneLine && line.find("cannot allocate memory") != std::string_view::npos) {
      last = line;
      before = log;
      out = out.substr(0, static_cast<std::size_t>(line.data() - out.data()));
    }
    if (last == kCommandLineComplaint) {
      EXPECT_EQ(run.exitStatus, 2);
    } else {
      EXPECT_EQ(run.exitStatus, failedStatus) << log << run.out;
      EXPECT_NE(last.find("cannot allocate memory"), std::string_view::npos) << log << run.out;
    }
    // The records and lines before are those of the run up to there.
    EXPECT_TRUE(normalLog.starts_with(GetParam().exhausted ? WithoutOutOfMemory(before) : std::string(before))) << log;
    EXPECT_TRUE(normalOut.starts_with(out)) << run.out;
    EXPECT_EQ(trees[index], std::nullopt);
    if (HasFailure()) break;  // one broken run tells the fault; the rest would repeat it
  }
  RecordProperty("allocations", static_cast<int>(allocations));
  RecordProperty("failed runs", static_cast<int>(failed));
  EXPECT_GT(failed, 0U);
}

// A report format's document is whole however the run ends: at every allocation that
// fails, and with every allocation failing from there on, on one CPU and with the
// workers, standard output is one JSON document, which says so when memory ran out, and
// a SARIF log has every rule.
TEST(AllocationFailure, ReportDocumentsStayWhole) {
  if (const std::optional<std::string> reason = WhySkipped()) GTEST_SKIP() << *reason;
  // On one CPU and on all, where the workers start and a failure may land on any thread.
  for (const auto& [format, allCpus, exhausted] :
       {std::tuple{"json", false, false}, std::tuple{"gitlab", false, false}, std::tuple{"sarif", false, false},
        std::tuple{"json", true, false}, std::tuple{"gitlab", true, false}, std::tuple{"sarif", true, false},
        std::tuple{"json", false, true}, std::tuple{"gitlab", false, true}, std::tuple{"sarif", false, true},
        std::tuple{"json", true, true}, std::tuple{"gitlab", true, true}, std::tuple{"sarif", true, true}}) {
    SCOPED_TRACE(std::string(format) + (allCpus ? " on all CPUs" : " on one CPU") +
                 (exhausted ? ", memory exhausted" : ""));
    const std::vector<std::string> arguments = {"--check", std::string("--format=") + format};
    TempDir reference;
    Build(reference.path, Tree());
    const fs::path countFile = reference.path / "count";
    const RunResult counted = RunWithShim(reference.path, arguments, allCpus ? kAllCpus : UsableCpus().front(),
                                          {"CRS_COUNT_ALLOCATIONS=" + countFile.string()});
    ASSERT_EQ(counted.exitStatus, 1) << counted.err;
    const std::size_t allocations = std::stoul(ReadFile(countFile));
    const nlohmann::json whole = nlohmann::json::parse(counted.out, nullptr, false);
    const nlohmann::json rules = whole.is_object() ? whole["runs"][0]["tool"]["driver"]["rules"] : nlohmann::json();

    std::vector<RunResult> runs(allocations);
    ForEachAllocation(allocations, [&](std::size_t index, int cpu) {
      TempDir tree;
      Build(tree.path, Tree());
      runs[index] = RunWithShim(tree.path, arguments, allCpus ? kAllCpus : cpu, {FailureSetting(index, exhausted)});
    });

    for (std::size_t index = 0; index < allocations; ++index) {
      SCOPED_TRACE("allocation " + std::to_string(index + 1) + " of " + std::to_string(allocations) + " failed");
      const RunResult& run = runs[index];
      if (MaskStamps(run.err) == std::string(kCommandLineComplaint) + "\n") {
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.out, "");
        continue;
      }
      const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
      EXPECT_FALSE(document.is_discarded()) << run.out;
      // The last resort names every rule, as every SARIF log does.
      if (format == std::string_view("sarif") && !document.is_discarded()) {
        EXPECT_EQ(document["runs"][0]["tool"]["driver"]["rules"], rules);
      }
      if (run.exitStatus == 2) {
        EXPECT_NE(run.out.find("cannot allocate memory"), std::string::npos) << run.out;
      } else {
        EXPECT_EQ(run.exitStatus, 1) << run.err;
      }
      if (HasFailure()) break;
    }
  }
}

// A failed allocation leaves no descriptor open, whichever thread it hits: one category of
// many experiments with long names, so that the workers' reading of its directory
// allocates often, run on all CPUs with each allocation failed in turn.
TEST(AllocationFailure, LeavesNoDescriptorOpenWithWorkers) {
  if (const std::optional<std::string> reason = WhySkipped()) GTEST_SKIP() << *reason;
  std::vector<Node> nodes = {File("charts/c/experiments.yaml", "")};
  for (int experiment = 0; experiment < 20; ++experiment) {
    const std::string name = "an-experiment-with-a-long-name-" + std::to_string(experiment);
    nodes.push_back(File("charts/c/" + name + "/experiment.yaml", Manifest(name)));
  }
  TempDir reference;
  Build(reference.path, nodes);
  const fs::path countFile = reference.path / "count";
  const RunResult counted =
      RunWithShim(reference.path, {}, kAllCpus,
                  {"CRS_COUNT_ALLOCATIONS=" + countFile.string(), DescriptorsSetting(reference.path)});
  ASSERT_EQ(counted.exitStatus, 0) << counted.err;
  const std::vector<std::string> normalDescriptors = DescriptorsAtExit(reference.path);
  const std::size_t allocations = std::stoul(ReadFile(countFile));

  std::vector<std::vector<std::string>> descriptors(allocations);
  // Each run on all CPUs, so that the workers start.
  ForEachAllocation(allocations, [&](std::size_t index, int /*cpu*/) {
    TempDir tree;
    Build(tree.path, nodes);
    const RunResult run = RunWithShim(
        tree.path, {}, kAllCpus, {"CRS_FAIL_ALLOCATION=" + std::to_string(index + 1), DescriptorsSetting(tree.path)});
    if (run.exitStatus != kTimedOut) descriptors[index] = DescriptorsAtExit(tree.path);
  });
  for (std::size_t index = 0; index < allocations; ++index) {
    EXPECT_TRUE(std::ranges::includes(normalDescriptors, descriptors[index]))
        << "allocation " << index + 1 << " of " << allocations
        << " failed: " << testing::PrintToString(descriptors[index]);
  }
}

// Each sweep on one CPU and on all of them, failing one allocation and every one from it on.
std::vector<Sweep> Sweeps() {
  const std::vector<Sweep> modes = {
      {"Run", {}, false, Output::kLog},
      {"RunThroughC", {"-C", "."}, false, Output::kLog},
      {"Check", {"--check"}, true, Output::kPaths},
      {"Diff", {"--diff"}, true, Output::kDiff},
      {"GnuRun", {"--format=gnu"}, false, Output::kGnu},
      {"GithubCheck", {"--check", "--format=github"}, true, Output::kGithub},
      {"GnuCheck", {"--check", "--format=gnu"}, true, Output::kGnu},
  };
  std::vector<Sweep> sweeps;
  for (const bool exhausted : {false, true}) {
    for (const bool allCpus : {false, true}) {
      for (Sweep sweep : modes) {
        sweep.allCpus = allCpus;
        sweep.exhausted = exhausted;
        if (exhausted) sweep.label += "Exhausted";
        if (allCpus) sweep.label += "OnAllCpus";
        sweeps.push_back(std::move(sweep));
      }
    }
  }
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(Runs, AllocationFailure, testing::ValuesIn(Sweeps()),
                         [](const testing::TestParamInfo<Sweep>& sweep) { return sweep.param.label; });

}  // namespace
}  // namespace crs::test
