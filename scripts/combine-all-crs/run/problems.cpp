// SPDX-License-Identifier: Apache-2.0
#include "run/problems.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

#include "name_reader/manifest_name.hpp"
#include "run/unified_diff.hpp"
#include "system/file_error.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// The most bytes of a manifest that a one-line message echoes.
constexpr std::size_t kEchoLimit = 200;

constexpr std::string_view kTitle = "combine-all-crs";

int WriteOut(std::string_view text) { return WriteParts(STDOUT_FILENO, {text}); }

// Appends `text` with each byte that `escape` gives a replacement for replaced.
template <class Escape>
void AppendEscaped(std::string& line, std::string_view text, Escape escape) {
  for (const char c : text) {
    const std::string_view replacement = escape(c);
    if (replacement.empty()) {
      line += c;
    } else {
      line += replacement;
    }
  }
}

std::string_view GnuEscape(char c) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  return {};
}

// The Actions runner's escapes of a workflow command's message.
std::string_view GithubMessageEscape(char c) {
  switch (c) {
    case '%': return "%25";
    case '\r': return "%0D";
    case '\n': return "%0A";
    default: return {};
  }
}

// ...and of its property values, which ':' and ',' would end.
std::string_view GithubPropertyEscape(char c) {
  switch (c) {
    case ':': return "%3A";
    case ',': return "%2C";
    default: return GithubMessageEscape(c);
  }
}

// How a one-line problem fared: written, not made for want of memory (nothing is
// written then), or not written, the write's errno in `failure`.
struct Told {
  enum Outcome : std::uint8_t { kWritten, kNoMemory, kNotWritten } outcome = kWritten;
  int failure = 0;
};

// Writes the line of the problem of `severity` in the file `path` in the one-line
// format of `options`, with the message that `message` makes.
template <class Message>
Told Tell(const RunOptions& options, Severity severity, std::string_view path, std::optional<SourcePosition> position,
          Message message) {
  try {
    const Problem problem{.severity = severity,
                          .path = StartRelative(options.pathPrefix, path),
                          .position = position,
                          .message = message()};
    const int failed = WriteOut(options.format == ReportFormat::kGithub ? GithubLine(problem) : GnuLine(problem));
    return failed == 0 ? Told{} : Told{.outcome = Told::kNotWritten, .failure = failed};
  } catch (const std::bad_alloc&) {
    return Told{.outcome = Told::kNoMemory};
  }
}

// Without the memory for its line, a problem's line names the file alone; it allocates
// nothing. Gives the write's errno, or 0.
int TellOutOfMemory(const RunOptions& options, std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  const std::string_view prefix = options.pathPrefix;
  const std::string_view slash = prefix.empty() || prefix.ends_with('/') ? "" : "/";
  return WriteParts(STDOUT_FILENO, {prefix, slash, path, ": error: ", kOutOfMemoryMessage, "\n"});
}

// The record of `lead` (at most four parts) and `message` in the log.
void LogFailure(std::initializer_list<std::string_view> lead, std::string_view message) {
  std::array<std::string_view, 4> parts{};
  std::copy_n(lead.begin(), std::min(lead.size(), parts.size()), parts.begin());
  Log({parts[0], parts[1], parts[2], parts[3], message});
}

// The error of a write to standard output that failed with the errno `failure`.
Error OutputFailure(int failure) { return FileError("write", "standard output", failure); }

}  // namespace

std::string GnuLine(const Problem& problem) {
  std::string line = problem.path;
  if (problem.position) {
    line += ':' + std::to_string(problem.position->line) + ':' + std::to_string(problem.position->column);
  }
  line += problem.severity == Severity::kError ? ": error: " : ": warning: ";
  AppendEscaped(line, problem.message, GnuEscape);
  line += '\n';
  return line;
}

std::string GithubLine(const Problem& problem) {
  std::string line = problem.severity == Severity::kError ? "::error file=" : "::warning file=";
  AppendEscaped(line, problem.path, GithubPropertyEscape);
  if (problem.position) {
    line += ",line=" + std::to_string(problem.position->line) + ",col=" + std::to_string(problem.position->column);
  }
  line += ",title=";
  AppendEscaped(line, kTitle, GithubPropertyEscape);
  line += "::";
  AppendEscaped(line, problem.message, GithubMessageEscape);
  line += '\n';
  return line;
}

