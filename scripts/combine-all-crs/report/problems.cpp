// SPDX-License-Identifier: Apache-2.0
#include "report/problems.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "common/names.hpp"
#include "common/text.hpp"
#include "report/documents.hpp"
#include "report/quoted_path.hpp"
#include "report/unified_diff.hpp"
#include "system/interruption.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// GitHub shows at most this many errors, and as many warnings, of one step.
constexpr std::size_t kGithubCap = 10;

// Every line on standard output comes after what the log owes (SettleOwed).
Written WriteOut(std::initializer_list<std::string_view> parts) {
  SettleOwed();
  return WriteParts(STDOUT_FILENO, parts);
}

// Gives what `step` gives; when memory runs out in it, what `instead` gives, which
// allocates nothing. Every problem, record and line of this unit that allocates is made
// in one, and `instead` tells what can still be told.
template <class Step, class Instead>
std::invoke_result_t<Step> AllocatingOr(Step&& step, Instead&& instead) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::bad_alloc&) {
    return std::forward<Instead>(instead)();
  }
}

// The Actions runner's escapes of a workflow command's message; a lambda, not a
// function, so that its type is its own and the walk over a message takes it inline.
constexpr auto kGithubMessageEscape = [](char c) -> std::string_view {
  switch (c) {
    case '%': return "%25";
    case '\r': return "%0D";
    case '\n': return "%0A";
    default: return {};
  }
};

// ...and of its property values, which ':' and ',' would end.
constexpr auto kGithubPropertyEscape = [](char c) -> std::string_view {
  switch (c) {
    case ':': return "%3A";
    case ',': return "%2C";
    default: return kGithubMessageEscape(c);
  }
};

std::array<std::string_view, 3> StartRelativeParts(std::string_view prefix, std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path == ".") path = {};
  if (prefix.empty()) return {path.empty() ? "." : path, {}, {}};
  const bool slash = !path.empty() && !prefix.ends_with('/');
  return {prefix, slash ? "/" : "", path};
}

// The run's `path` as the format `format` shows it, from the start directory that
// `prefix` leads from: the text format without -C keeps the run's own form.
std::array<std::string_view, 3> PathPartsAs(ReportFormat format, std::string_view prefix, std::string_view path) {
  if (format == ReportFormat::kText && prefix.empty()) return {path, {}, {}};
  return StartRelativeParts(prefix, path);
}

std::string JoinedParts(const std::array<std::string_view, 3>& parts) {
  std::string joined;
  joined.reserve(parts[0].size() + parts[1].size() + parts[2].size());
  for (const std::string_view part : parts) joined += part;
  return joined;
}

// Writes parts to standard output as WriteParts does, gathered in a fixed array: for
// the lines that tell of running out of memory, which may allocate nothing.
class PartsOut {
 public:
  PartsOut() = default;
  PartsOut(const PartsOut&) = delete;
  PartsOut& operator=(const PartsOut&) = delete;
  PartsOut(PartsOut&&) = delete;
  PartsOut& operator=(PartsOut&&) = delete;
  ~PartsOut() = default;

  void Add(std::string_view part) {
    if (count_ == parts_.size()) Flush();
    parts_[count_++] = part;
  }
  // Writes what is left; gives the refusal of the first write that failed.
  Written Finish() {
    Flush();
    return written_;
  }

 private:
  void Flush() {
    SettleOwed();
    if (written_) written_ = WriteParts(STDOUT_FILENO, std::span<const std::string_view>(parts_.data(), count_));
    count_ = 0;
  }
  std::array<std::string_view, kMaxWriteParts> parts_{};
  std::size_t count_ = 0;
  Written written_;
};

