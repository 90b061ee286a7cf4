// SPDX-License-Identifier: Apache-2.0
#include "run/problems.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <span>

#include "common/names.hpp"
#include "common/text.hpp"
#include "run/quoted_path.hpp"
#include "run/unified_diff.hpp"
#include "system/file_error.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// The most bytes of a manifest that a one-line message echoes.
constexpr std::size_t kEchoLimit = 200;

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

// "PATH: error: cannot allocate memory", the path quoted as a gnu line quotes it, in as
// few writes as the parts allow and without allocating.
void WriteOutOfMemoryLine(std::string_view path) {
  std::array<std::string_view, kMaxWriteParts> parts{};
  std::size_t count = 0;
  const auto add = [&](std::string_view part) {
    if (count == parts.size()) {
      (void)WriteParts(STDOUT_FILENO, std::span<const std::string_view>(parts.data(), count));
      count = 0;
    }
    parts[count++] = part;
  };
  ForEachQuotedPiece(path, QuoteBlanks::kNo, add);
  add(": error: ");
  add(kOutOfMemoryMessage);
  add("\n");
  (void)WriteParts(STDOUT_FILENO, std::span<const std::string_view>(parts.data(), count));
}

// Writes the line of the problem of `severity` in the file `path` in the one-line
// format of `options`, with the message that `message` makes. Without the memory for
// it, the line names the file alone.
template <class Message>
void Tell(const RunOptions& options, Severity severity, std::string_view path, std::optional<SourcePosition> position,
          Message message) {
  try {
    const Problem problem{.severity = severity,
                          .path = StartRelative(options.pathPrefix, path),
                          .position = position,
                          .message = message()};
    (void)WriteOut(options.format == ReportFormat::kGithub ? GithubLine(problem) : GnuLine(problem));
  } catch (const std::bad_alloc&) {
    WriteOutOfMemoryLine(path);
  }
}

}  // namespace

std::string GnuLine(const Problem& problem) {
  std::string line = QuotedPath(problem.path);
  if (problem.position) {
    line += ':' + std::to_string(problem.position->line) + ':' + std::to_string(problem.position->column);
  }
  line += problem.severity == Severity::kError ? ": error: " : ": warning: ";
  AppendEscaped(line, problem.message, ControlEscape);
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
  AppendEscaped(line, kProgram, GithubPropertyEscape);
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
  const ErrorDetail* detail = error.details.Get();
  if (detail != nullptr && !detail->report.empty()) {
    text += detail->report;
  } else {
    text += error.what;
    if (detail != nullptr && detail->quoted)
      text.append(" '").append(ShortenedText(*detail->quoted, kEchoLimit)) += '\'';
  }
  // A child's complaint ends with its line feed, which the line would show as "\n".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void ReportFailure(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> lead,
                   const Error& error) {
  if (options.format == ReportFormat::kText) {
    std::array<std::string_view, 4> parts{};
    std::copy_n(lead.begin(), std::min(lead.size(), parts.size()), parts.begin());
    LogError({parts[0], parts[1], parts[2], parts[3]}, error);
    return;
  }
  const ErrorDetail* detail = error.details.Get();
  const std::optional<SourcePosition> position =
      detail != nullptr && detail->position.line != 0 ? std::optional(detail->position) : std::nullopt;
  Tell(options, Severity::kError, path, position, [&] { return FailureMessage(lead, error); });
}

void ReportOutOfMemory(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> lead) {
  if (options.format == ReportFormat::kText) {
    std::array<std::string_view, 4> parts{};
    std::copy_n(lead.begin(), std::min(lead.size(), parts.size()), parts.begin());
    Log({parts[0], parts[1], parts[2], parts[3], kOutOfMemoryMessage});
    return;
  }
  Tell(options, Severity::kError, path, std::nullopt, [&] {
    std::string message;
    for (const std::string_view part : lead) message += part;
    return message.append(kOutOfMemoryMessage);
  });
}

void ReportWarning(const RunOptions& options, std::string_view path, std::initializer_list<std::string_view> parts) {
  if (options.format == ReportFormat::kText) return;
  Tell(options, Severity::kWarning, path, std::nullopt, [&] {
    std::string message;
    for (const std::string_view part : parts) message += part;
    return message;
  });
}

Status ReportStale(const RunOptions& options, std::string_view path, std::string_view current, std::string_view built) {
  int failed = 0;
  try {
    if (options.format != ReportFormat::kText) {
      Tell(options, Severity::kError, path, std::nullopt,
           [&] { return "combined file is not up to date; rebuild it with: " + options.rebuildCommand; });
      return {};
    }
    if (options.diff) {
      failed = WriteOut(UnifiedDiff(StartRelative(options.pathPrefix, path), current, built));
    } else {
      failed = WriteParts(STDOUT_FILENO, {QuotedPath(path), "\n"});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory());
  }
  if (failed != 0) return std::unexpected(FileError("write", "standard output", failed));
  return {};
}

void TellRebuild(const RunOptions& options, std::size_t staleFiles) {
  if (staleFiles == 0) return;
  const std::string count = std::to_string(staleFiles);
  const bool one = staleFiles == 1;
  ProgramLine({count, one ? " combined file is" : " combined files are", " not up to date; rebuild ",
               one ? "it" : "them", " with: ", options.rebuildCommand});
}

}  // namespace crs
