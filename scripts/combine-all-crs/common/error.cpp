// SPDX-License-Identifier: Apache-2.0
#include "common/error.hpp"

#include <charconv>

namespace crs {

Error OutOfMemory(std::initializer_list<std::string_view> lead) {
  std::size_t size = kOutOfMemoryMessage.size();
  for (const std::string_view part : lead) size += part.size();
  std::string what;
  what.reserve(size);
  for (const std::string_view part : lead) what.append(part);
  what.append(kOutOfMemoryMessage);
  return Error{.what = std::move(what), .outOfMemory = true, .kind = ErrorKind::kOutOfMemory};
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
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

std::span<const std::string_view> MessageParts(const Error& error, MessageBuffer& buffer) {
  std::size_t count = 0;
  const ErrorDetail* detail = error.details.Get();
  if (detail != nullptr && detail->placeInMessage && !detail->file.empty()) {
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
  buffer.parts[count++] = error.what;
  if (detail != nullptr && detail->quoted) {
    buffer.parts[count++] = " '";
    buffer.parts[count++] = *detail->quoted;
    buffer.parts[count++] = "'";
  }
  return std::span(buffer.parts.data(), count);
}

std::string MessageOf(const Error& error) {
  MessageBuffer buffer;
  std::string message;
  for (const std::string_view part : MessageParts(error, buffer)) message.append(part);
  return message;
}

}  // namespace crs
