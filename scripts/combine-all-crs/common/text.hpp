// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shortening the text that a message quotes, and placing a byte of a text.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// At most `limit` bytes of `text`, cut before a byte that would split a well-formed UTF-8
// character, and "..." after a cut: how the reader's messages shorten what they quote,
// and the reports a manifest's text.
std::string ShortenedText(std::string_view text, std::size_t limit);

// A line and column counted from 1, each held at the largest value past 32 bits (the
// largest file read has fewer bytes).
SourcePosition PositionAt(std::size_t line, std::size_t column);

// The line and column of the byte at `offset` of `text`, as every report counts them: a
// line ends at each "\n", and a column counts characters (code points), each byte that is
// not part of valid UTF-8 as one.
SourcePosition CodePointPosition(std::string_view text, std::size_t offset);

}  // namespace crs
