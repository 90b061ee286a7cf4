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

std::array<std::string_view, 3> StartRelativeParts(std::string_view prefix, std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path == ".") path = {};
  if (prefix.empty()) return {path.empty() ? "." : path, {}, {}};
  const bool slash = !path.empty() && !prefix.ends_with('/');
  return {prefix, slash ? "/" : "", path};
}

std::string JoinedParts(const std::array<std::string_view, 3>& parts) {
  std::string joined;
  joined.reserve(parts[0].size() + parts[1].size() + parts[2].size());
  for (const std::string_view part : parts) joined += part;
  return joined;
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

// Without the memory for its line, a problem's line names the file alone, from the start
// directory and quoted as a gnu line quotes it, in as few writes as the parts allow and
// without allocating. Gives the write's errno, or 0.
int TellOutOfMemory(const RunOptions& options, std::string_view path) {
  std::array<std::string_view, kMaxWriteParts> parts{};
  std::size_t count = 0;
  int failed = 0;
  const auto add = [&](std::string_view part) {
    if (count == parts.size()) {
      if (failed == 0) failed = WriteParts(STDOUT_FILENO, std::span<const std::string_view>(parts.data(), count));
      count = 0;
    }
    parts[count++] = part;
  };
  const std::array<std::string_view, 3> shown = StartRelativeParts(options.pathPrefix, path);
  ForEachQuotedPiece(shown, QuoteBlanks::kNo, add);
  add(": error: ");
  add(kOutOfMemoryMessage);
  add("\n");
  if (failed == 0) failed = WriteParts(STDOUT_FILENO, std::span<const std::string_view>(parts.data(), count));
  return failed;
}

// The error of a write to standard output that failed with the errno `failure`.
Error OutputFailure(int failure) { return FileError("write", "standard output", failure); }

// The words of `parts` joined, their paths shown as `options` show paths.
std::string Joined(const RunOptions& options, std::initializer_list<Words> parts) {
  std::string text;
  for (const Words& part : parts) {
    if (!part.path) {
      text += part.text;
      continue;
    }
    for (const std::string_view piece : ShownPathParts(options, part.text)) text += piece;
  }
  return text;
}

// The texts of `lead`, as the run's records give them: at most four.
std::array<std::string_view, 4> Texts(std::initializer_list<Words> lead) {
  std::array<std::string_view, 4> texts{};
  std::transform(lead.begin(), lead.begin() + std::min(lead.size(), texts.size()), texts.begin(),
                 [](const Words& part) { return part.text; });
  return texts;
}

// `error`, a failure of the file `path`, with the paths that it names shown as `options`
// show paths: the file that it opens with, or the file that a file error names itself
// where its words begin ("PATH: reason" or "OPERATION PATH: reason").
Error Shown(const RunOptions& options, std::string_view path, const Error& error) {
  Error shown = error;
  if (const ErrorDetail* detail = error.details.Get(); detail != nullptr && !detail->file.empty()) {
    shown.details.Set().file = ShownPath(options, detail->file);
    return shown;
  }
  const std::string_view what = error.what;
  const auto namesAt = [&](std::size_t at) {
    return what.substr(at).starts_with(path) && what.substr(at + path.size()).starts_with(": ");
  };
  if (path.empty()) return shown;
  std::size_t at = 0;
  if (!namesAt(at)) {
    const std::size_t space = what.find(' ');
    if (space == std::string_view::npos || !namesAt(space + 1)) return shown;
    at = space + 1;
  }
  shown.what = std::string(what.substr(0, at)) + ShownPath(options, path) + std::string(what.substr(at + path.size()));
  return shown;
}

// The text record of a failure with its paths shown; a check's opens with its file.
void LogShown(const RunOptions& options, std::string_view path, std::initializer_list<Words> lead, const Error& error) {
  const std::string words = Joined(options, lead);
  Error shown = Shown(options, path, error);
  if (!options.check) {
    LogError({words}, shown);
    return;
  }
  std::string place;
  if (const ErrorDetail* detail = error.details.Get(); detail != nullptr && detail->file == path) {
    if (detail->position.line != 0) {
      place = ':' + std::to_string(detail->position.line) + ':' + std::to_string(detail->position.column);
    }
    shown.details.Set().file.clear();  // named at the start
  }
  LogError({ShownPath(options, path), place, ": ", words}, shown);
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
  return JoinedParts(StartRelativeParts(prefix, path));
}

std::array<std::string_view, 3> ShownPathParts(const RunOptions& options, std::string_view path) {
  if (options.format == ReportFormat::kText && options.pathPrefix.empty()) return {path, {}, {}};
  return StartRelativeParts(options.pathPrefix, path);
}

std::string ShownPath(const RunOptions& options, std::string_view path) {
  return JoinedParts(ShownPathParts(options, path));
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

bool ReportFailure(const RunOptions& options, std::string_view path, std::initializer_list<Words> lead,
                   const Error& error) {
  const auto logAsTheRun = [&] {
    const std::array<std::string_view, 4> parts = Texts(lead);
    LogError({parts[0], parts[1], parts[2], parts[3]}, error);
  };
  if (options.format == ReportFormat::kText) {
    if (!options.check && options.pathPrefix.empty()) {
      logAsTheRun();
      return true;
    }
    try {
      LogShown(options, path, lead, error);
    } catch (const std::bad_alloc&) {
      logAsTheRun();
    }
    return true;
  }
  const ErrorDetail* detail = error.details.Get();
  const std::optional<SourcePosition> position =
      detail != nullptr && detail->position.line != 0 ? std::optional(detail->position) : std::nullopt;
  const Told told = Tell(options, Severity::kError, path, position,
                         [&] { return FailureMessage({Joined(options, lead)}, Shown(options, path, error)); });
  if (told.outcome == Told::kWritten) return true;
  if (told.outcome == Told::kNoMemory && TellOutOfMemory(options, path) == 0) return false;
  logAsTheRun();  // the one place left to tell it
  return false;
}

void ReportOutOfMemory(const RunOptions& options, std::string_view path, std::initializer_list<Words> lead) {
  const auto logAsTheRun = [&] {
    const std::array<std::string_view, 4> parts = Texts(lead);
    Log({parts[0], parts[1], parts[2], parts[3], kOutOfMemoryMessage});
  };
  if (options.format != ReportFormat::kText) {
    const Told told = Tell(options, Severity::kError, path, std::nullopt,
                           [&] { return Joined(options, lead).append(kOutOfMemoryMessage); });
    if (told.outcome == Told::kWritten) return;
    if (told.outcome == Told::kNoMemory && TellOutOfMemory(options, path) == 0) return;
    logAsTheRun();  // the one place left to tell it
    return;
  }
  if (!options.check && options.pathPrefix.empty()) {
    logAsTheRun();
    return;
  }
  try {
    const std::string words = Joined(options, lead);
    if (options.check) {
      Log({ShownPath(options, path), ": ", words, kOutOfMemoryMessage});
    } else {
      Log({words, kOutOfMemoryMessage});
    }
  } catch (const std::bad_alloc&) {
    logAsTheRun();
  }
}

Status ReportWarning(const RunOptions& options, std::string_view path, std::initializer_list<Words> parts) {
  if (options.format == ReportFormat::kText) return {};
  const Told told = Tell(options, Severity::kWarning, path, std::nullopt, [&] { return Joined(options, parts); });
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
      failed = WriteParts(STDOUT_FILENO, {QuotedPath(ShownPath(options, path)), "\n"});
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
  ProgramLine({count, one ? " combined file is" : " combined files are", " not up to date; rebuild ",
               one ? "it" : "them", " with: ", options.rebuildCommand});
}

}  // namespace crs
