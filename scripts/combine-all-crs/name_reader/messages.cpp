// SPDX-License-Identifier: Apache-2.0
#include "name_reader/messages.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace crs {

std::string DepthExceededMessage() { return "exceeded max depth of " + std::to_string(kMaxDepth); }

std::string PositionedMessage(std::string_view path, std::size_t line, std::size_t column, std::string_view message) {
  std::string text;
  text.reserve(path.size() + message.size() + 24);
  text.append(path);
  text += ':';
  text += std::to_string(line);
  text += ':';
  text += std::to_string(column);
  text += ": ";
  text.append(message);
  return text;
}

Error PositionedError(std::string_view path, std::size_t line, std::size_t column, std::string_view message) {
  Error error{PositionedMessage(path, line, column, message)};
  // A place beyond what the fields hold is left out; the message still names it.
  if (error.message.size() <= UINT32_MAX && line <= UINT32_MAX && column <= UINT32_MAX) {
    ErrorDetail& detail = error.details.Set();
    detail.position =
        SourcePosition{.line = static_cast<std::uint32_t>(line), .column = static_cast<std::uint32_t>(column)};
    detail.problemStart = static_cast<std::uint32_t>(error.message.size() - message.size());
  }
  return error;
}

Error FileProblem(std::string_view path, std::string_view message) {
  Error error;
  error.message.reserve(path.size() + 2 + message.size());
  error.message.append(path).append(": ").append(message);
  if (error.message.size() <= UINT32_MAX)
    error.details.Set().problemStart = static_cast<std::uint32_t>(path.size() + 2);
  return error;
}

std::string ShortenedScalar(std::string_view text) { return ShortenedText(text, 40); }

std::string QuotedScalar(std::string_view text) {
  const std::string shortened = ShortenedScalar(text);
  std::string quoted = "\"";
  for (const char ch : shortened) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          constexpr std::string_view kHex = "0123456789abcdef";
          quoted += "\\x";
          quoted += kHex[c >> 4];
          quoted += kHex[c & 0xF];
        } else {
          quoted += ch;
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string_view TypeNoun(ValueType type) {
  switch (type) {
    case ValueType::kMapping: return "a mapping";
    case ValueType::kSequence: return "a sequence";
    case ValueType::kString: return "a string";
    case ValueType::kNumber: return "a number";
    case ValueType::kBoolean: return "a boolean";
    case ValueType::kNull: break;
  }
  return "a value";
}

}  // namespace crs
