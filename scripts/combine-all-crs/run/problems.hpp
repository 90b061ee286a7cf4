// SPDX-License-Identifier: Apache-2.0
#pragma once
// The problems that a run meets, told in the format that the options ask for: the text
// log's records as ever, or one line per problem, with its file, for editors and CI.

#include <array>
#include <concepts>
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
// "warning" for a warning; the path quoted by QuotedPath, each control byte of the
// message written as its C escape ("\n", "\r", "\033"), so that the problem stays on
// one line. Ends with a line feed.
std::string GnuLine(const Problem& problem);

// "::error file=PATH,line=LINE,col=COLUMN,title=combine-all-crs::MESSAGE" ("::warning"
// for a warning), escaped as the Actions runner reads its workflow commands. Ends with
// a line feed.
std::string GithubLine(const Problem& problem);

// `path` as the run names it ("./charts/...", relative to the working directory) seen
// from the start directory, which `prefix` leads from: without a leading "./".
std::string StartRelative(std::string_view prefix, std::string_view path);

// The run's `path` as every output of `options` names a path: from the start directory,
// as StartRelative gives it; the text format without -C keeps the run's own form
// ("./charts/..."), so that its records stay as they are. In at most three parts that
// point into `path` and the options, for records that allocate nothing; empty parts are
// none.
std::array<std::string_view, 3> ShownPathParts(const RunOptions& options, std::string_view path);
std::string ShownPath(const RunOptions& options, std::string_view path);

// A part of a problem's words: a text, or a path of the run, which the output shows as
// ShownPath does.
struct Words {
  // Implicit, so that a text stands for itself among the words.
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  Words(const Text& words) : text(words) {}
  Words(std::string_view words, bool isPath) : text(words), path(isPath) {}
  std::string_view text;
  bool path = false;
};

// The path `path` of the run among a problem's words.
inline Words PathWords(std::string_view path) { return {path, true}; }

// The message of a failure in a line of its own: `lead` and the error's message, but
// without the file and place that open it (the line carries them), with an echoed
// manifest cut after 200 bytes and "..." added, saying why a child could not start, and
// without the line feeds that end it.
std::string FailureMessage(std::initializer_list<std::string_view> lead, const Error& error);

// Tells a failure of the file `path` (the run's form): the text format logs `lead`
// (at most four parts) and the error's message as one record, the other formats write
// its line. Every path among the words, and the file that the error opens with or that a
// file error ("OPERATION PATH: reason") names, is shown as ShownPath shows it. A check's
// record opens with `path` ("PATH: " or, where the error has a place in it, "PATH:LINE:
// COLUMN: "), so that each names its file in one place; the error's own file is then left
// out. Without the memory to show the paths so, the record keeps the run's. Gives whether
// the line was written whole: one that cannot be written to standard output is logged as
// the text format logs it, and one without the memory for it names the file alone;
// either way a check goes no further.
bool ReportFailure(const RunOptions& options, std::string_view path, std::initializer_list<Words> lead,
                   const Error& error);

// Tells that memory ran out, as ReportFailure tells an error "cannot allocate memory",
// and in the text format of a run without -C without allocating.
void ReportOutOfMemory(const RunOptions& options, std::string_view path, std::initializer_list<Words> lead);

// Tells a warning about the file `path`, whose message is `parts` joined, in the one-line
// formats; the text log stays silent about it. Gives the failure to write it to
// standard output, or an error of running out of memory, which nothing has told yet.
Status ReportWarning(const RunOptions& options, std::string_view path, std::initializer_list<Words> parts);

// Tells that the combined file `path` holds `current` instead of the `built` bytes:
// its path on a line of its own (quoted by QuotedPath), a unified diff with `diff`, or
// its problem line. Gives the failure to write it to standard output, or to make it,
// which the caller tells.
Status ReportStale(const RunOptions& options, std::string_view path, std::string_view current, std::string_view built);

// Ends a check that found `staleFiles` files not up to date with one line on standard
// error that says how many and the command that rebuilds them.
void TellRebuild(const RunOptions& options, std::size_t staleFiles);

}  // namespace crs
