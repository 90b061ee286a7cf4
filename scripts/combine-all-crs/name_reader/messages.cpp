// SPDX-License-Identifier: Apache-2.0
#include "name_reader/messages.hpp"

#include <cstdint>
#include <utility>

#include "common/text.hpp"

namespace crs {

Error DepthExceeded(std::string_view path, std::size_t line, std::size_t column) {
  Error error =
      PositionedError(path, line, column, "exceeded max depth of " + std::to_string(kMaxDepth), ErrorKind::kTooDeep);
  // The place stays in the details for a report; clearing this flag only keeps it out of the
  // message words.
  error.details.Set().placeInMessage = false;
  return error;
}

Error PositionedError(std::string_view path, std::size_t line, std::size_t column, std::string_view message,
                      ErrorKind kind) {
  return ErrorIn(path, PositionAt(line, column), std::string(message), kind);
}

Error Quoting(Error error, std::string text, std::string after) {
  // Both strings are moved in, so a long manifest text is not copied again here.
  error.details.Set().quoted = Quote{.text = std::move(text), .after = std::move(after)};
  return error;
}

std::string ShortenedScalar(std::string_view text) { return ShortenedText(text, 40); }

std::string QuotedScalar(std::string_view text) {
  // Shortening comes before escaping, so no escape is cut in half; the result may exceed the
  // limit, since one control byte becomes four characters.
  const std::string shortened = ShortenedScalar(text);
  std::string quoted = "\"";
  for (const char ch : shortened) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        // Byte 0x1B gives digits 1 and 11, so "\x1b"; bytes from 0x80 up pass unchanged, which
        // keeps UTF-8 text whole.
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
    // Shares the fallback below, which also serves a value outside the enum.
    case ValueType::kNull: break;
  }
  return "a value";
}

}  // namespace crs
