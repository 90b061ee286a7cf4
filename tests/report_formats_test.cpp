// SPDX-License-Identifier: Apache-2.0
// The report formats end to end, on one repository that holds a problem of every kind
// the run finds, at known lines: each format's exact output, GitHub's annotations read
// back as the runner reads them, the GitLab report against the fields GitLab requires,
// the SARIF log through Microsoft's validator, --no-warnings and GitHub's cap.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/kind_help.hpp"
#include "report/documents.hpp"
#include "report/problems.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Json = nlohmann::json;

// --- The fixture repository ---------------------------------------------------------

// A problem as every report format tells it.
struct Expected {
  bool error = true;
  std::string kind;
  std::string path;
  int line = 1;
  int column = 1;
  std::string message;
  std::string rebuild;
  std::string gnuMessage = {};  // where gnu writes the message otherwise: its quotes inside a quoted text
};

// Repeats the -C and --sort of the run being checked. A check started without them, as in the test
// with bytes that are not UTF-8, names the bare program instead.
constexpr std::string_view kRebuild = "combine-all-crs -C repo --sort";

// The problems of the fixture in the order a sorted check meets them; `complaint` is
// what "find" says of the locked category.
std::vector<Expected> FixtureProblems(const std::string& complaint) {
  const std::string lead = "unable to extract the CR name, err: ";
  const std::string stale = "combined file is not up to date; rebuild it with: " + std::string(kRebuild);
  return {
      {true, "syntax", "repo/charts/bad/broken/experiment.yaml", 4, 2,
       lead + "did not find expected key (while parsing a block mapping at 1:1)", ""},
      {true, "missing-name", "repo/charts/bad/empty/experiment.yaml", 3, 9,
       lead + "metadata.name is missing, empty or not a text", ""},
      {true, "missing-name", "repo/charts/bad/jname/experiment.yaml", 1, 40,
       lead + "metadata.name is missing, empty or not a text", ""},
      {true, "missing-kind", "repo/charts/bad/json/experiment.yaml", 1, 1,
       lead + "Object 'Kind' is missing in '{\"metadata\": {\"name\": \"j\"}}\n'", "",
       lead + R"(Object 'Kind' is missing in '{\042metadata\042: {\042name\042: \042j\042}}\n')"},
      {true, "not-a-mapping", "repo/charts/bad/list/experiment.yaml", 1, 1,
       lead + "cannot decode a sequence into an object", ""},
      {true, "open", "repo/charts/locked/experiments.yaml", 1, 1,
       "unable to initialize repo/charts/locked/experiments.yaml file, err: open repo/charts/locked/experiments.yaml: "
       "permission denied",
       ""},
      {true, "listing", "repo/charts/locked", 1, 1,
       "unable to get experiment details, err: Unable to execute command, err: " + complaint, ""},
      {false, "duplicate-name", "repo/charts/net/b/experiment.yaml", 4, 9,
       "name \"pod-kill\" is already taken by repo/charts/net/a/experiment.yaml:4; this manifest is skipped", ""},
      {false, "near-miss", "repo/charts/net/c/experiment.yml", 1, 1,
       "not read: the manifest of an experiment must be named experiment.yaml", ""},
      {true, "stale", "repo/charts/net/experiments.yaml", 6, 1, stale, std::string(kRebuild)},
      {true, "stale", "repo/charts/tail/experiments.yaml", 7, 1, stale, std::string(kRebuild)},
  };
}

// Replaces in a single pass over the input, so a "%" that an escape brings in is not escaped
// again: with GitHub's message escapes, "%" followed by a newline becomes "%25%0A" whatever the
// order of the map.
std::string Escaped(std::string_view text, const std::map<char, std::string>& escapes) {
  std::string escaped;
  for (const char c : text) {
    const auto found = escapes.find(c);
    escaped += found != escapes.end() ? found->second : std::string(1, c);
  }
  return escaped;
}

std::string GnuOf(const std::vector<Expected>& problems) {
  std::string out;
  for (const Expected& problem : problems) {
    out += problem.path + ":" + std::to_string(problem.line) + ":" + std::to_string(problem.column) +
           (problem.error ? ": error: " : ": warning: ") +
           (problem.gnuMessage.empty() ? Escaped(problem.message, {{'\n', "\\n"}}) : problem.gnuMessage) + "\n";
  }
  return out;
}

// Errors first, then warnings, each in the order met.
std::string GithubOf(const std::vector<Expected>& problems) {
  std::string out;
  // Two passes over the same list keep the order within each severity, which sorting by severity
  // would only do if the sort were stable.
  for (const bool errors : {true, false}) {
    for (const Expected& problem : problems) {
      if (problem.error != errors) continue;
      // A property value also escapes ":" and ",", because these end the property list or separate
      // its entries. The message runs to the end of the line and needs only "%" and the newline
      // escaped.
      out += (problem.error ? "::error file=" : "::warning file=") +
             Escaped(problem.path, {{':', "%3A"}, {',', "%2C"}, {'%', "%25"}}) +
             ",line=" + std::to_string(problem.line) + ",col=" + std::to_string(problem.column) +
             ",title=combine-all-crs::" + Escaped(problem.message, {{'\n', "%0A"}, {'%', "%25"}}) + "\n";
    }
  }
  return out;
}

// The library's default object keeps its keys sorted, so the order in which the builders here list
// their keys does not matter, while the two-space indent and the final newline do.
std::string Dumped(const Json& document) { return document.dump(2) + "\n"; }

std::string JsonOf(const std::vector<Expected>& problems) {
  // Starts as an explicit array so that no problems give "[]"; a default Json would be dumped as
  // "null".
  Json document = Json::array();
  for (const Expected& problem : problems) {
    Json entry{{"severity", problem.error ? "error" : "warning"},
               {"kind", problem.kind},
               {"path", problem.path},
               {"line", problem.line},
               {"column", problem.column},
               {"message", problem.message}};
    if (!problem.rebuild.empty()) entry["rebuild"] = problem.rebuild;
    document.push_back(entry);
  }
  return Dumped(document);
}

