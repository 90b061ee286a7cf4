// SPDX-License-Identifier: Apache-2.0
#pragma once
// Line and column of a place in a YAML stream, counted the way libyaml's marks count:
// after a byte-order mark, UTF-8 or UTF-16, with "\r\n" as one line break.

#include <cstddef>
#include <string_view>

namespace crs {

// Both 0-based.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

// The place at byte `offset` of `data`; libyaml's reader errors carry only that.
TextPosition PositionOfByte(std::string_view data, std::size_t offset);

// The place of the character with index `index`, as libyaml's marks give it.
TextPosition PositionOfCharacter(std::string_view data, std::size_t index);

}  // namespace crs
