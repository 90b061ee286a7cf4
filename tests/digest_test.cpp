// SPDX-License-Identifier: Apache-2.0
// The digest of what the run wrote, by which it knows the print of a combined file.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "run/digest.hpp"

namespace crs::test {
namespace {

// The digest of what the run wrote is the same whatever pieces the bytes come in, as the
// run writes a manifest at a time, also past the hash's own buffer.
TEST(Digest, IsTheWholeStreamsWhateverItsPieces) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  }
  bytes += "tail-of-37-bytes-beyond-the-stripes!";
  for (const std::string_view whole : {std::string_view(), std::string_view("abc"), std::string_view(bytes)}) {
    SCOPED_TRACE(whole.size());
    EXPECT_EQ(DigestOf(whole).length, whole.size());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{33}, std::size_t{300}}) {
      Digest digest;
      for (std::size_t at = 0; at < whole.size(); at += piece) Update(digest, whole.substr(at, piece));
      EXPECT_EQ(Finish(digest), DigestOf(whole)) << piece;
    }
  }
  EXPECT_NE(DigestOf("a\n---\n"), DigestOf("a\n---#"));
}

}  // namespace
}  // namespace crs::test