std::string StartRelative(std::string_view prefix, std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path == ".") path = {};
  if (prefix.empty()) return path.empty() ? "." : std::string(path);
  std::string joined(prefix);
  if (!path.empty()) {
    if (!joined.ends_with('/')) joined += '/';
    joined += path;
  }
  return joined;
}

std::string FailureMessage(std::initializer_list<std::string_view> lead, const Error& error) {
  std::string text;
  for (const std::string_view part : lead) text += part;
  const std::string_view message = error.message;
  const ErrorDetail none;
  const ErrorDetail& detail = error.details.Get() != nullptr ? *error.details.Get() : none;
  const std::size_t start = std::min<std::size_t>(detail.problemStart, message.size());
  if (detail.echoBegin >= start && detail.echoBegin < detail.echoEnd && detail.echoEnd <= message.size()) {
    text += message.substr(start, detail.echoBegin - start);
    text += ShortenedText(message.substr(detail.echoBegin, detail.echoEnd - detail.echoBegin), kEchoLimit);
    text += message.substr(detail.echoEnd);
  } else {
    text += message.substr(start);
  }
  text += detail.cause;
  // A child's complaint ends with its line feed, which the line would show as "\n".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool ReportFailure(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> lead,
                   const Error& error) {
  if (options.format == ReportFormat::kText) {
    LogFailure(lead, error.message);
    return true;
  }
  const ErrorDetail* detail = error.details.Get();
  const std::optional<SourcePosition> position =
      detail != nullptr && detail->position.line != 0 ? std::optional(detail->position) : std::nullopt;
  const Told told = Tell(options, Severity::kError, path, position, [&] { return FailureMessage(lead, error); });
  if (told.outcome == Told::kWritten) return true;
  if (told.outcome == Told::kNoMemory && TellOutOfMemory(options, path) == 0) return false;
  LogFailure(lead, error.message);  // the one place left to tell it
  return false;
}

void ReportOutOfMemory(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> lead) {
  if (options.format != ReportFormat::kText) {
    const Told told = Tell(options, Severity::kError, path, std::nullopt, [&] {
      std::string message;
      for (const std::string_view part : lead) message += part;
      return message.append(kOutOfMemoryMessage);
    });
    if (told.outcome == Told::kWritten) return;
    if (told.outcome == Told::kNoMemory && TellOutOfMemory(options, path) == 0) return;
  }
  LogFailure(lead, kOutOfMemoryMessage);
}

Status ReportWarning(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> parts) {
  if (options.format == ReportFormat::kText) return {};
  const Told told = Tell(options, Severity::kWarning, path, std::nullopt, [&] {
    std::string message;
    for (const std::string_view part : parts) message += part;
    return message;
  });
  switch (told.outcome) {
    case Told::kWritten: return {};
    case Told::kNoMemory: return std::unexpected(OutOfMemory());
    case Told::kNotWritten: break;
  }
  return std::unexpected(OutputFailure(told.failure));
}

Status ReportStale(const RunOptions& options, std::string_view path, std::string_view current, std::string_view built) {
  int failed = 0;
  try {
    if (options.format != ReportFormat::kText) {
      const Told told = Tell(options, Severity::kError, path, std::nullopt, [&] {
        return "combined file is not up to date; rebuild it with: " + options.rebuildCommand;
      });
      if (told.outcome == Told::kNoMemory) return std::unexpected(OutOfMemory());
      failed = told.failure;
    } else if (options.diff) {
      failed = WriteOut(UnifiedDiff(StartRelative(options.pathPrefix, path), current, built));
    } else {
      failed = WriteParts(STDOUT_FILENO, {path, "\n"});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory());
  }
  if (failed != 0) return std::unexpected(OutputFailure(failed));
  return {};
}

void TellRebuild(const RunOptions& options, std::size_t staleFiles) {
  if (staleFiles == 0) return;
  const std::string count = std::to_string(staleFiles);
  const bool one = staleFiles == 1;
  (void)WriteParts(STDERR_FILENO,
                   {kTitle, ": ", count, one ? " combined file is" : " combined files are", " not up to date; rebuild ",
                    one ? "it" : "them", " with: ", options.rebuildCommand, "\n"});
}

}  // namespace crs