// The line of a problem that could not be made for want of memory: what ran out, at
// line 1 of `path`, from the start directory that `prefix` leads from, its path quoted
// or escaped as the format's lines are. It allocates nothing.
Written WriteOutOfMemoryLine(ReportFormat format, std::string_view prefix, std::string_view path) {
  PartsOut out;
  const auto add = [&](std::string_view piece) { out.Add(piece); };
  const std::array<std::string_view, 3> shown = StartRelativeParts(prefix, path);
  if (format == ReportFormat::kGithub) {
    out.Add("::error file=");
    ForEachEscapedPiece(shown, kGithubPropertyEscape, add);
    out.Add(",line=1,col=1,title=");
    out.Add(kProgram);
    out.Add("::");
  } else {
    ForEachQuotedPiece(shown, QuoteBlanks::kNo, add);
    out.Add(":1:1: error: ");
  }
  out.Add(kOutOfMemoryMessage);
  out.Add("\n");
  return out.Finish();
}

// The error of a write to standard output that the system refused with `failure`.
Error OutputFailure(SystemError failure) { return FileError(Operation::kWriteOutput, {}, failure.number); }

// What tells the failure `error` apart from another of its kind in its file: a reader's
// problem by its words without its context, a duplicate by its name, a refusal by its
// operation and reason; one that memory ran out in, and one of any other kind, by its
// kind and file alone.
ProblemIdentity FailureIdentity(const Error& error) {
  if (error.outOfMemory) return {};
  const ErrorDetail* detail = error.details.Get();
  switch (error.kind) {
    case ErrorKind::kSyntax:
    case ErrorKind::kBadValue:
    case ErrorKind::kUnsupportedKey:
    case ErrorKind::kUnsupportedValue:
    case ErrorKind::kTooDeep:
    case ErrorKind::kTooLarge: return {.subject = error.what};
    case ErrorKind::kDuplicateName:
      return {.subject = detail != nullptr && detail->quoted ? detail->quoted->text : std::string()};
    default: break;
  }
  if (!IsRefusal(error)) return {};
  return {.operation = error.operation, .rule = error.rule, .number = error.number};
}

// A problem with nothing beyond its kind and file to tell it apart.
ProblemIdentity NoIdentity() { return {}; }

// What is left of a problem of `reporter` that could not be made for want of memory: a
// document says that memory ran out instead; a line's format hands up running out of
// memory (OutOfMemory, which allocates nothing), which the caller tells.
Status Unmade(Reporter& reporter) {
  if (IsDocumentFormat(reporter.options.format)) {
    reporter.lostToMemory = true;
    return {};
  }
  return std::unexpected(OutOfMemory());
}

// Tells the problem of `severity` and `kind` in the file `path` at `position` in the
// report format of `reporter`, with what `identity` and `message` make: a line now, or
// held for the end; or why not: the write's refusal (OutputFailure), or what is left of
// a problem that could not be made (Unmade).
template <class Identity, class Message>
Status Tell(Reporter& reporter, Severity severity, ErrorKind kind, std::string_view path, SourcePosition position,
            Identity identity, Message message, std::string_view rebuild = {}) {
  const RunOptions& options = reporter.options;
  return AllocatingOr(
      [&]() -> Status {
        Problem problem{.severity = severity,
                        .kind = kind,
                        .path = StartRelative(options.pathPrefix, path),
                        .position = position,
                        .message = message(),
                        .rebuild = std::string(rebuild),
                        .identity = identity()};
        const bool held = IsDocumentFormat(options.format) ||
                          (options.format == ReportFormat::kGithub && severity == Severity::kWarning);
        if (held) {
          reporter.held.push_back(std::move(problem));
          return {};
        }
        const Written written =
            WriteOut({options.format == ReportFormat::kGithub ? GithubLine(problem) : GnuLine(problem)});
        if (written) return {};
        reporter.outputLost = true;
        return std::unexpected(OutputFailure(written.error()));
      },
      [&] { return Unmade(reporter); });
}

