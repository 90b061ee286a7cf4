// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type of the tool: what went wrong and where, as fields; each output
// composes its text from them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace crs {

// A place in a file, line and column counted from 1; line 0 for none.
struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The kinds of problem that a report names, each by a stable name (KindName): the
// reader's and the run's share this one list.
enum class ErrorKind : std::uint8_t {
  kOther,             // not classified
  kSyntax,            // YAML or JSON syntax, bytes the reader refuses, aliases, collection keys, merges
  kBadValue,          // a scalar that does not fit its tag, invalid base64
  kUnsupportedKey,    // a null or out-of-range (uint64) mapping key
  kUnsupportedValue,  // NaN, an infinity, a JSON number out of range
  kTooDeep,           // nesting beyond the reader's limit
  kTooLarge,          // a document past what the reader indexes
  kNotAMapping,       // a top level that is neither a mapping nor empty
  kMissingKind,
  kMissingName,
  kDuplicateName,
  kStale,     // a combined file that is not up to date
  kNearMiss,  // a manifest misnamed, such as experiment.yml beside no experiment.yaml
  kUnlisted,  // a listed line that is not a directory
  kOpen,
  kRead,
  kWrite,
  kListing,  // a listing of directories that failed
  kStart,    // a child that could not start
  kGit,
  kCombinedManifest,  // a manifest that is a combined file, whose bytes a check cannot foretell
  kInterrupted,       // a signal ended the run before its end
  kOutOfMemory,
};

// Every kind, in the order of the enumeration: the rules of a report that lists them all.
inline constexpr std::array kErrorKinds = {
    ErrorKind::kOther,
    ErrorKind::kSyntax,
    ErrorKind::kBadValue,
    ErrorKind::kUnsupportedKey,
    ErrorKind::kUnsupportedValue,
    ErrorKind::kTooDeep,
    ErrorKind::kTooLarge,
    ErrorKind::kNotAMapping,
    ErrorKind::kMissingKind,
    ErrorKind::kMissingName,
    ErrorKind::kDuplicateName,
    ErrorKind::kStale,
    ErrorKind::kNearMiss,
    ErrorKind::kUnlisted,
    ErrorKind::kOpen,
    ErrorKind::kRead,
    ErrorKind::kWrite,
    ErrorKind::kListing,
    ErrorKind::kStart,
    ErrorKind::kGit,
    ErrorKind::kCombinedManifest,
    ErrorKind::kInterrupted,
    ErrorKind::kOutOfMemory,
};

// The kind's stable kebab-case name: "syntax", "missing-kind", "out-of-memory", ...
std::string_view KindName(ErrorKind kind);

// The operation whose failure an error tells: its words open the message, before the file
// it failed on ("open ./charts/a/experiments.yaml: permission denied"), and it gives the
// error its kind (KindOf), both from one table. Its value is part of a problem's
// fingerprint: a new operation goes at the end.
enum class Operation : std::uint8_t {
  kNone,         // none: a problem in the file itself (the reader's), or a failure that names none
  kOpen,         // "open"
  kRead,         // "read"
  kWrite,        // "write"
  kTruncate,     // "truncate": a combined file cut where its writes ended
  kWriteOutput,  // "write standard output", which names no file of the run
  kChdir,        // "chdir": a directory of -C
  kStart,        // "cannot start": a child's program
  kPrint,        // "cat:": the print of a combined file that the run tells in cat's stead
  kRoot,         // ./charts taken as the run's root, whose failure names no operation
};

// A rule of the tool that refused what the system allowed: the reason of an error beside
// the system's own (an errno). Its value is part of a problem's fingerprint: a new rule
// goes at the end.
enum class Rule : std::uint8_t {
  kSystem,           // none: the system refused, for the reason that an errno gives
  kOutside,          // "..", an absolute link or one that climbs out leads outside the root
  kGit,              // a component on the way, in the path or in a link's target, is ".git"
  kNotRegularFile,   // a FIFO, a socket or a device
  kNotCombinedFile,  // a combined file's open landed on another file
  kChanged,          // a combined file's path no longer leads to the file the run wrote
};

// What marks a quoted text on either side.
enum class QuoteMark : std::uint8_t { kSingle, kDouble };

// A piece of a manifest's text that a message quotes after what went wrong: the JSON
// reader's token, a name, an anchor, the manifest that lacks a kind. The log shows it
// whole; a report shortens it, so that no manifest fills a report's line.
struct Quote {
  std::string text;
  QuoteMark mark = QuoteMark::kSingle;  // ' or "
  // The words that follow it in the message ("; expected string literal").
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a Quote{...} without it
  std::string after = {};
  // ...and in a one-line report, where they differ (a taker with the line of its name).
  // NOLINTNEXTLINE(readability-redundant-member-init): as above
  std::string reportAfter = {};
};

// The parts of an error beside what went wrong, kept apart so that each output
// composes its own text from them: the log's message, or a one-line report's.
struct ErrorDetail {
  // The file of the error: the place of a problem in it, which the log's message opens
  // with, "FILE: " or, with a position, "FILE:LINE:COLUMN: ", unless `placeInMessage` is
  // off; or, for a refusal (IsRefusal), the file that its words name ("open FILE: reason").
  // Every output shows it as it shows the run's paths.
  std::string file;
  SourcePosition position;
  // Off where the log's words name no place although the error has one (a missing kind's
  // message quotes the manifest instead): only the one-line reports show it then.
  bool placeInMessage = true;
  // A manifest's text that the message quotes after what went wrong, and the words
  // after it: "WHAT 'QUOTED'AFTER".
  std::optional<Quote> quoted;
  // What a one-line report says in place of what went wrong, where the log's words tell
  // too little (a child that could not start and said nothing, a missing name).
  std::string report;
  // The YAML reader's context of its problem, which the words give after `what`
  // (" (CONTEXT at LINE:COLUMN)"), and where that context began: kept apart from the
  // problem, since the mark moves with every edit above it.
  std::string context;
  SourcePosition contextMark;
  // The path that the refusing rule names: ./charts, which an open leads outside of.
  // Every output shows it as it shows the run's paths.
  std::string rulePath;
};

