// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the command line's options change in a run: the order in which listings are
// taken, what is logged, where a category's combined bytes go, and how problems are told.

#include <cstdint>
#include <string>

#include "common/names.hpp"

namespace crs {

// How failures, skipped duplicates and stale files are told. Every format but text is a
// report format: it carries every problem, with its file and place, on standard output.
enum class ReportFormat : std::uint8_t {
  kText,    // the log's records on standard error; a check's stale paths on standard output
  kGnu,     // "PATH:LINE:COLUMN: error: MESSAGE" lines
  kGithub,  // GitHub Actions workflow commands
  kGitlab,  // a GitLab Code Quality report
  kSarif,   // a SARIF 2.1.0 log
  kJson,    // a JSON array of the problems, for scripts
};

// Whether `format` writes one JSON document, at the end, rather than a line per problem.
constexpr bool IsDocumentFormat(ReportFormat format) {
  return format == ReportFormat::kGitlab || format == ReportFormat::kSarif || format == ReportFormat::kJson;
}

struct RunOptions {
  bool check = false;    // build every combined file in memory and compare; write nothing
  bool sort = false;     // take categories and experiments in ascending byte order
  bool quiet = false;    // log failures only, and print no combined file
  bool strict = false;   // a skipped duplicate name is a failure
  bool diff = false;     // with check: a unified diff of every stale file instead of its path
  bool warnings = true;  // tell warnings (a report format's skipped duplicates and near misses)
  ReportFormat format = ReportFormat::kText;
  // The way from the start directory to the working directory ("" when they are one),
  // which the paths of reported problems begin with.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a RunOptions{...} without it
  std::string pathPrefix = {};
  // The command line that rebuilds what a check finds stale, and the same with --sort.
  std::string rebuildCommand = std::string(kProgram);
  std::string sortedRebuildCommand = std::string(kProgram) + " --sort";
};

}  // namespace crs
