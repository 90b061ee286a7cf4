// SPDX-License-Identifier: Apache-2.0
#include "common/unicode_space.hpp"

namespace crs {

namespace {

// Every White_Space code point outside ASCII encodes as one of these exact sequences,
// so matching bytes is the same as decoding: an overlong form, a surrogate or a
// truncated sequence never matches and therefore is not white space.
//   U+0085 C2 85, U+00A0 C2 A0, U+1680 E1 9A 80, U+2000..U+200A E2 80 80..8A,
//   U+2028 E2 80 A8, U+2029 E2 80 A9, U+202F E2 80 AF, U+205F E2 81 9F, U+3000 E3 80 80

constexpr bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool IsTwoByteSpace(unsigned char b0, unsigned char b1) { return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0); }

constexpr bool IsThreeByteSpace(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1: return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
      if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
      return b1 == 0x81 && b2 == 0x9F;
    case 0xE3: return b1 == 0x80 && b2 == 0x80;
    default: return false;
  }
}

unsigned char ByteAt(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// Length of the white-space character that starts `text`, or 0 if there is none.
std::size_t SpaceAtFront(std::string_view text) {
  const unsigned char b0 = ByteAt(text, 0);
  if (b0 < 0x80) return IsAsciiSpace(b0) ? 1 : 0;
  if (text.size() >= 2 && IsTwoByteSpace(b0, ByteAt(text, 1))) return 2;
  if (text.size() >= 3 && IsThreeByteSpace(b0, ByteAt(text, 1), ByteAt(text, 2))) return 3;
  return 0;
}

// Length of the white-space character that ends `text`, or 0 if there is none. Each
// sequence above is a lead byte and continuation bytes, so the match is exactly what
// decoding the last character backwards finds.
std::size_t SpaceAtBack(std::string_view text) {
  const std::size_t n = text.size();
  const unsigned char last = ByteAt(text, n - 1);
  if (last < 0x80) return IsAsciiSpace(last) ? 1 : 0;
  if (n >= 2 && IsTwoByteSpace(ByteAt(text, n - 2), last)) return 2;
  if (n >= 3 && IsThreeByteSpace(ByteAt(text, n - 3), ByteAt(text, n - 2), last)) return 3;
  return 0;
}

}  // namespace

std::size_t LeadingSpaceLength(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    const std::size_t space = SpaceAtFront(text.substr(length));
    if (space == 0) break;
    length += space;
  }
  return length;
}

std::string_view TrimSpace(std::string_view text) {
  text.remove_prefix(LeadingSpaceLength(text));
  while (!text.empty()) {
    const std::size_t space = SpaceAtBack(text);
    if (space == 0) break;
    text.remove_suffix(space);
  }
  return text;
}

}  // namespace crs