// An ErrorDetail held apart, or none, so that an error without one costs no more to
// pass on than a pointer: errors pass through every step of the name reader.
class ErrorDetails {
 public:
  ErrorDetails() = default;
  ErrorDetails(const ErrorDetails& other) {
    if (other.detail_) detail_ = std::make_unique<ErrorDetail>(*other.detail_);
  }
  ErrorDetails(ErrorDetails&&) noexcept = default;
  ErrorDetails& operator=(const ErrorDetails& other) {
    if (this != &other) detail_ = other.detail_ ? std::make_unique<ErrorDetail>(*other.detail_) : nullptr;
    return *this;
  }
  ErrorDetails& operator=(ErrorDetails&&) noexcept = default;
  ~ErrorDetails() = default;

  // The detail, none when nothing was set.
  [[nodiscard]] const ErrorDetail* Get() const { return detail_.get(); }
  // The detail to set, made on first use.
  ErrorDetail& Set() {
    if (!detail_) detail_ = std::make_unique<ErrorDetail>();
    return *detail_;
  }

 private:
  std::unique_ptr<ErrorDetail> detail_;
};

struct Error {
  // What went wrong in words of its own, as the message says it after its file and place:
  // the reader's problem, a child's complaint; empty where the reason says it all.
  std::string what;
  // Set when memory ran out: the one failure that ends even a step whose failures
  // are otherwise ignored.
  bool outOfMemory = false;
  ErrorKind kind = ErrorKind::kOther;
  // The operation that failed on the detail's file, and why, as the message says it after
  // `what`: the rule that refused, or else the system's errno `number` (0: neither).
  Operation operation = Operation::kNone;
  Rule rule = Rule::kSystem;
  int number = 0;
  ErrorDetails details = {};  // NOLINT(readability-redundant-member-init): g++ warns of an Error{message} without it
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// What every failure to allocate says, wherever it happens.
inline constexpr std::string_view kOutOfMemoryMessage = "cannot allocate memory";

// The one error of running out of memory: `what` (what failed, e.g. "Unable to execute
// command, err: "), then the reason ENOMEM, kOutOfMemoryMessage, marked as out of
// memory. Without `what`, making it allocates nothing; with it, when even that fails,
// std::bad_alloc goes on to the run's last catch.
Error OutOfMemory(std::string_view what = {});

// The failure of `operation` on `file` that the system refused with `number` (an errno):
// "OPERATION FILE: reason", the system's reason in lower case ("no such file or
// directory"), whatever the locale; without an operation "FILE: reason", without a file
// "OPERATION: reason". Its kind is the operation's (KindOf); ENOMEM gives the error of
// running out of memory (OutOfMemory), in the same words.
Error FileError(Operation operation, std::string_view file, int number);

// ...that the rule `rule` refused: "open FILE: leads outside ./charts", the path that the
// rule names in `rulePath`. A ".git" on the way reads as any other way out, but is told
// apart by its kind.
Error FileError(Operation operation, std::string_view file, Rule rule);

// The kind of a failure of `operation`: open (also chdir and the run's root), read, write
// (also truncate and standard output), start; other for none.
ErrorKind KindOf(Operation operation);

// Whether the system or a rule refused what `error` tells (its reason is `rule` or
// `number`): its file is then one that its words name, not the place of a problem in it.
inline bool IsRefusal(const Error& error) { return error.rule != Rule::kSystem || error.number != 0; }

// "FILE:LINE:COLUMN: WHAT", or "FILE: WHAT" for `line` 0: an error in a file.
Error ErrorIn(std::string_view file, SourcePosition position, std::string what, ErrorKind kind = ErrorKind::kOther);

// The most parts that an error's message is made of.
inline constexpr std::size_t kMaxMessageParts = 8;

// Room for the parts of an error's message, for MessageParts and WordParts: the
// position's numbers, the end of the reader's context with its mark's, and the system's
// reason in lower case (glibc's longest takes 49).
struct MessageBuffer {
  std::array<char, 24> numbers{};
  std::array<char, 32> contextMark{};
  std::array<char, 96> reason{};
  std::array<std::string_view, kMaxMessageParts> parts{};
};

// The parts that the message of `error` is made of, as the log shows it: the place of a
// problem, "FILE:LINE:COLUMN: " or "FILE: ", the words of WordParts, and " 'QUOTED'" (or
// " \"QUOTED\"") and the words after it when the message quotes a manifest (a problem
// with a context quotes none). They point into `buffer` and `error`; nothing is
// allocated, so that a record of a failure to allocate can still be written.
std::span<const std::string_view> MessageParts(const Error& error, MessageBuffer& buffer);

// The parts that say what went wrong, without the place of a problem and the quoted
// text, which a one-line report carries apart: for a refusal, "OPERATION FILE: " (the
// parts that name them), then `what` and the reason (the rule's words, or the system's);
// for a problem in a file, `what` and the reader's context, " (CONTEXT at LINE:COLUMN)".
// As MessageParts, they allocate nothing.
std::span<const std::string_view> WordParts(const Error& error, MessageBuffer& buffer);

// The message of MessageParts as one text.
std::string MessageOf(const Error& error);

}  // namespace crs
