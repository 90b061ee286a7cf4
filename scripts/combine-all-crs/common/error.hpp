// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type of the tool: what went wrong and where, as fields; each output
// composes its text from them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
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

// The parts of an error beside what went wrong, kept apart so that each output
// composes its own text from them: the log's message, or a one-line report's.
struct ErrorDetail {
  // The file and place of the error. The log's message opens with them, "FILE: " or, with
  // a position, "FILE:LINE:COLUMN: ", unless `placeInMessage` is off. `file` is empty when
  // what went wrong names its file itself ("open PATH: reason").
  std::string file;
  SourcePosition position;
  // Off where the log's words name no place although the error has one (a missing kind's
  // message quotes the manifest instead): only the one-line reports show it then.
  bool placeInMessage = true;
  // A manifest's text that the message quotes after what went wrong, in single quotes:
  // a one-line report cuts it short.
  std::optional<std::string> quoted;
  // What a one-line report says in place of what went wrong, where the log's words tell
  // too little (a child that could not start and said nothing, a missing name).
  std::string report;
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
  // What went wrong, as the message says it after its file and place.
  std::string what;
  // Set when memory ran out: the one failure that ends even a step whose failures
  // are otherwise ignored.
  bool outOfMemory = false;
  ErrorKind kind = ErrorKind::kOther;
  ErrorDetails details = {};  // NOLINT(readability-redundant-member-init): g++ warns of an Error{message} without it
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// What every failure to allocate says, wherever it happens.
inline constexpr std::string_view kOutOfMemoryMessage = "cannot allocate memory";

// The one error of running out of memory: the parts of `lead` that say what failed
// (e.g. {"open ", path, ": "}), then kOutOfMemoryMessage, marked as out of memory. Making
// it allocates too: when even that fails, std::bad_alloc goes on to the run's last catch.
Error OutOfMemory(std::initializer_list<std::string_view> lead = {});

// "FILE:LINE:COLUMN: WHAT", or "FILE: WHAT" for `line` 0: an error in a file.
Error ErrorIn(std::string_view file, SourcePosition position, std::string what, ErrorKind kind = ErrorKind::kOther);

// The most parts that an error's message is made of.
inline constexpr std::size_t kMaxMessageParts = 7;

// Room for the parts of an error's message, for MessageParts.
struct MessageBuffer {
  std::array<char, 24> numbers{};
  std::array<std::string_view, kMaxMessageParts> parts{};
};

// The parts that the message of `error` is made of, as the log shows it:
// "FILE:LINE:COLUMN: " or "FILE: " when it names a file, what went wrong, and " 'QUOTED'"
// when it quotes a manifest. They point into `buffer` and `error`; nothing is allocated,
// so that a record of a failure to allocate can still be written.
std::span<const std::string_view> MessageParts(const Error& error, MessageBuffer& buffer);

// The message of MessageParts as one text.
std::string MessageOf(const Error& error);

}  // namespace crs
