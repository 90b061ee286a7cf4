// SPDX-License-Identifier: Apache-2.0
#include "name_reader/yaml_position.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace crs {
namespace {

// Reads the character at `at`: its code (only line breaks need to be exact) and width.
std::pair<std::uint32_t, std::size_t> CharacterAt(std::string_view data, std::size_t at, int utf16) {
  if (utf16 != 0) {
    if (at + 2 > data.size()) return {0, data.size() - at};
    const auto first = static_cast<unsigned char>(data[at + (utf16 > 0 ? 0 : 1)]);
    const auto second = static_cast<unsigned char>(data[at + (utf16 > 0 ? 1 : 0)]);
    const auto code = static_cast<std::uint32_t>(second << 8 | first);
    return {code, code >= 0xD800 && code < 0xDC00 && at + 4 <= data.size() ? 4 : 2};
  }
  const auto lead = static_cast<unsigned char>(data[at]);
  const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (width == 1 || at + width > data.size()) return {lead, 1};
  std::uint32_t code = lead & (0x7FU >> width);
  for (std::size_t i = 1; i < width; ++i) {
    code = code << 6 | (static_cast<unsigned char>(data[at + i]) & 0x3FU);
  }
  return {code, width};
}

// Walks `data` the way libyaml's marks count, up to the first place where `reached`
// (given the byte offset and the character index) holds. It goes on from `position` at
// byte `at` when the bytes before are ASCII without "\r", each a character.
template <class Reached>
TextPosition Locate(std::string_view data, Reached reached, TextPosition position = {}, std::size_t at = 0) {
  int utf16 = 0;  // 1: little endian, -1: big endian
  std::size_t character = at;
  if (at != 0) {
    // An ASCII first byte: no byte-order mark, so UTF-8.
  } else if (data.starts_with("\xFF\xFE")) {
    utf16 = 1;
    at = 2;
  } else if (data.starts_with("\xFE\xFF")) {
    utf16 = -1;
    at = 2;
  } else if (data.starts_with("\xEF\xBB\xBF")) {
    at = 3;
  }
  bool afterReturn = false;
  while (at < data.size() && !reached(at, character)) {
    const auto [code, width] = CharacterAt(data, at, utf16);
    if (code == '\n' || code == '\r' || code == 0x85 || code == 0x2028 || code == 0x2029) {
      if (!afterReturn || code != '\n') ++position.line;  // "\r\n" is one break
      position.column = 0;
    } else {
      ++position.column;
    }
    afterReturn = code == '\r';
    at += width;
    ++character;
  }
  return position;
}

}  // namespace

TextPosition PositionOfByte(std::string_view data, std::size_t offset) {
  return Locate(data, [offset](std::size_t byte, std::size_t) { return byte >= offset; });
}

TextPosition PositionOfCharacter(std::string_view data, std::size_t index) {
  // Most manifests are ASCII up to the name, where each byte is a character and only "\n"
  // breaks a line: a quicker walk than decoding, for every manifest is placed by its name.
  // A byte-order mark, a "\r" or a wider character leaves the rest to the full walk.
  TextPosition position;
  std::size_t at = 0;
  for (const std::size_t end = std::min(index, data.size()); at < end; ++at) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c >= 0x80 || c == '\r') break;
    if (c == '\n') {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
  return Locate(data, [index](std::size_t, std::size_t character) { return character >= index; }, position, at);
}

}  // namespace crs