// The GitLab report, with the fingerprints that `fingerprints` gives in turn.
std::string GitlabOf(const std::vector<Expected>& problems, const std::vector<std::string>& fingerprints) {
  // An explicit array here too, for the report without issues.
  Json document = Json::array();
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const Expected& problem = problems[i];
    // A report with fewer fingerprints than expected problems gets empty ones here, so the test
    // fails on a readable difference in the text instead of reading past the end of the vector.
    document.push_back(Json{{"description", problem.message},
                            {"check_name", problem.kind},
                            {"fingerprint", i < fingerprints.size() ? fingerprints[i] : ""},
                            {"severity", problem.error ? "major" : "minor"},
                            {"location", Json{{"path", problem.path}, {"lines", Json{{"begin", problem.line}}}}}});
  }
  return Dumped(document);
}

// The fingerprints of a GitLab report, in order.
std::vector<std::string> Fingerprints(const std::string& report) {
  std::vector<std::string> fingerprints;
  // With exceptions turned off, text that does not parse gives a discarded value. It is not an
  // array, so a broken report yields no fingerprints and the comparison of the whole output shows
  // the fault.
  const Json document = Json::parse(report, nullptr, false);
  if (!document.is_array()) return fingerprints;
  for (const Json& issue : document) fingerprints.push_back(issue.value("fingerprint", ""));
  return fingerprints;
}

// What GitLab's Code Quality documentation requires of a report, as complaints.
std::vector<std::string> GitlabComplaints(const std::string& report) {
  // Gathers the complaints of all issues, each led by the index of its issue, so one failure shows
  // everything that is wrong. An empty list means the report passed.
  std::vector<std::string> complaints;
  const Json document = Json::parse(report, nullptr, false);
  if (!document.is_array()) return {"the report is not a JSON array"};
  const std::set<std::string> severities = {"info", "minor", "major", "critical", "blocker"};
  std::set<std::string> fingerprints;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& issue = document[i];
    const auto complain = [&](const std::string& what) { complaints.push_back(std::to_string(i) + ": " + what); };
    // A missing key is read as a null Json, through the default given to value(), so one test
    // covers a field that is absent, of another type or empty.
    const auto text = [&](const Json& value) { return value.is_string() && !value.get<std::string>().empty(); };
    if (!issue.is_object()) {
      complain("not an object");
      continue;
    }
    if (!text(issue.value("description", Json()))) complain("no description");
    if (!text(issue.value("check_name", Json()))) complain("no check_name");
    // The insert does two jobs: it records the fingerprint and tells whether an earlier issue had
    // it. GitLab matches issues by fingerprint, so two that share one could not be told apart.
    const Json fingerprint = issue.value("fingerprint", Json());
    if (!text(fingerprint)) {
      complain("no fingerprint");
    } else if (!fingerprints.insert(fingerprint.get<std::string>()).second) {
      complain("a fingerprint another issue has");
    }
    const Json severity = issue.value("severity", Json());
    if (!severity.is_string() || !severities.contains(severity.get<std::string>())) complain("no known severity");
    const Json location = issue.value("location", Json());
    // location and lines are looked into only if they are objects, because value() throws on any
    // other type. A wrong type falls back to null and ends as a complaint.
    const Json path = location.is_object() ? location.value("path", Json()) : Json();
    // The order of the conditions matters: get<std::string>() throws on a value that is not a
    // text, and text() has ruled that out before the prefixes are tried.
    if (!text(path) || path.get<std::string>().starts_with('/') || path.get<std::string>().starts_with("./")) {
      complain("no relative location.path");
    }
    const Json lines = location.is_object() ? location.value("lines", Json()) : Json();
    const Json begin = lines.is_object() ? lines.value("begin", Json()) : Json();
    if (!begin.is_number_integer() || begin.get<int>() < 1) complain("no location.lines.begin from 1");
  }
  return complaints;
}

// Every kind's rule, in the order of kKindHelp, whatever occurs.
Json SarifRules() {
  Json rules = Json::array();
  for (const KindHelp& help : kKindHelp) {
    const std::string full = std::string(help.summary) + " " + std::string(help.details);
    rules.push_back(Json{{"id", KindName(help.kind)},
                         {"shortDescription", Json{{"text", help.summary}}},
                         {"fullDescription", Json{{"text", full}}},
                         {"help", Json{{"text", full + " " + std::string(help.mend)}}}});
  }
  return rules;
}

// The SARIF log, with the fingerprints that `fingerprints` gives in turn (the GitLab
// report's).
std::string SarifOf(const std::vector<Expected>& problems, const std::vector<std::string>& fingerprints) {
  const Json rules = SarifRules();
  Json results = Json::array();
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const Expected& problem = problems[i];
    const auto index =
        std::ranges::find_if(rules, [&](const Json& rule) { return rule["id"] == problem.kind; }) - rules.begin();
    results.push_back(Json{
        {"ruleId", problem.kind},
        {"ruleIndex", index},
        {"level", problem.error ? "error" : "warning"},
        {"message", Json{{"text", problem.message}}},
        {"partialFingerprints", Json{{"combineAllCrs/v1", i < fingerprints.size() ? fingerprints[i] : ""}}},
        {"locations",
         Json::array({Json{{"physicalLocation",
                            Json{{"artifactLocation", Json{{"uri", problem.path}, {"uriBaseId", "%SRCROOT%"}}},
                                 {"region", Json{{"startLine", problem.line}, {"startColumn", problem.column}}}}}}})}});
  }
  return Dumped(Json{{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
                     {"version", "2.1.0"},
                     {"runs", Json::array({Json{{"tool", Json{{"driver", Json{{"name", "combine-all-crs"},
                                                                              {"version", ExpectedVersion()},
                                                                              {"rules", rules}}}}},
                                                {"columnKind", "unicodeCodePoints"},
                                                {"results", results}}})}});
}

