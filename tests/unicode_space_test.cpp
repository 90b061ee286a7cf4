// SPDX-License-Identifier: Apache-2.0
// The white space that the run trims off a listing's entries and a combined file's
// print: Unicode's, read as UTF-8, which invalid UTF-8 ends.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "common/unicode_space.hpp"

namespace crs {
namespace {

TEST(UnicodeSpace, LeadingAndTrimmed) {
  struct Case {
    std::string text;
    std::size_t leading;
    std::string trimmed;
  };
  // clang-format off
  const Case cases[] = {
      {"", 0, ""},
      {" \t\n\v\f\r", 6, ""},
      {"  a \n b\t ", 2, "a \n b"},
      {"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", 4, "x"},  // U+0085, U+00A0
      // U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 on both sides
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", 12,
       "x"},
      // Not white space: U+200B, U+180E, U+FEFF.
      {"\xE2\x80\x8Bx\xE1\xA0\x8E", 0, "\xE2\x80\x8Bx\xE1\xA0\x8E"},
      {"\xEF\xBB\xBFx", 0, "\xEF\xBB\xBFx"},
      // Invalid UTF-8 ends a run: overlong blanks, a surrogate, a cut sequence, stray bytes.
      {" \xC0\xA0 x \xE0\x80\xA0 ", 1, "\xC0\xA0 x \xE0\x80\xA0"},
      {"\xED\xA0\x80 x", 0, "\xED\xA0\x80 x"},
      {" \xE3\x80x \xE3\x80", 1, "\xE3\x80x \xE3\x80"},
      {"\x85 x \xA0", 0, "\x85 x \xA0"},
      // Backwards, a broken lead byte before a space stops the trim there, not earlier.
      {"x\xE2\xE3\x80\x80", 0, "x\xE2"},
      {"x\xC2\xC2\x85", 0, "x\xC2"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingSpaceLength(c.text), c.leading) << testing::PrintToString(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace crs