// The problem that says memory ran out, where no file is to blame.
Problem OutOfMemoryProblem(const RunOptions& options) {
  return Problem{.severity = Severity::kError,
                 .kind = ErrorKind::kOutOfMemory,
                 .path = StartRelative(options.pathPrefix, kChartsRoot),
                 .message = std::string(kOutOfMemoryMessage)};
}

// The words of `parts` joined as the format `format` shows them: their paths from the
// start directory that `prefix` leads from, the texts they quote as the format quotes
// them, a manifest's text shortened in a report.
std::string Joined(ReportFormat format, std::string_view prefix, std::span<const Words> parts) {
  std::string text;
  for (const Words& part : parts) {
    switch (part.role) {
      case Words::Role::kText: text += part.text; break;
      case Words::Role::kPath:
        for (const std::string_view piece : PathPartsAs(format, prefix, part.text)) text += piece;
        break;
      case Words::Role::kQuoted: text += QuotedText(format, part.text); break;
      case Words::Role::kQuotedPath:
        text += QuotedText(format, JoinedParts(PathPartsAs(format, prefix, part.text)));
        break;
      case Words::Role::kManifestText:
        text += format == ReportFormat::kText ? std::string(part.text)
                                              : QuotedText(format, ShortenedText(part.text, kQuoteLimit));
        break;
    }
  }
  return text;
}

// ...as `options` show them.
std::string Joined(const RunOptions& options, std::span<const Words> parts) {
  return Joined(options.format, options.pathPrefix, parts);
}

// The texts of `lead`, as the run's records give them (ReportFailure allows no more).
std::array<std::string_view, kMaxLeadParts> Texts(std::span<const Words> lead) {
  std::array<std::string_view, kMaxLeadParts> texts{};
  std::ranges::transform(lead.first(std::min(lead.size(), texts.size())), texts.begin(),
                         [](const Words& part) { return part.text; });
  return texts;
}

// `error` with its paths, its file and the path that its rule names, shown as the
// format `format` shows them from the start directory that `prefix` leads from.
Error Shown(ReportFormat format, std::string_view prefix, const Error& error) {
  Error shown = error;
  const ErrorDetail* detail = error.details.Get();
  if (detail == nullptr) return shown;
  ErrorDetail& paths = shown.details.Set();
  if (!detail->file.empty()) paths.file = JoinedParts(PathPartsAs(format, prefix, detail->file));
  if (!detail->rulePath.empty()) paths.rulePath = JoinedParts(PathPartsAs(format, prefix, detail->rulePath));
  return shown;
}

// ...as `options` show them.
Error Shown(const RunOptions& options, const Error& error) { return Shown(options.format, options.pathPrefix, error); }

// The text record of a failure of `path`, its lead `lead` and the error `error` with
// their paths shown from the start directory that `prefix` leads from; a `check`'s
// record opens with its file. A run's without -C, and one without the memory to show
// the paths so, keeps the run's paths and allocates nothing.
void LogFailure(bool check, std::string_view prefix, std::string_view path, std::span<const Words> lead,
                const Error& error) {
  const auto asTheRun = [&] {
    const std::array<std::string_view, kMaxLeadParts> parts = Texts(lead);
    LogError({parts[0], parts[1], parts[2], parts[3]}, error);
  };
  if (!check && prefix.empty()) {
    asTheRun();
    return;
  }
  AllocatingOr(
      [&] {
        const std::string words = Joined(ReportFormat::kText, prefix, lead);
        Error shown = Shown(ReportFormat::kText, prefix, error);
        if (!check) {
          LogError({words}, shown);
          return;
        }
        // A problem in the file `path` is placed where the record names it; a refusal's
        // words name their file all the same.
        std::string place;
        if (const ErrorDetail* detail = error.details.Get();
            detail != nullptr && detail->file == path && !IsRefusal(error)) {
          if (detail->position.line != 0) {
            place = ':' + std::to_string(detail->position.line) + ':' + std::to_string(detail->position.column);
          }
          shown.details.Set().file.clear();  // named at the start
        }
        LogError({JoinedParts(PathPartsAs(ReportFormat::kText, prefix, path)), place, ": ", words}, shown);
      },
      asTheRun);
}

