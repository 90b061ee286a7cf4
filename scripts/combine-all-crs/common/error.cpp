// SPDX-License-Identifier: Apache-2.0
#include "common/error.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "common/names.hpp"

namespace crs {

namespace {

// What each operation says before its file, and the kind of its failure, in the order
// of the enumeration.
struct OperationEntry {
  // Empty where the operation has nothing to say for itself. AppendWords then starts a refusal
  // with the file alone, or with neither words nor colon if there is no file.
  std::string_view words;
  // The usual kind only: FileError puts the out-of-memory kind in its place for ENOMEM, and the
  // git kind for Rule::kGit.
  ErrorKind kind;
};
constexpr std::array<OperationEntry, 10> kOperations = {{
    {.words = {}, .kind = ErrorKind::kOther},                       // kNone
    {.words = "open", .kind = ErrorKind::kOpen},                    // kOpen
    {.words = "read", .kind = ErrorKind::kRead},                    // kRead
    {.words = "write", .kind = ErrorKind::kWrite},                  // kWrite
    {.words = "truncate", .kind = ErrorKind::kWrite},               // kTruncate
    {.words = "write standard output", .kind = ErrorKind::kWrite},  // kWriteOutput
    {.words = "chdir", .kind = ErrorKind::kOpen},                   // kChdir
    {.words = "cannot start", .kind = ErrorKind::kStart},           // kStart
    {.words = "cat:", .kind = ErrorKind::kOpen},                    // kPrint
    {.words = {}, .kind = ErrorKind::kOpen},                        // kRoot
}};
// Compares sizes only, and so relies on kRoot being the last enumerator. The order of the rows is
// not checked here: a swapped pair would compile and give each operation the other's words and
// kind.
static_assert(kOperations.size() == static_cast<std::size_t>(Operation::kRoot) + 1, "one entry per operation");

const OperationEntry& EntryOf(Operation operation) { return kOperations.at(static_cast<std::size_t>(operation)); }

// What the rule says, before the path that it names, if it names one.
std::string_view RuleWords(Rule rule) {
  // With no default label, a compiler can warn when a new rule has no words here.
  switch (rule) {
    case Rule::kSystem: break;
    case Rule::kOutside:
    // The trailing space is for the path that follows as a part of its own, so the rules with such
    // words must be the ones NamesPath accepts.
    case Rule::kGit: return "leads outside ";
    case Rule::kNotRegularFile: return "not a regular file";
    case Rule::kNotCombinedFile: return "not a combined file";
    case Rule::kChanged: return "it changed while being printed";
  }
  return {};
}

// Asked twice: FileError stores a path for these rules, and AppendWords prints it after the rule's
// words.
bool NamesPath(Rule rule) { return rule == Rule::kOutside || rule == Rule::kGit; }

// The system's reason for `number` in lower case, into `buffer`. The description, unlike
// strerror's text, does not follow the locale.
std::string_view ReasonOf(int number, std::span<char> buffer) {
  const char* description = strerrordesc_np(number);
  // A number the C library does not know has no description and is shown as itself: 9999 becomes
  // "errno 9999".
  if (description == nullptr) {
    constexpr std::string_view kUnknown = "errno ";
    char* at = std::ranges::copy(kUnknown, buffer.data()).out;
    at = std::to_chars(at, buffer.data() + buffer.size(), number).ptr;
    return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
  }
  // A description longer than the buffer is cut to fit it.
  const std::string_view text(description, std::min(std::strlen(description), buffer.size()));
  // Only ASCII letters are changed, by arithmetic rather than tolower, which would bring the
  // locale back in. ENOENT gives "no such file or directory".
  std::ranges::transform(text, buffer.data(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return {buffer.data(), text.size()};
}

// " at LINE:COLUMN)", the end of a reader's context that began at `mark`, into `buffer`.
std::string_view ContextEnd(SourcePosition mark, std::span<char> buffer) {
  char* const begin = buffer.data();
  char* const end = begin + buffer.size();
  char* at = std::ranges::copy(std::string_view(" at "), begin).out;
  at = std::to_chars(at, end, mark.line).ptr;
  *at++ = ':';
  at = std::to_chars(at, end, mark.column).ptr;
  *at++ = ')';
  return {begin, static_cast<std::size_t>(at - begin)};
}

// Appends to `buffer` the words of WordParts from `count` on; gives the new count.
std::size_t AppendWords(const Error& error, MessageBuffer& buffer, std::size_t count) {
  const ErrorDetail* detail = error.details.Get();
  // A refusal leads with operation and file: kOpen on "a.yaml" with ENOENT gives "open", " ",
  // "a.yaml", ": " and the reason. For other errors the file is left to MessageParts, so that it
  // is not named twice.
  if (IsRefusal(error)) {
    const std::string_view words = EntryOf(error.operation).words;
    const std::string_view file = detail != nullptr ? std::string_view(detail->file) : std::string_view();
    if (!words.empty()) buffer.parts[count++] = words;
    if (!words.empty() && !file.empty()) buffer.parts[count++] = " ";
    if (!file.empty()) buffer.parts[count++] = file;
    if (!words.empty() || !file.empty()) buffer.parts[count++] = ": ";
  }
  if (!error.what.empty()) buffer.parts[count++] = error.what;
  if (!IsRefusal(error) && detail != nullptr && !detail->context.empty()) {
    buffer.parts[count++] = " (";
    buffer.parts[count++] = detail->context;
    // The position has its own storage in the buffer, apart from the reason's, because both views
    // can be in one message and must stay intact until the parts are joined.
    buffer.parts[count++] = ContextEnd(detail->contextMark, buffer.contextMark);
  }
  // A broken rule takes precedence over an errno, so a message ends with one of the two, or with
  // neither when the number is 0.
  if (error.rule != Rule::kSystem) {
    buffer.parts[count++] = RuleWords(error.rule);
    if (NamesPath(error.rule) && detail != nullptr) buffer.parts[count++] = detail->rulePath;
  } else if (error.number != 0) {
    buffer.parts[count++] = ReasonOf(error.number, buffer.reason);
  }
  return count;
}

}  // namespace

Error OutOfMemory(std::string_view what) {
  // Setting the number as well lets AppendWords supply the reason, so an empty `what` still yields
  // a message.
  return Error{.what = std::string(what), .outOfMemory = true, .kind = ErrorKind::kOutOfMemory, .number = ENOMEM};
}

ErrorKind KindOf(Operation operation) { return EntryOf(operation).kind; }

Error FileError(Operation operation, std::string_view file, int number) {
  // Running out of memory keeps its own kind and flag whatever was being done. The operation is
  // set afterwards for both cases, so the message can still say what failed.
  Error error = number == ENOMEM ? OutOfMemory() : Error{.what = {}, .kind = KindOf(operation), .number = number};
  error.operation = operation;
  if (!file.empty()) error.details.Set().file = file;
  return error;
}

Error FileError(Operation operation, std::string_view file, Rule rule) {
  Error error{.what = {},
              .kind = rule == Rule::kGit ? ErrorKind::kGit : KindOf(operation),
              .operation = operation,
              .rule = rule};
  if (!file.empty()) error.details.Set().file = file;
  // The path is the charts root, the boundary that was crossed; the offending file is already in
  // `file`.
  if (NamesPath(rule)) error.details.Set().rulePath = kChartsRoot;
  return error;
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    // Leaves the switch for the final return, which also answers a value outside the enumeration.
    case ErrorKind::kOther: break;
    case ErrorKind::kSyntax: return "syntax";
    case ErrorKind::kBadValue: return "bad-value";
    case ErrorKind::kUnsupportedKey: return "unsupported-key";
    case ErrorKind::kUnsupportedValue: return "unsupported-value";
    case ErrorKind::kTooDeep: return "too-deep";
    case ErrorKind::kTooLarge: return "too-large";
    case ErrorKind::kNotAMapping: return "not-a-mapping";
    case ErrorKind::kMissingKind: return "missing-kind";
    case ErrorKind::kMissingName: return "missing-name";
    case ErrorKind::kDuplicateName: return "duplicate-name";
    case ErrorKind::kStale: return "stale";
    case ErrorKind::kNearMiss: return "near-miss";
    case ErrorKind::kUnlisted: return "unlisted";
    case ErrorKind::kOpen: return "open";
    case ErrorKind::kRead: return "read";
    case ErrorKind::kWrite: return "write";
    case ErrorKind::kListing: return "listing";
    case ErrorKind::kStart: return "start";
    case ErrorKind::kGit: return "git";
    case ErrorKind::kCombinedManifest: return "combined-manifest";
    case ErrorKind::kInterrupted: return "interrupted";
    case ErrorKind::kOutOfMemory: return "out-of-memory";
  }
  return "other";
}

Error ErrorIn(std::string_view file, SourcePosition position, std::string what, ErrorKind kind) {
  Error error{.what = std::move(what), .kind = kind};
  ErrorDetail& detail = error.details.Set();
  detail.file = file;
  detail.position = position;
  return error;
}

// The parts are views into `error` and `buffer`: both must outlive them, and using the buffer
// again overwrites them.
std::span<const std::string_view> MessageParts(const Error& error, MessageBuffer& buffer) {
  std::size_t count = 0;
  const ErrorDetail* detail = error.details.Get();
  const bool problem = !IsRefusal(error);
  if (problem && detail != nullptr && detail->placeInMessage && !detail->file.empty()) {
    buffer.parts[count++] = detail->file;
    if (detail->position.line != 0) {
      char* const begin = buffer.numbers.data();
      char* const end = begin + buffer.numbers.size();
      char* at = begin;
      *at++ = ':';
      at = std::to_chars(at, end, detail->position.line).ptr;
      *at++ = ':';
      at = std::to_chars(at, end, detail->position.column).ptr;
      buffer.parts[count++] = std::string_view(begin, static_cast<std::size_t>(at - begin));
    }
    buffer.parts[count++] = ": ";
  }
  count = AppendWords(error, buffer, count);
  // A refusal quotes no manifest, nor does a problem with a context (a missing kind
  // quotes, the YAML reader's syntax errors have a context), which keeps the parts within
  // kMaxMessageParts.
  if (problem && detail != nullptr && detail->quoted && detail->context.empty()) {
    const Quote& quote = *detail->quoted;
    const bool single = quote.mark == QuoteMark::kSingle;
    buffer.parts[count++] = single ? " '" : " \"";
    buffer.parts[count++] = quote.text;
    buffer.parts[count++] = single ? "'" : "\"";
    // Text that belongs after the closing quotation mark.
    buffer.parts[count++] = quote.after;
  }
  return std::span(buffer.parts.data(), count);
}

std::span<const std::string_view> WordParts(const Error& error, MessageBuffer& buffer) {
  // Starting from 0 leaves out the place and the quoted text that MessageParts adds around these
  // words.
  return std::span(buffer.parts.data(), AppendWords(error, buffer, 0));
}

std::string MessageOf(const Error& error) {
  MessageBuffer buffer;
  std::string message;
  // Each part is copied while the local buffer is still alive, so the string returned depends on
  // neither it nor `error`.
  for (const std::string_view part : MessageParts(error, buffer)) message.append(part);
  return message;
}

}  // namespace crs
