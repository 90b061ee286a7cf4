// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the command line's options change in a run: the order in which listings are
// taken, what is logged, where a category's combined bytes go, and how problems are told.

#include <cstdint>
#include <string>

#include "common/names.hpp"

namespace crs {

// How failures, skipped duplicates and stale files are told.
enum class ReportFormat : std::uint8_t {
  kText,    // the log's records on standard error; a check's stale paths on standard output
  kGnu,     // "PATH:LINE:COLUMN: error: MESSAGE" lines on standard output
  kGithub,  // GitHub Actions workflow commands on standard output
};

struct RunOptions {
  bool check = false;   // build every combined file in memory and compare; write nothing
  bool sort = false;    // take categories and experiments in ascending byte order
  bool quiet = false;   // log failures only, and print no combined file
  bool strict = false;  // a skipped duplicate name is a failure
  bool diff = false;    // with check: a unified diff of every stale file instead of its path
  ReportFormat format = ReportFormat::kText;
  // The way from the start directory to the working directory ("" when they are one),
  // which the paths of one-line problems begin with.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a RunOptions{...} without it
  std::string pathPrefix = {};
  // The command line that rebuilds what a check finds stale.
  std::string rebuildCommand = std::string(kProgram);
};

}  // namespace crs
