// SPDX-License-Identifier: Apache-2.0
// The log's record: one stamp, the parts in one write, one line feed at the end.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "system/log.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

using test::CaptureStandardError;
using test::MaskStamps;

// A line feed is added only where the joined parts don't already end in one: "ends here\n" keeps
// its single feed, while two empty parts still make a record, "@ \n". Feeds inside the text stay
// as they are.
TEST(Log, OneStampedRecordEndingInOneLineFeed) {
  struct Case {
    std::string first;
    std::string second;
    std::string record;
  };
  // clang-format off
  const Case cases[] = {
      {"data: ", "a", "@ data: a\n"},
      {"data: ", "\n---\nkind: A\n---\n", "@ data: \n---\nkind: A\n---\n"},
      {"ends here\n", "", "@ ends here\n"},
      {"", "", "@ \n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string written = CaptureStandardError([&] { Log({c.first, c.second}); });
    EXPECT_EQ(MaskStamps(written), c.record);
  }
}

// Fourteen parts must come out in order with nothing between them, so a dropped, cut or swapped
// part changes the run of digits.
TEST(Log, RecordOfTheMostPartsIsWhole) {
  const std::string written =
      CaptureStandardError([] { Log({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}); });
  EXPECT_EQ(MaskStamps(written), "@ 1234567891011121314\n");
}

TEST(Log, StampIsTheLocalTimeOfWriting) {
  const auto localNow = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(text);
  };
  const std::string before = localNow();
  const std::string written = CaptureStandardError([] { Log({"x"}); });
  const std::string after = localNow();
  // The stamp takes 19 characters: ten for the date, a blank and eight for the time.
  const std::string stamp = written.substr(0, 19);
  // Zero-padded fields running from year to second make string order the order of time. Equality
  // is allowed, since all three readings can fall within one second.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace crs