// Writes the document of the held problems, and of running out of memory if a problem
// was lost to it; without the memory for that, the last resort.
Written WriteDocument(Reporter& reporter) {
  const RunOptions& options = reporter.options;
  return AllocatingOr(
      [&] {
        if (reporter.lostToMemory) reporter.held.push_back(OutOfMemoryProblem(options));
        return WriteOut({ReportDocument(options.format, reporter.held)});
      },
      [&] {
        std::vector<Problem>().swap(reporter.held);  // what it held is lost either way
        if (!reporter.lastResort.empty()) return WriteOut({reporter.lastResort});
        PartsOut out;
        ForEachLastResortPiece(options.format, [&](std::string_view piece) { out.Add(piece); });
        return out.Finish();
      });
}

// "N error" or "N errors", into `buffer`.
std::string_view Counted(std::array<char, 32>& buffer, std::size_t count, std::string_view noun) {
  char* at = std::to_chars(buffer.data(), buffer.data() + 20, count).ptr;
  *at++ = ' ';
  at = std::ranges::copy(noun, at).out;
  if (count != 1) *at++ = 's';
  return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
}

// Past GitHub's cap, the one notice that gives the counts, without allocating.
Written WriteGithubNotice(const Reporter& reporter) {
  if (reporter.errors <= kGithubCap && reporter.warnings <= kGithubCap) return {};
  std::array<char, 32> errors{};
  std::array<char, 32> warnings{};
  PartsOut out;
  out.Add("::notice title=");
  out.Add(kProgram);
  out.Add("::");
  out.Add(Counted(errors, reporter.errors, "error"));
  out.Add(" and ");
  out.Add(Counted(warnings, reporter.warnings, "warning"));
  out.Add(" were found; GitHub shows at most 10 errors and 10 warnings of a step, its log shows them all\n");
  return out.Finish();
}

}  // namespace

std::string GnuLine(const Problem& problem) {
  std::string line = QuotedPath(problem.path);
  line += ':' + std::to_string(problem.position.line) + ':' + std::to_string(problem.position.column);
  line += problem.severity == Severity::kError ? ": error: " : ": warning: ";
  // Each control byte is written as its C escape. A value that the reader quotes as C
  // does escapes its backslashes too: an escaped quote, "\"", is written "\042" (the
  // quote's octal after its backslash), and an escaped backslash passes whole, so that the
  // quote after it stays the value's end.
  bool escaping = false;  // the byte before is a backslash that escapes this one
  const auto escape = [&](char c) {
    const bool escaped = std::exchange(escaping, c == '\\' && !escaping);
    return escaped && c == '"' ? std::string_view("042") : ControlEscape(c);
  };
  ForEachEscapedPiece(problem.message, escape, AppendingTo(line));
  line += '\n';
  return line;
}

std::string QuotedText(ReportFormat format, std::string_view text) {
  if (format != ReportFormat::kGnu) return std::string(text);
  std::string quoted;
  const auto escape = [](char c) { return c == '"' ? std::string_view("\\042") : std::string_view(); };
  ForEachEscapedPiece(text, escape, AppendingTo(quoted));
  return quoted;
}

std::string GithubLine(const Problem& problem) {
  std::string line = problem.severity == Severity::kError ? "::error file=" : "::warning file=";
  ForEachEscapedPiece(problem.path, kGithubPropertyEscape, AppendingTo(line));
  line += ",line=" + std::to_string(problem.position.line) + ",col=" + std::to_string(problem.position.column);
  line += ",title=";
  ForEachEscapedPiece(kProgram, kGithubPropertyEscape, AppendingTo(line));
  line += "::";
  ForEachEscapedPiece(problem.message, kGithubMessageEscape, AppendingTo(line));
  line += '\n';
  return line;
}

