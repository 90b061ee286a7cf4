// SPDX-License-Identifier: Apache-2.0
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

namespace crs {
namespace {

bool InRange(std::string_view text, std::size_t at, unsigned char low, unsigned char high) {
  if (at >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte >= low && byte <= high;
}

// The bytes of the well-formed UTF-8 character at `at` of `text`, or 1 for a byte that
// starts none: no overlong form, surrogate or code point past U+10FFFF.
std::size_t CharacterWidth(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0xC2 || lead > 0xF4) return 1;
  // The range of the second byte, which alone excludes the forms that are not allowed.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  const std::size_t width = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (!InRange(text, at + 1, low, high)) return 1;
  for (std::size_t i = 2; i < width; ++i) {
    if (!InRange(text, at + i, 0x80, 0xBF)) return 1;
  }
  return width;
}

}  // namespace

std::string ShortenedText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Before the character that the byte at `limit` is part of, when that byte continues a
  // well-formed one; a byte of no such character is cut at as it is.
  std::size_t end = limit;
  for (std::size_t start = limit - std::min<std::size_t>(limit, 3); start < limit; ++start) {
    if (start + CharacterWidth(text, start) > limit) {
      end = start;
      break;
    }
  }
  return std::string(text.substr(0, end)) + "...";
}

SourcePosition PositionAt(std::size_t line, std::size_t column) {
  const auto held = [](std::size_t value) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(value, UINT32_MAX));
  };
  return {.line = held(line), .column = held(column)};
}

SourcePosition CodePointPosition(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 == 0
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  std::size_t column = 1;
  for (std::size_t at = lineStart; at < before.size(); at += CharacterWidth(text, at)) ++column;
  return PositionAt(line, column);
}

}  // namespace crs
