// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shortening the text that a message quotes.

#include <cstddef>
#include <string>
#include <string_view>

namespace crs {

// At most `limit` bytes of `text`, never cutting a UTF-8 character, and "..." after a cut:
// how the reader's messages shorten what they quote, and the one-line formats an echo.
std::string ShortenedText(std::string_view text, std::size_t limit);

}  // namespace crs
