// SPDX-License-Identifier: Apache-2.0
#pragma once
// The problems that a run meets, told in the format that the options ask for: the text
// log's records as ever, or one line per problem, with its file, for editors and CI.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "run/run_options.hpp"

namespace crs {

enum class Severity : std::uint8_t { kWarning, kError };

// One problem as a one-line format tells it.
struct Problem {
  Severity severity = Severity::kError;
  std::string path;  // relative to the start directory, without a leading "./"
  std::optional<SourcePosition> position = std::nullopt;
  std::string message;
};

// "PATH:LINE:COLUMN: error: MESSAGE", or "PATH: error: MESSAGE" without a place, and
// "warning" for a warning; a line feed of the message is written "\n" (a carriage
// return "\r"), so that the problem stays on one line. Ends with a line feed.
std::string GnuLine(const Problem& problem);

// "::error file=PATH,line=LINE,col=COLUMN,title=combine-all-crs::MESSAGE" ("::warning"
// for a warning), escaped as the Actions runner reads its workflow commands. Ends with
// a line feed.
std::string GithubLine(const Problem& problem);

// `path` as the run names it ("./charts/...", relative to the working directory) seen
// from the start directory, which `prefix` leads from: without a leading "./".
std::string StartRelative(std::string_view prefix, std::string_view path);

// The message of a failure in a line of its own: `lead` and the error's message, but
// without the file and place that open it (the line carries them), with an echoed
// manifest cut after 200 bytes and "..." added, saying why a child could not start, and
// without the line feeds that end it.
std::string FailureMessage(std::initializer_list<std::string_view> lead, const Error& error);

// Tells a failure of the file `path` (the run's form): the text format logs `lead`
// (at most four parts) and the error's message as one record, the other formats write
// its line. Gives whether that line was written whole: one that cannot be written to
// standard output is logged as the text format logs it, and one without the memory
// for it names the file alone; either way a check goes no further.
bool ReportFailure(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> lead,
                   const Error& error);

// Tells that memory ran out, as ReportFailure tells an error "cannot allocate memory",
// and in the text format (where standard output takes no line, too) without allocating.
void ReportOutOfMemory(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> lead);

// Tells a warning about the file `path`, whose message is `parts` joined, in the one-line
// formats; the text log stays silent about it. Gives the failure to write it to
// standard output, or an error of running out of memory, which nothing has told yet.
Status ReportWarning(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> parts);

// Tells that the combined file `path` holds `current` instead of the `built` bytes:
// its path on a line of its own, a unified diff with `diff`, or its problem line. Gives
// the failure to write it to standard output, or to make it, which the caller tells.
Status ReportStale(const RunOptions& options, std::string_view path, std::string_view current, std::string_view built);

// Ends a check that found `staleFiles` files not up to date with one line on standard
// error that says how many and the command that rebuilds them.
void TellRebuild(const RunOptions& options, std::size_t staleFiles);

}  // namespace crs