// Works on its own copy, so the caller keeps the full list for the output with warnings.
std::vector<Expected> Errors(std::vector<Expected> problems) {
  std::erase_if(problems, [](const Expected& problem) { return !problem.error; });
  return problems;
}

// The fixture, built once per test under `top`, and what "find" says of its locked
// category there.
struct Fixture {
  TempDir top;
  std::string complaint;
  Fixture() {
    fs::permissions(top.path, kExecutable);  // the unprivileged user enters it for -C
    Build(top.path / "repo", RepositoryOfEveryKind(), true);
    complaint = Find(top.path / "repo", "./charts/locked", Unprivileged()).err;
    while (complaint.ends_with('\n')) complaint.pop_back();
  }
  RunResult Check(const std::string& format, std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments = {"-C", "repo", "--check", "--sort", "--format=" + format};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return RunToolWith(top.path, arguments, Unprivileged());
  }
};

constexpr std::string_view kClosing =
    "combine-all-crs: 2 combined files are not up to date; rebuild them with: combine-all-crs -C repo --sort\n";

TEST(ReportFormats, EachFormatsExactOutput) {
  const Fixture fixture;
  ASSERT_FALSE(fixture.complaint.empty());
  const std::vector<Expected> problems = FixtureProblems(fixture.complaint);
  const std::vector<Expected> errors = Errors(problems);
  const RunResult gitlab = fixture.Check("gitlab");
  const RunResult gitlabQuiet = fixture.Check("gitlab", {"--no-warnings"});
  const std::string count = "combine-all-crs: the check found 9 errors and ";
  const struct {
    std::string format;
    std::string out;
    std::string outWithoutWarnings;
    std::string err;  // the closing lines
    std::string errWithoutWarnings;
    // clang-format off
  } rows[] = {
      {"gnu", GnuOf(problems), GnuOf(errors), std::string(kClosing) + count + "2 warnings\n",
       std::string(kClosing) + count + "0 warnings\n"},
      {"github", GithubOf(problems), GithubOf(errors), std::string(kClosing), std::string(kClosing)},
      {"json", JsonOf(problems), JsonOf(errors), std::string(kClosing), std::string(kClosing)},
      {"gitlab", GitlabOf(problems, Fingerprints(gitlab.out)), GitlabOf(errors, Fingerprints(gitlabQuiet.out)),
       std::string(kClosing), std::string(kClosing)},
      {"sarif", SarifOf(problems, Fingerprints(gitlab.out)), SarifOf(errors, Fingerprints(gitlabQuiet.out)),
       std::string(kClosing), std::string(kClosing)},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const RunResult check = fixture.Check(row.format);
    EXPECT_EQ(check.exitStatus, 2);
    EXPECT_EQ(check.out, row.out);
    EXPECT_EQ(check.err, row.err);
    const RunResult quiet = fixture.Check(row.format, {"--no-warnings"});
    EXPECT_EQ(quiet.exitStatus, 2);
    EXPECT_EQ(quiet.out, row.outWithoutWarnings);
    EXPECT_EQ(quiet.err, row.errWithoutWarnings);
  }
  // The text log names neither warning, but counts them.
  const RunResult text = fixture.Check("text");
  EXPECT_EQ(text.exitStatus, 2);
  EXPECT_EQ(text.out, "repo/charts/net/experiments.yaml\nrepo/charts/tail/experiments.yaml\n");
  EXPECT_TRUE(text.err.ends_with(std::string(kClosing) + count + "2 warnings (--format=gnu shows the warnings)\n"))
      << text.err;
  EXPECT_TRUE(fixture.Check("text", {"--no-warnings"}).err.ends_with(std::string(kClosing) + count + "0 warnings\n"));

  // The same problem on the same file keeps its fingerprint from run to run.
  EXPECT_EQ(fixture.Check("gitlab").out, gitlab.out);
  EXPECT_EQ(GitlabComplaints(gitlab.out), std::vector<std::string>{});
}

// A report names one problem in a run that stops at it, and is still a whole document.
TEST(ReportFormats, RunThatStopsWritesAWholeDocument) {
  const Fixture fixture;
  const std::vector<Expected> first = {FixtureProblems(fixture.complaint).front()};
  const std::vector<std::string> fingerprint =
      Fingerprints(RunToolWith(fixture.top.path, {"-C", "repo", "--sort", "--format=gitlab"}, Unprivileged()).out);
  for (const auto& [format, out] : {std::pair{"json"s, JsonOf(first)},
                                    {"sarif", SarifOf(first, fingerprint)},
                                    {"gitlab", GitlabOf(first, Fingerprints(GitlabOf(first, {"f"})))}}) {
    SCOPED_TRACE(format);
    const RunResult run = RunToolWith(fixture.top.path, {"-C", "repo", "--sort", "--format=" + format}, Unprivileged());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "");
    if (format == "gitlab") {
      EXPECT_EQ(GitlabComplaints(run.out), std::vector<std::string>{});
      EXPECT_EQ(Fingerprints(run.out).size(), 1U);
    } else {
      EXPECT_EQ(run.out, out);
    }
  }
  // Without problems a report is empty, not missing.
  TempDir clean;
  Build(clean.path, {File("charts/pods/experiments.yaml", CombinedFileOf({Manifest("kill")})),
                     File("charts/pods/kill/experiment.yaml", Manifest("kill"))});
  for (const auto& [format, out] : {std::pair{"json"s, "[]\n"s}, {"gitlab", "[]\n"}, {"sarif", SarifOf({}, {})}}) {
    SCOPED_TRACE(format);
    const RunResult check = RunToolWith(clean.path, {"--check", "--format=" + format});
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(check.out, out);
    EXPECT_EQ(check.err, "");
  }
}

