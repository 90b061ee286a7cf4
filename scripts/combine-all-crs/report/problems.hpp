// SPDX-License-Identifier: Apache-2.0
#pragma once
// The problems that a run meets, told in the format that the options ask for: the text
// log's records as ever, or every problem with its file and place in a report format,
// for editors and CI.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/run_options.hpp"
#include "report/problem.hpp"
#include "system/log.hpp"

namespace crs {

// "PATH:LINE:COLUMN: error: MESSAGE", and "warning" for a warning; the path quoted by
// QuotedPath, each control byte of the message written as its C escape ("\n", "\r",
// "\033"), so that the problem stays on one line, and each "\"" of a value that the
// reader quotes as C does written as "\042", as QuotedText writes a quote. Ends with a
// line feed.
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

// `text`, a name or text that a problem's message quotes, as the report `format` writes
// it: gnu writes each '"' in it as "\042", so that no quote inside reads as the end of
// the quoted part (vim's default errorformat would take what follows such a quote for
// another file and line; "\"" does not stop it). Any other format keeps it as it is.
std::string QuotedText(ReportFormat format, std::string_view text);

// The most bytes of each piece of a manifest's text that a report's message holds, cut
// where no UTF-8 character is split, and "..." after them.
inline constexpr std::size_t kQuoteLimit = 200;

// A part of a problem's words: a text, a path of the run, which the output shows as
// ShownPath does, or, between quotes, a name or text, a path or a manifest's text, shown
// as QuotedText does (the path first as ShownPath does, the manifest's text in a report
// first cut after kQuoteLimit bytes).
struct Words {
  enum class Role : std::uint8_t { kText, kPath, kQuoted, kQuotedPath, kManifestText };
  // Implicit, so that a text stands for itself among the words.
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  Words(const Text& words) : text(words) {}
  Words(std::string_view words, Role as) : text(words), role(as) {}
  std::string_view text;
  Role role = Role::kText;
};

// The path `path` of the run among a problem's words.
inline Words PathWords(std::string_view path) { return {path, Words::Role::kPath}; }

// The name or text `text` that a problem's words quote, between the quotes.
inline Words QuotedWords(std::string_view text) { return {text, Words::Role::kQuoted}; }

// ...a path of the run between the quotes.
inline Words QuotedPathWords(std::string_view path) { return {path, Words::Role::kQuotedPath}; }

// ...a manifest's text between the quotes (a name).
inline Words ManifestWords(std::string_view text) { return {text, Words::Role::kManifestText}; }

// The message of a failure in the report `format`: `lead` and the error's message, but
// without the file and place that open it (the report carries them), with the manifest's
// text that it quotes cut after kQuoteLimit bytes and "..." added (and shown as
// QuotedText does), saying why a child could not start, and without the line feeds that
// end it.
std::string FailureMessage(ReportFormat format, std::initializer_list<std::string_view> lead, const Error& error);

// The line of `current` where it first differs from `built`, counted from 1; the line
// after its last one when it is a prefix of `built`.
std::uint32_t FirstDifferingLine(std::string_view current, std::string_view built);

// Where the problems of a run go, and what is held back until its end: the text log,
// lines written as they come, or a document written whole, so that it is complete
// whenever the run ends.
struct Reporter {
  const RunOptions& options;
  std::size_t errors = 0;
  std::size_t warnings = 0;
  // github: the warnings, written after every error; a document format: every problem.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a Reporter{...} without it
  std::vector<Problem> held = {};
  // A problem could not be held for want of memory: the document says so.
  bool lostToMemory = false;
  // The run got to its end: a check's count covers every problem.
  bool finished = false;
  // Standard output did not take a line: the failure that stopped the run, after which
  // nothing more is written there.
  bool outputLost = false;
  // A document format: the document that says only that memory ran out, made while
  // memory remains, written when even the held problems can no longer be.
  // NOLINTNEXTLINE(readability-redundant-member-init): as above
  std::string lastResort = {};
};

// The most parts of the lead of a failure's record: with the error's own parts, the
// record is still one write.
inline constexpr std::size_t kMaxLeadParts = 4;
static_assert(kMaxLeadParts + kMaxMessageParts <= kMaxLogParts);

namespace detail {
// ReportFailure's work, and ReportOutOfMemory's, for a lead of up to kMaxLeadParts parts.
bool ReportFailure(Reporter& reporter, std::string_view path, std::span<const Words> lead, const Error& error,
                   SourcePosition place);
}  // namespace detail

// Makes `reporter` ready for the run: a document format's last resort.
void StartReport(Reporter& reporter);

// Tells a failure of the file `path` (the run's form): the text format logs `lead`
// (at most four parts) and the error's message as one record, a report format carries
// it, of the error's kind, at the error's place or else at `place`. Every path among the
// words, and the file that the error opens with or that a file error ("OPERATION PATH:
// reason") names, is shown as ShownPath shows it. A check's record opens with `path`
// ("PATH: " or, where the error has a place in it, "PATH:LINE:COLUMN: "), so that each
// names its file in one place; the error's own file is then left out. Without the memory
// to show the paths so, the record keeps the run's. Gives whether the problem was told
// whole: a line that cannot be written to standard output is logged as the text format
// logs it, and one without the memory for it names the file alone; either way a check
// goes no further.
// A lead of more than kMaxLeadParts parts does not compile.
template <std::size_t Count>
bool ReportFailure(Reporter& reporter, std::string_view path, const Words (&lead)[Count], const Error& error,
                   SourcePosition place = {.line = 1, .column = 1});

// Tells that memory ran out: ReportFailure of the error OutOfMemory, "cannot allocate
// memory", which the text format of a run without -C tells without allocating.
template <std::size_t Count>
void ReportOutOfMemory(Reporter& reporter, std::string_view path, const Words (&lead)[Count]);

// Tells a warning of kind `kind` about the file `path` at `place`, whose message is
// `parts` joined, told apart from others by `identity`, in the report formats unless
// --no-warnings; the text log stays silent about it, but counts it. Gives the failure to
// write it to standard output, or an error of running out of memory, which nothing has
// told yet.
Status ReportWarning(Reporter& reporter, std::string_view path, ErrorKind kind, SourcePosition place,
                     std::initializer_list<Words> parts, const ProblemIdentity& identity = {});

// Tells that the combined file `path` holds `current` instead of the `built` bytes:
// its path on a line of its own (quoted by QuotedPath), a unified diff with `diff`, or
// its problem. Gives the failure to write it to standard output, or to make it, which
// the caller tells.
Status ReportStale(Reporter& reporter, std::string_view path, std::string_view current, std::string_view built);

template <std::size_t Count>
bool ReportFailure(Reporter& reporter, std::string_view path, const Words (&lead)[Count], const Error& error,
                   SourcePosition place) {
  static_assert(Count <= kMaxLeadParts, "a failure's lead has at most kMaxLeadParts parts");
  return detail::ReportFailure(reporter, path, lead, error, place);
}

template <std::size_t Count>
void ReportOutOfMemory(Reporter& reporter, std::string_view path, const Words (&lead)[Count]) {
  static_assert(Count <= kMaxLeadParts, "a failure's lead has at most kMaxLeadParts parts");
  (void)detail::ReportFailure(reporter, path, lead, OutOfMemory(), {.line = 1, .column = 1});
}

// ...and without a lead: the record says that memory ran out, and nothing more.
inline void ReportOutOfMemory(Reporter& reporter, std::string_view path) {
  (void)detail::ReportFailure(reporter, path, {}, OutOfMemory(), {.line = 1, .column = 1});
}

// Tells that the caught signal `number` (system/interruption) stopped the run before its
// end: in a document, after the problems found so far, one error of its own.
void ReportInterrupted(Reporter& reporter, int number);

// Ends a check that found `staleFiles` files not up to date with one line on standard
// error that says how many and the command that rebuilds them; when all of them are
// `inSortedOrder`, as --sort writes them, the command with --sort, and says so.
void TellRebuild(const RunOptions& options, std::size_t staleFiles, std::size_t inSortedOrder);

// Ends the report: the held warnings and, past GitHub's cap, the notice of the counts;
// a document format's document; the count of errors and warnings of a check that got to
// its end, in the text and gnu formats. It allocates nothing once memory has run out.
// Gives the failure to write to standard output, which the caller tells.
Status FinishReport(Reporter& reporter);

}  // namespace crs