std::string StartRelative(std::string_view prefix, std::string_view path) {
  return JoinedParts(StartRelativeParts(prefix, path));
}

std::array<std::string_view, 3> ShownPathParts(const RunOptions& options, std::string_view path) {
  return PathPartsAs(options.format, options.pathPrefix, path);
}

std::string ShownPath(const RunOptions& options, std::string_view path) {
  return JoinedParts(ShownPathParts(options, path));
}

std::string FailureMessage(ReportFormat format, std::initializer_list<std::string_view> lead, const Error& error) {
  std::string text;
  for (const std::string_view part : lead) text += part;
  const ErrorDetail* detail = error.details.Get();
  if (detail != nullptr && !detail->report.empty()) {
    text += detail->report;
  } else {
    MessageBuffer buffer;
    for (const std::string_view part : WordParts(error, buffer)) text += part;
    if (detail != nullptr && detail->quoted) {
      const Quote& quote = *detail->quoted;
      const char mark = quote.mark == QuoteMark::kSingle ? '\'' : '"';
      text.append(1, ' ').append(1, mark).append(QuotedText(format, ShortenedText(quote.text, kQuoteLimit))) += mark;
      text += quote.reportAfter.empty() ? quote.after : quote.reportAfter;
    }
  }
  // A child's complaint ends with its line feed, which the line would show as "\n".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::uint32_t FirstDifferingLine(std::string_view current, std::string_view built) {
  const auto differs = std::ranges::mismatch(current, built);
  const auto at = static_cast<std::size_t>(differs.in1 - current.begin());
  std::uint32_t line = 1 + static_cast<std::uint32_t>(std::count(current.begin(), differs.in1, '\n'));
  // A prefix whose last line has no line feed: what is missing starts on the next line.
  if (at == current.size() && at != 0 && !current.ends_with('\n')) ++line;
  return line;
}

void StartReport(Reporter& reporter) {
  if (!IsDocumentFormat(reporter.options.format)) return;
  AllocatingOr(
      [&] {
        const std::array problems = {OutOfMemoryProblem(reporter.options)};
        reporter.lastResort = ReportDocument(reporter.options.format, problems);
      },
      [&] { reporter.lastResort.clear(); });  // the constant one stands in
}

namespace detail {

bool ReportFailure(Reporter& reporter, std::string_view path, std::span<const Words> lead, const Error& error,
                   SourcePosition place) {
  const RunOptions& options = reporter.options;
  // A wait that a caught signal ended: the signal is told once, at the run's end.
  if (error.kind == ErrorKind::kInterrupted) return false;
  ++reporter.errors;
  if (options.format == ReportFormat::kText) {
    LogFailure(options.check, options.pathPrefix, path, lead, error);
    return true;
  }
  const ErrorDetail* detail = error.details.Get();
  const SourcePosition position = detail != nullptr && detail->position.line != 0 ? detail->position : place;
  const Status told = Tell(
      reporter, Severity::kError, error.outOfMemory ? ErrorKind::kOutOfMemory : error.kind, path, position,
      [&] { return FailureIdentity(error); },
      [&] { return FailureMessage(options.format, {Joined(options, lead)}, Shown(options, error)); });
  if (told) return true;
  if (told.error().outOfMemory && WriteOutOfMemoryLine(options.format, options.pathPrefix, path)) {
    return false;
  }
  // The one place left to tell it: the record of a run in the text format, its paths
  // shown from the start directory as that format shows them.
  LogFailure(false, options.pathPrefix, path, lead, error);
  return false;
}

}  // namespace detail