// Holds the lock on the ./charts of `root` for the scope, as another run would.
struct ChartsLocked {
  explicit ChartsLocked(const fs::path& root)
      : charts(::open((root / "charts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(charts.Get(), LOCK_EX), 0);
  }
  FileDescriptor charts;
};

// A job cancelled or timed out sends SIGTERM (Ctrl-C SIGINT, a closed terminal SIGHUP):
// each document is still whole, with the problems found so far and then one error that
// names the signal, never an empty list; the run then ends by the signal. Ended while it
// waits for another run's lock, and while a child hangs after a category with a problem.
TEST(ReportFormats, DocumentsAreWholeWhenASignalEndsTheRun) {
  TempDir tools;
  // A "find" that hangs for the category "b" and lists the others.
  WriteFile(tools.path / "find",
            "#!/bin/sh\ncase \"$1\" in */b) exec sleep 60;; esac\nexec " + Which("find") + " \"$@\"\n");
  fs::permissions(tools.path / "find", kExecutable);
  const std::string path = "PATH=" + tools.path.string() + ":" + std::getenv("PATH");
  TempDir tree;
  Build(tree.path, {File("charts/a/experiments.yaml", "stale\n"), File("charts/a/e/experiment.yaml", "kind: [\n"),
                    File("charts/b/experiments.yaml", CombinedFileOf({})), Dir("charts/b/e")});
  const std::vector<std::pair<std::string, int>> signals = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
  for (const bool locked : {true, false}) {
    for (const auto& [name, number] : signals) {
      for (const std::string format : {"json", "gitlab", "sarif"}) {
        SCOPED_TRACE(format + ", SIG" + name + (locked ? ", waiting for the lock" : ", in a hanging find"));
        const std::optional<ChartsLocked> lock = locked ? std::optional<ChartsLocked>(tree.path) : std::nullopt;
        const RunResult check = RunWrapped({Which("timeout"), "--preserve-status", "-s", name, "0.5"}, CRS_BINARY,
                                           {"--check", "--sort", "--format=" + format}, tree.path, {path});
        EXPECT_EQ(check.exitStatus, 128 + number);
        const Json document = Json::parse(check.out);
        const Json& problems = format == "sarif" ? document["runs"][0]["results"] : document;
        ASSERT_TRUE(problems.is_array());
        ASSERT_EQ(problems.size(), locked ? 1U : 2U);
        const Json& last = problems.back();
        EXPECT_EQ(last[format == "json" ? "kind" : format == "gitlab" ? "check_name" : "ruleId"], "interrupted");
        const std::string message = format == "json"     ? last["message"].get<std::string>()
                                    : format == "gitlab" ? last["description"].get<std::string>()
                                                         : last["message"]["text"].get<std::string>();
        EXPECT_EQ(message,
                  "interrupted by SIG" + name + " before the run's end: the report holds what it found so far");
        if (!locked) {
          EXPECT_EQ(problems.front()[format == "json"     ? "kind"
                                     : format == "gitlab" ? "check_name"
                                                          : "ruleId"],
                    "syntax");
        }
      }
    }
  }
}

// A child that cannot start before any category, and paths that are not UTF-8, still
// give valid documents that place every problem.
TEST(ReportFormats, ProblemsWithoutAFileAndBytesThatAreNotUtf8) {
  TempDir top;
  Build(top.path, {File("charts/c/experiments.yaml", CombinedFileOf({}))});
  const RunResult noFind =
      RunToolWith(top.path, {"--check", "--format=json"}, {}, {"PATH=" + (top.path / "no-tools").string()});
  EXPECT_EQ(noFind.exitStatus, 2);
  EXPECT_EQ(noFind.out, JsonOf({{true, "start", "charts", 1, 1,
                                 "unable to get chart categories details, err: Unable to execute command, err: "
                                 "find: not found in the absolute directories of PATH",
                                 ""}}));

  TempDir bytes;
  Build(bytes.path, {File("charts/x\xff\xc3/experiments.yaml", "stale\n")});
  const RunResult json = RunToolWith(bytes.path, {"--check", "--format=json"});
  EXPECT_EQ(json.exitStatus, 1);
  const std::string replaced = "charts/x\xef\xbf\xbd\xef\xbf\xbd/experiments.yaml";
  EXPECT_EQ(json.out,
            JsonOf({{true, "stale", replaced, 1, 1, "combined file is not up to date; rebuild it with: combine-all-crs",
                     "combine-all-crs"}}));
  const Json sarif = Json::parse(RunToolWith(bytes.path, {"--check", "--format=sarif"}).out, nullptr, false);
  ASSERT_TRUE(sarif.is_object());
  EXPECT_EQ(sarif["runs"][0]["results"][0]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
            "charts/x%FF%C3/experiments.yaml");
  const Json gitlab = Json::parse(RunToolWith(bytes.path, {"--check", "--format=gitlab"}).out, nullptr, false);
  ASSERT_TRUE(gitlab.is_array());
  EXPECT_EQ(gitlab[0]["location"]["path"], replaced);
}

// --- The kinds, explained alike everywhere --------------------------------------------

// Each kind with its whole entry, as kKindHelp has them: what a rule's help.text says.
std::vector<std::pair<std::string, std::string>> KindEntriesInTheCode() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const KindHelp& help : kKindHelp) {
    entries.emplace_back(KindName(help.kind),
                         std::string(help.summary) + " " + std::string(help.details) + " " + std::string(help.mend));
  }
  return entries;
}

