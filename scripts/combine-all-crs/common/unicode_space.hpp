// SPDX-License-Identifier: Apache-2.0
#pragma once
// White space in the Unicode sense (the White_Space property) over UTF-8 text.
// A byte that is not valid UTF-8 is not white space.

#include <cstddef>
#include <string_view>

namespace crs {

// Length in bytes of the white space that starts `text`.
std::size_t LeadingSpaceLength(std::string_view text);

// `text` without the white space at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace crs
