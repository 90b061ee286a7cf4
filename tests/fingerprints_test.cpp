// SPDX-License-Identifier: Apache-2.0
// The fingerprints of the GitLab report (and of SARIF's partialFingerprints, which hold
// the same): the same for a problem left as it is while the file around it changes, and
// different for different problems, pieces of a listing among them.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

using Json = nlohmann::json;

// The issues of the GitLab report of `arguments` run in `root`: each kind with its
// fingerprints, and every description.
struct Issues {
  std::multiset<std::pair<std::string, std::string>> fingerprints;  // kind, fingerprint
  std::set<std::string> distinct;
  std::vector<std::string> descriptions;
};

Issues IssuesOf(const std::filesystem::path& root, std::vector<std::string> arguments) {
  arguments.emplace_back("--format=gitlab");
  const RunResult run = RunToolWith(root, arguments);
  Issues issues;
  const Json report = Json::parse(run.out, nullptr, false);
  EXPECT_TRUE(report.is_array()) << run.out << run.err;
  if (!report.is_array()) return issues;
  for (const Json& issue : report) {
    issues.fingerprints.emplace(issue.value("check_name", ""), issue.value("fingerprint", ""));
    issues.distinct.insert(issue.value("fingerprint", ""));
    issues.descriptions.push_back(issue.value("description", ""));
  }
  return issues;
}

// A tree with a problem of each kind that a manifest's text makes, `above` added at the
// top of every manifest (the JSON one gets blank lines instead), the kept manifest of the
// duplicate's name included: every place in them, and every place that a message names
// (the reader's context, the line of the kept name), moves.
std::vector<Node> ProblemTree(std::string_view above) {
  const std::string yaml(above);
  const std::string json = above.empty() ? "" : "\n\n";
  std::string stale = CombinedFileOf({Manifest("pod-kill")});
  ReplaceAll(stale, "name: pod-kill", "name: pod-kil");
  return {
      File("charts/bad/experiments.yaml", "stale\n"),
      File("charts/bad/broken/experiment.yaml", yaml + "kind: PodFault\nmetadata:\n  name: x\n bad: [\n"),
      File("charts/bad/value/experiment.yaml", yaml + "kind: PodFault\nmetadata:\n  name: v\nx: !!int abc\n"),
      File("charts/bad/empty/experiment.yaml", yaml + "kind: PodFault\nmetadata:\n  name: \"\"\n"),
      File("charts/bad/kindless/experiment.yaml", yaml + "metadata:\n  name: k\n"),
      File("charts/bad/json/experiment.yaml", json + "{\"metadata\": {\"name\": \"j\"}}\n"),
      File("charts/bad/list/experiment.yaml", yaml + "- a\n- b\n"),
      Link("charts/bad/out/experiment.yaml", "../../../outside.yaml"),
      File("charts/net/experiments.yaml", stale),
      File("charts/net/a/experiment.yaml", yaml + Manifest("pod-kill")),
      File("charts/net/b/experiment.yaml", yaml + Manifest("pod-kill", "  note: again\n")),
      File("charts/net/c/experiment.yml", yaml + Manifest("misnamed")),
  };
}

// Lines added above every problem, and above the name that a duplicate's message points
// at, leave every fingerprint as it was, while the places and the messages move; each
// problem keeps a fingerprint of its own.
TEST(Fingerprints, SurviveLinesAddedAboveEachProblem) {
  TempDir before;
  TempDir after;
  Build(before.path, ProblemTree(""));
  Build(after.path, ProblemTree("# a comment\n"));
  const std::multiset<std::string> kinds = {"bad-value",     "duplicate-name", "missing-kind",
                                            "missing-kind",  "missing-name",   "near-miss",
                                            "not-a-mapping", "open",           "syntax"};
  std::multiset<std::string> withStale = kinds;
  withStale.insert("stale");
  // With --strict the duplicate is a failure, and its category is not told stale.
  const struct {
    std::vector<std::string> arguments;
    std::multiset<std::string> kinds;
  } rows[] = {{{"--check", "--sort"}, withStale}, {{"--check", "--sort", "--strict"}, kinds}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.back());
    const Issues first = IssuesOf(before.path, row.arguments);
    const Issues edited = IssuesOf(after.path, row.arguments);
    std::multiset<std::string> found;
    for (const auto& [kind, fingerprint] : first.fingerprints) found.insert(kind);
    EXPECT_EQ(found, row.kinds);
    EXPECT_EQ(first.distinct.size(), first.fingerprints.size());
    EXPECT_EQ(edited.fingerprints, first.fingerprints);
    EXPECT_NE(edited.descriptions, first.descriptions);
  }
}

// Four entries "a\n.", "b\n.", ... list four lines "." beside their heads: four problems,
// four fingerprints, and so are the two "." of "e\n.\n.". A listing in another order
// gives each the same fingerprints.
TEST(Fingerprints, TellPiecesOfDifferentNamesApart) {
  TempDir top;
  Build(top.path,
        {Dir("charts/a\n."), Dir("charts/b\n."), Dir("charts/c\n."), Dir("charts/d\n."), Dir("charts/e\n.\n.")});
  const Issues sorted = IssuesOf(top.path, {"--check", "--sort"});
  EXPECT_EQ(sorted.fingerprints.size(), 11U);  // five heads, six "."
  EXPECT_EQ(sorted.distinct.size(), sorted.fingerprints.size());
  EXPECT_EQ(IssuesOf(top.path, {"--check"}).fingerprints, sorted.fingerprints);
}

}  // namespace
}  // namespace crs::test