// What the manual page's escapes stand for; "\e" last, so that the backslash it leaves
// is not read as the start of another.
constexpr std::pair<std::string_view, std::string_view> kRoffEscapes[] = {
    {"\\-", "-"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""}, {"\\e", "\\"},
};

// The manual page's section PROBLEM KINDS: each ".TP", ".B KIND" and the lines of text
// up to the next, joined by blanks, without the escapes of roff.
std::vector<std::pair<std::string, std::string>> KindEntriesOfTheManual(const std::string& page) {
  const auto plain = [](std::string text) {
    for (const auto& [escape, character] : kRoffEscapes) ReplaceAll(text, escape, character);
    return text;
  };
  std::vector<std::pair<std::string, std::string>> entries;
  const std::size_t start = page.find("\n.SH \"PROBLEM KINDS\"\n");
  if (start == std::string::npos) return entries;
  const std::size_t end = page.find("\n.SH ", start + 1);
  std::istringstream lines(page.substr(start + 1, end - start));
  std::string line;
  bool named = false;
  while (std::getline(lines, line)) {
    if (line == ".TP") {
      named = true;
    } else if (named && line.starts_with(".B ")) {
      entries.emplace_back(plain(line.substr(3)), "");
      named = false;
    } else if (!entries.empty() && !line.empty() && !line.starts_with('.')) {
      std::string& text = entries.back().second;
      text += (text.empty() ? "" : " ") + plain(line);
    }
  }
  return entries;
}

// The README's table of kinds: each row "| `KIND` | TEXT |", without the backticks.
std::vector<std::pair<std::string, std::string>> KindEntriesOfTheReadme(const std::string& readme) {
  std::vector<std::pair<std::string, std::string>> entries;
  const std::size_t start = readme.find("\n| kind | what it means, and what to do |\n|---|---|\n");
  if (start == std::string::npos) return entries;
  std::istringstream lines(readme.substr(readme.find("|---|---|\n", start) + 10));
  std::string line;
  while (std::getline(lines, line) && line.starts_with("| ")) {
    std::string row = line;
    ReplaceAll(row, "`", "");
    const std::size_t middle = row.find(" | ");
    entries.emplace_back(row.substr(2, middle - 2), row.substr(middle + 3, row.size() - middle - 5));
  }
  return entries;
}

// What each kind means and asks for is written once: the manual page's and the README's
// lists of kinds say it word for word, in the order of the SARIF log's rules.
TEST(ReportFormats, KindsReadAlikeInTheCodeTheManualAndTheReadme) {
  const auto code = KindEntriesInTheCode();
  ASSERT_EQ(code.size(), kErrorKinds.size());
  EXPECT_EQ(KindEntriesOfTheManual(ReadFile(fs::path(CRS_SOURCE_DIR) / "docs/combine-all-crs.1")), code);
  EXPECT_EQ(KindEntriesOfTheReadme(ReadFile(fs::path(CRS_SOURCE_DIR) / "README.md")), code);
}

// The rules are every kind's, in one order, whatever a run meets: the same in a clean
// check, in a check of every problem and in the document that says only that memory ran
// out, whose constant form names its one problem as the GitLab report does.
TEST(ReportFormats, SarifRulesAreTheSameInEveryRun) {
  const Fixture fixture;
  const Json check = Json::parse(fixture.Check("sarif").out, nullptr, false);
  TempDir clean;
  Build(clean.path, {File("charts/pods/experiments.yaml", CombinedFileOf({}))});
  const Json empty = Json::parse(RunToolWith(clean.path, {"--check", "--format=sarif"}).out, nullptr, false);
  std::string lastResort;
  ForEachLastResortPiece(ReportFormat::kSarif, [&](std::string_view piece) { lastResort += piece; });
  const Json constant = Json::parse(lastResort, nullptr, false);
  ASSERT_TRUE(check.is_object() && empty.is_object() && constant.is_object()) << lastResort;
  const Json rules = SarifRules();
  for (const Json* document : {&check, &empty, &constant}) {
    EXPECT_EQ((*document)["runs"][0]["tool"]["driver"]["rules"], rules);
    EXPECT_EQ((*document)["runs"][0]["tool"]["driver"]["version"], ExpectedVersion());
  }
  const Json& result = constant["runs"][0]["results"][0];
  EXPECT_EQ(rules[result["ruleIndex"].get<std::size_t>()]["id"], "out-of-memory");
  const Problem outOfMemory{.kind = ErrorKind::kOutOfMemory, .path = "charts", .message = "cannot allocate memory"};
  EXPECT_EQ(result["partialFingerprints"]["combineAllCrs/v1"], Fingerprint(outOfMemory));
  EXPECT_EQ(result["message"]["text"], "cannot allocate memory");
  std::string gitlab;
  ForEachLastResortPiece(ReportFormat::kGitlab, [&](std::string_view piece) { gitlab += piece; });
  EXPECT_EQ(Fingerprints(gitlab), std::vector<std::string>{Fingerprint(outOfMemory)});
  EXPECT_EQ(GitlabComplaints(gitlab), std::vector<std::string>{});
}

// --- A manifest's text in a message --------------------------------------------------

// What a document says of each problem, in order: severity, kind, path, line and message.
std::vector<Expected> DocumentProblems(const std::string& format, const std::string& out) {
  const Json document = Json::parse(out, nullptr, false);
  const Json& entries = format == "sarif" ? document["runs"][0]["results"] : document;
  std::vector<Expected> problems;
  for (const Json& entry : entries) {
    if (format == "gitlab") {
      problems.push_back({entry["severity"] == "major", entry["check_name"], entry["location"]["path"],
                          entry["location"]["lines"]["begin"], 0, entry["description"], ""});
    } else {
      const Json& location = entry["locations"][0]["physicalLocation"];
      problems.push_back({entry["level"] == "error", entry["ruleId"], location["artifactLocation"]["uri"],
                          location["region"]["startLine"], 0, entry["message"]["text"], ""});
    }
  }
  return problems;
}