Status ReportWarning(Reporter& reporter, std::string_view path, ErrorKind kind, SourcePosition place,
                     std::initializer_list<Words> parts, const ProblemIdentity& identity) {
  const RunOptions& options = reporter.options;
  if (!options.warnings) return {};
  ++reporter.warnings;
  if (options.format == ReportFormat::kText) return {};
  return Tell(
      reporter, Severity::kWarning, kind, path, place, [&] { return identity; },
      [&] { return Joined(options, std::span(parts.begin(), parts.size())); });
}

Status ReportStale(Reporter& reporter, std::string_view path, std::string_view current, std::string_view built) {
  const RunOptions& options = reporter.options;
  ++reporter.errors;
  if (options.format != ReportFormat::kText) {
    return Tell(
        reporter, Severity::kError, ErrorKind::kStale, path, {.line = FirstDifferingLine(current, built), .column = 1},
        NoIdentity, [&] { return "combined file is not up to date; rebuild it with: " + options.rebuildCommand; },
        options.rebuildCommand);
  }
  return AllocatingOr(
      [&]() -> Status {
        const Written written = options.diff
                                    ? WriteOut({UnifiedDiff(StartRelative(options.pathPrefix, path), current, built)})
                                    : WriteOut({QuotedPath(ShownPath(options, path)), "\n"});
        if (!written) return std::unexpected(OutputFailure(written.error()));
        return {};
      },
      [&] { return Unmade(reporter); });
}

void ReportInterrupted(Reporter& reporter, int number) {
  ++reporter.errors;
  // Only documents catch the signals, and a document holds every problem or, without the
  // memory for one, says that memory ran out: nothing is left to tell of a failure here.
  const Status told =
      Tell(reporter, Severity::kError, ErrorKind::kInterrupted, kChartsRoot, {.line = 1, .column = 1}, NoIdentity, [&] {
        std::string message = "interrupted by ";
        message.append(InterruptionName(number)).append(" before the run's end: the report holds what it found so far");
        return message;
      });
  if (!told) reporter.lostToMemory = true;
}

void TellRebuild(const RunOptions& options, std::size_t staleFiles, std::size_t inSortedOrder) {
  if (staleFiles == 0) return;
  const std::string count = std::to_string(staleFiles);
  const bool one = staleFiles == 1;
  const bool sorted = inSortedOrder == staleFiles;
  const std::string_view hint = !sorted ? "" : one ? " (it is in sorted order)" : " (they are in sorted order)";
  ProgramLine({count, one ? " combined file is" : " combined files are", " not up to date; rebuild ",
               one ? "it" : "them", " with: ", sorted ? options.sortedRebuildCommand : options.rebuildCommand, hint});
}

Status FinishReport(Reporter& reporter) {
  const RunOptions& options = reporter.options;
  Written written;
  // Once standard output took a line no more, that failure is told and nothing more is
  // written there.
  const bool writes = !reporter.outputLost;
  if (writes && options.format == ReportFormat::kGithub) {
    for (const Problem& problem : reporter.held) {
      if (!written) break;
      written = AllocatingOr([&] { return WriteOut({GithubLine(problem)}); },
                             [&] { return WriteOutOfMemoryLine(options.format, {}, problem.path); });
    }
    if (written) written = WriteGithubNotice(reporter);
  } else if (writes && IsDocumentFormat(options.format)) {
    written = WriteDocument(reporter);
  }
  const bool counted = options.format == ReportFormat::kText || options.format == ReportFormat::kGnu;
  if (options.check && reporter.finished && counted && reporter.errors + reporter.warnings > 0) {
    std::array<char, 32> errors{};
    std::array<char, 32> warnings{};
    // The text log shows no warnings: say where they are.
    const bool unseen = options.format == ReportFormat::kText && reporter.warnings > 0;
    ProgramLine({"the check found ", Counted(errors, reporter.errors, "error"), " and ",
                 Counted(warnings, reporter.warnings, "warning"), unseen ? " (--format=gnu shows the warnings)" : ""});
  }
  if (!written) return std::unexpected(OutputFailure(written.error()));
  return {};
}

}  // namespace crs