// A report holds at most 200 bytes of each piece of a manifest's text in a message, cut
// before a byte that would split a UTF-8 character, then "...": the JSON reader's token,
// a name taken twice (a warning, or --strict's failure), an anchor. The text log quotes
// them whole, as ever.
TEST(ReportFormats, ManifestTextInAMessageHoldsAtMost200Bytes) {
  // A JSON string of 100 KB that ends in a bad escape, which the reader's message quotes
  // as the token it read: its byte 200 is the second of an "é".
  const std::string lead = "{\"kind\": \"K\", \"metadata\": {\"name\": ";
  const std::string token = "\"SECRET" + std::string(192, 'x') + "\xc3\xa9" + std::string(100000, 'y') + "\\q";
  // A number past a double's range, quoted as its token; an unknown anchor's name.
  const std::string number = "1" + std::string(100000, '0');
  const std::string anchor(50000, 'A');
  // Two manifests that share a name of 50,000 bytes, whose byte 200 continues an "é".
  const std::string name = std::string(199, 'n') + "\xc3\xa9" + std::string(49799, 'm');
  TempDir top;
  Build(top.path, {
                      File("charts/a/experiments.yaml", "stale\n"),
                      File("charts/a/json/experiment.yaml", lead + token + "\"}}\n"),
                      File("charts/a/number/experiment.yaml", lead + number + "}}\n"),
                      File("charts/a/yaml/experiment.yaml", "kind: K\nmetadata:\n  name: *" + anchor + "\n"),
                      File("charts/d/experiments.yaml", CombinedFileOf({Manifest(name)})),
                      File("charts/d/a/experiment.yaml", Manifest(name)),
                      File("charts/d/b/experiment.yaml", Manifest(name, "  note: again\n")),
                  });
  const std::string reader = "unable to extract the CR name, err: ";
  const std::string jsonProblem =
      "syntax error while parsing value - invalid string: forbidden character after "
      "backslash; last read: '";
  // Columns count characters (the "é" once): the JSON error stands at the escaped "q",
  // the number's at its last digit.
  const int escaped = static_cast<int>(lead.size() + token.size() - 1);
  const int lastDigit = static_cast<int>(lead.size() + number.size());
  const std::string taken = "\" is already taken by charts/d/a/experiment.yaml:4";
  const std::vector<Expected> found = {
      {true, "syntax", "charts/a/json/experiment.yaml", 1, escaped,
       reader + jsonProblem + token.substr(0, 199) + "...'", ""},
      {true, "unsupported-value", "charts/a/number/experiment.yaml", 1, lastDigit,
       reader + "number overflow parsing '" + number.substr(0, 200) + "...'", ""},
      {true, "syntax", "charts/a/yaml/experiment.yaml", 3, 9,
       reader + "unknown anchor '" + anchor.substr(0, 200) + "...' referenced", ""},
  };
  std::vector<Expected> warned = found;
  warned.push_back({false, "duplicate-name", "charts/d/b/experiment.yaml", 4, 9,
                    "name \"" + name.substr(0, 199) + "..." + taken + "; this manifest is skipped", ""});
  std::vector<Expected> strict = found;
  strict.push_back({true, "duplicate-name", "charts/d/b/experiment.yaml", 4, 9,
                    "duplicate CR name, err: name \"" + name.substr(0, 199) + "..." + taken, ""});
  for (const bool isStrict : {false, true}) {
    const std::vector<Expected>& problems = isStrict ? strict : warned;
    for (const std::string format : {"gnu", "github", "json", "gitlab", "sarif"}) {
      SCOPED_TRACE(format + (isStrict ? " --strict" : ""));
      std::vector<std::string> arguments = {"--check", "--sort", "--format=" + format};
      if (isStrict) arguments.emplace_back("--strict");
      const RunResult check = RunToolWith(top.path, arguments);
      EXPECT_EQ(check.exitStatus, 2);
      if (format == "gnu" || format == "github") {
        // gnu writes the quote that opens the token as "\042", as every quote in a quoted text.
        std::vector<Expected> gnu = problems;
        ReplaceAll(gnu.front().message, "'\"SECRET", "'\\042SECRET");
        EXPECT_EQ(check.out, format == "gnu" ? GnuOf(gnu) : GithubOf(problems));
        for (const auto line : std::views::split(check.out, '\n')) EXPECT_LT(line.size(), 512U);
        continue;
      }
      if (format == "json") {
        EXPECT_EQ(check.out, JsonOf(problems));
        continue;
      }
      const std::vector<Expected> told = DocumentProblems(format, check.out);
      ASSERT_EQ(told.size(), problems.size());
      for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].error, problems[i].error);
        EXPECT_EQ(told[i].kind, problems[i].kind);
        EXPECT_EQ(told[i].path, problems[i].path);
        EXPECT_EQ(told[i].line, problems[i].line);
        EXPECT_EQ(told[i].message, problems[i].message);
        EXPECT_LT(told[i].message.size(), 400U);
      }
    }
  }
  // The text log quotes them whole: a run stops at the first, a check tells each.
  const std::string record = "./charts/a/json/experiment.yaml:1:" + std::to_string(escaped) + ": ";
  const RunResult run = RunToolWith(top.path, {"--sort"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(MaskStamps(run.err), "@ " + reader + record + jsonProblem + token + "'\n");
  const RunResult check = RunToolWith(top.path, {"--check", "--sort", "--strict"});
  EXPECT_EQ(check.exitStatus, 2);
  EXPECT_EQ(MaskStamps(check.err),
            "@ " + record + reader + jsonProblem + token + "'\n" + "@ ./charts/a/number/experiment.yaml:1:" +
                std::to_string(lastDigit) + ": " + reader + "number overflow parsing '" + number + "'\n" +
                "@ ./charts/a/yaml/experiment.yaml:3:9: " + reader + "unknown anchor '" + anchor + "' referenced\n" +
                "@ ./charts/d/b/experiment.yaml: duplicate CR name, err: name \"" + name +
                "\" is already taken by ./charts/d/a/experiment.yaml\n"
                "combine-all-crs: the check found 4 errors and 0 warnings\n");
}

// --- GitHub's annotations, read back as the runner reads them ------------------------

struct Annotation {
  std::string command;
  std::map<std::string, std::string> properties;
  std::string message;
};

// The runner's unescaping: a property value's "%25", "%0D", "%0A", "%3A" and "%2C", and
// the message's first three.
std::string Unescaped(std::string_view text, bool property) {
  // The list is tried at each position of a single pass, so decoded text is not decoded again:
  // "%250A" gives "%" and then the plain "0A", not a newline. In a message "%3A" and "%2C" stay as
  // they are.
  std::vector<std::pair<std::string_view, char>> escapes = {{"%0D", '\r'}, {"%0A", '\n'}};
  if (property) escapes.insert(escapes.end(), {{"%3A", ':'}, {"%2C", ','}});
  escapes.emplace_back("%25", '%');
  std::string plain;
  for (std::size_t i = 0; i < text.size();) {
    const auto escape =
        std::ranges::find_if(escapes, [&](const auto& entry) { return text.substr(i).starts_with(entry.first); });
    if (escape != escapes.end()) {
      plain += escape->second;
      i += escape->first.size();
    } else {
      plain += text[i++];
    }
  }
  return plain;
}

// Each line of `out` as a workflow command: "::COMMAND KEY=VALUE,...::MESSAGE".
std::vector<Annotation> Annotations(std::string_view out) {
  std::vector<Annotation> annotations;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    // Without a final newline the rest of the text is the last line, and all of it is removed, so
    // the loop ends.
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    EXPECT_TRUE(line.starts_with("::")) << line;
    // The search starts behind the opening "::". The first match is the right one, because a ":"
    // inside a property is escaped, while the message after it may contain "::" freely.
    const std::size_t close = line.find("::", 2);
    EXPECT_NE(close, std::string_view::npos) << line;
    // The expectations above only record a failure; skipping the line keeps the substr calls below
    // within bounds.
    if (!line.starts_with("::") || close == std::string_view::npos) continue;
    std::string_view head = line.substr(2, close - 2);
    Annotation annotation;
    annotation.message = Unescaped(line.substr(close + 2), false);
    const std::size_t space = head.find(' ');
    annotation.command = head.substr(0, space);
    head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
    while (!head.empty()) {
      // Splitting at plain commas works because a comma in a value is written as "%2C". In
      // "file=a%2Cb,line=4" this gives file "a,b" and line "4", each value being unescaped only
      // after the split.
      const std::size_t comma = head.find(',');
      const std::string_view property = head.substr(0, comma);
      head.remove_prefix(comma == std::string_view::npos ? head.size() : comma + 1);
      const std::size_t equals = property.find('=');
      annotation.properties[std::string(property.substr(0, equals))] =
          Unescaped(equals == std::string_view::npos ? "" : property.substr(equals + 1), true);
    }
    annotations.push_back(std::move(annotation));
  }
  return annotations;
}

// Every annotation lands on a line of an existing file (the line after the last for a
// file that stops short), errors before warnings.
TEST(ReportFormats, GithubAnnotationsLandOnTheirLines) {
  const Fixture fixture;
  const std::vector<Expected> problems = FixtureProblems(fixture.complaint);
  const std::vector<Annotation> annotations = Annotations(fixture.Check("github").out);
  ASSERT_EQ(annotations.size(), problems.size());
  bool warned = false;
  for (const Annotation& annotation : annotations) {
    SCOPED_TRACE(annotation.message);
    EXPECT_EQ(annotation.properties.at("title"), "combine-all-crs");
    const fs::path file = fixture.top.path / annotation.properties.at("file");
    ASSERT_TRUE(fs::exists(file));
    const int line = std::stoi(annotation.properties.at("line"));
    const int lines = fs::is_directory(file) ? 1 : static_cast<int>(std::ranges::count(ReadFile(file), '\n')) + 1;
    EXPECT_GE(line, 1);
    EXPECT_LE(line, lines);
    EXPECT_GE(std::stoi(annotation.properties.at("col")), 1);
    EXPECT_FALSE(warned && annotation.command == "error") << "an error after a warning";
    warned = warned || annotation.command == "warning";
    // Looked up by path and message, not by index, because the annotations put errors first while
    // the table is in the order met. A match also shows that escaping and unescaping gave back the
    // exact message, including the newline in the "missing-kind" one.
    const auto expected = std::ranges::find_if(problems, [&](const Expected& problem) {
      return problem.path == annotation.properties.at("file") && problem.message == annotation.message;
    });
    ASSERT_NE(expected, problems.end());
    EXPECT_EQ(annotation.command, expected->error ? "error" : "warning");
    EXPECT_EQ(line, expected->line);
    EXPECT_EQ(std::stoi(annotation.properties.at("col")), expected->column);
  }
}

// GitHub shows 10 errors and 10 warnings of a step: errors come first, and past the cap
// a notice gives the counts.
TEST(ReportFormats, GithubCapIsNoticed) {
  for (const int each : {10, 11}) {
    SCOPED_TRACE(each);
    TempDir top;
    std::vector<Node> tree = {File("charts/c/experiments.yaml", "stale\n")};
    for (int i = 0; i < each; ++i) {
      const std::string number = std::to_string(10 + i);
      tree.push_back(File("charts/c/d" + number + "/experiment.yaml", Manifest("same")));
      tree.push_back(File("charts/c/e" + number + "/experiment.yaml", "kind: PodFault\nmetadata: {}\n"));
    }
    Build(top.path, tree);
    const RunResult check = RunToolWith(top.path, {"--check", "--sort", "--format=github"});
    EXPECT_EQ(check.exitStatus, 2);
    const std::vector<Annotation> annotations = Annotations(check.out);
    ASSERT_EQ(annotations.size(), static_cast<std::size_t>(2 * each - 1 + (each > 10 ? 1 : 0)));
    for (int i = 0; i < each; ++i) EXPECT_EQ(annotations[static_cast<std::size_t>(i)].command, "error");
    for (int i = each; i < 2 * each - 1; ++i) EXPECT_EQ(annotations[static_cast<std::size_t>(i)].command, "warning");
    if (each > 10) {
      EXPECT_TRUE(
          check.out.ends_with("::notice title=combine-all-crs::11 errors and 10 warnings were found; GitHub "
                              "shows at most 10 errors and 10 warnings of a step, its log shows them all\n"))
          << check.out;
    }
  }
}

// --- The SARIF log through Microsoft's validator ------------------------------------

// Where tools/install-deps --test puts npm's packages.
fs::path NpmDirectory() {
  const char* set = std::getenv("CRS_NPM_DIR");
  // An empty variable counts as unset and falls back to the build directory of the source tree.
  return set != nullptr && *set != '\0' ? fs::path(set) : fs::path(CRS_SOURCE_DIR) / "build/npm";
}

// The validator's findings of errors and warnings on `log`, by its own rules and GitHub's
// (those of code scanning's upload); the warning that the tool names no web page about
// itself, which it has none of, is left out. The validator is called directly: the npm
// wrapper hands its arguments to a shell, which would take the ";" between the rule
// kinds for the end of a command.
std::vector<std::string> SarifFindings(const fs::path& validator, const fs::path& schema, const fs::path& log) {
  const RunResult validated =
      RunProgram(validator.string(), {"validate", "--rule-kind", "Sarif;Gh", "-j", schema.string(), log.string()},
                 log.parent_path(), {"DOTNET_CLI_TELEMETRY_OPTOUT=1"});
  EXPECT_EQ(validated.exitStatus, 0) << validated.out << validated.err;
  EXPECT_NE(validated.out.find("Analysis completed successfully."), std::string::npos) << validated.out;
  std::vector<std::string> findings;
  std::string_view out = validated.out;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    const bool finding =
        line.find(": error ") != std::string_view::npos || line.find(": warning ") != std::string_view::npos;
    const bool noWebPage =
        line.find("SARIF2005") != std::string_view::npos && line.find("'informationUri'") != std::string_view::npos;
    if (finding && !noWebPage) findings.emplace_back(line);
  }
  return findings;
}

TEST(ReportFormats, SarifPassesMicrosoftsValidatorWithGithubsRules) {
  const fs::path tool = NpmDirectory() / "node_modules/@microsoft/sarif-multitool-linux";
  const fs::path validator = tool / "Sarif.Multitool";
  const fs::path schema = tool / "sarif-2.1.0.json";
  if (!fs::exists(validator) || !fs::exists(schema)) {
    GTEST_SKIP() << "the SARIF validator is not installed in " << NpmDirectory()
                 << ": tools/install-deps --test installs it";
  }
  const Fixture fixture;
  TempDir logs;
  const RunResult check = fixture.Check("sarif");
  ASSERT_EQ(check.exitStatus, 2);
  WriteFile(logs.path / "check.sarif", check.out);
  EXPECT_EQ(SarifFindings(validator, schema, logs.path / "check.sarif"), std::vector<std::string>{});
  // The document that says only that memory ran out, and its constant form.
  std::string lastResort;
  ForEachLastResortPiece(ReportFormat::kSarif, [&](std::string_view piece) { lastResort += piece; });
  WriteFile(logs.path / "last-resort.sarif", lastResort);
  EXPECT_EQ(SarifFindings(validator, schema, logs.path / "last-resort.sarif"), std::vector<std::string>{});
  // The validator does find a fault: a region without its line, and, by GitHub's rules,
  // a rule without its help.
  std::string broken = check.out;
  ReplaceAll(broken, "\"startLine\": 4", "\"startLine\": 0");
  WriteFile(logs.path / "broken.sarif", broken);
  EXPECT_FALSE(SarifFindings(validator, schema, logs.path / "broken.sarif").empty());
  Json helpless = Json::parse(check.out);
  helpless["runs"][0]["tool"]["driver"]["rules"][0].erase("help");
  WriteFile(logs.path / "helpless.sarif", helpless.dump(2));
  const std::vector<std::string> findings = SarifFindings(validator, schema, logs.path / "helpless.sarif");
  ASSERT_EQ(findings.size(), 1U);
  EXPECT_NE(findings[0].find("GH2012"), std::string::npos) << findings[0];
}

// The line where a combined file first differs from what a run writes.
TEST(ReportFormats, FirstDifferingLine) {
  const struct {
    std::string_view current;
    std::string_view built;
    std::uint32_t line;
  } rows[] = {
      {"", "a\n", 1},        {"a\nb\nc\n", "a\nx\nc\n", 2}, {"a\n", "a\nb\n", 2},
      {"a\nb", "a\nb\n", 3}, {"a\nbc\n", "a\nb\n", 2},      {"a\nb\nmore\n", "a\nb\n", 3},
  };
  for (const auto& row : rows) EXPECT_EQ(FirstDifferingLine(row.current, row.built), row.line) << row.current;
}

}  // namespace
}  // namespace crs::test
