// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "name_reader/yaml_scalar.hpp"

namespace crs {
namespace {

// A resolution as one short line, so that one table holds every outcome.
std::string Describe(const Result<ScalarValue>& result) {
  // Checked first, since the result holds no value to switch on after an error. The prefix keeps a
  // message from being mistaken for a value.
  if (!result) return "error: " + MessageOf(result.error());
  switch (result->type) {
    case ScalarType::kNull: return "null";
    case ScalarType::kBool: return result->boolean ? "true" : "false";
    case ScalarType::kInt: return "int " + std::to_string(result->integer);
    case ScalarType::kUint: return "uint " + std::to_string(result->unsignedInteger);
    // The text itself is not part of the result line, so a table row with "text" says only that
    // the scalar was not converted.
    case ScalarType::kText: return "text";
    case ScalarType::kMerge: return "merge";
    // to_chars writes the shortest digits that read back as the same double, independent of the
    // locale, and needs at most 24 characters here. It prefers plain notation when that is no
    // longer: 2^64 appears in full as 18446744073709551616, but 10^20 as 1e+20. It adds no
    // terminating zero, hence the string built from a range.
    case ScalarType::kDouble: {
      char buffer[32];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, result->number).ptr;
      return "double " + std::string(buffer, end);
    }
  }
  // Reached only if the type holds none of the listed enumerators. Without a default label in the
  // switch, compilers can warn when a new type is added and not described here.
  return "?";
}

// Both members are views, so a row built from a std::string depends on that string staying alive
// during the check.
struct Case {
  std::string_view text;
  std::string_view expected;  // Describe's form
};

// Resolves each text under one tag and compares the short form. Rows don't stop one another, and
// the quotes in the failure output make blanks and empty texts visible.
void ExpectAll(ScalarTag tag, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string decoded;
    EXPECT_EQ(Describe(ResolveScalar(c.text, tag, &decoded)), c.expected) << '"' << c.text << '"';
  }
}

// An explicit tag decides by itself, and whether the scalar is plain matters only when there is no
// tag. The names are compared whole: `integer` and an empty name behind the standard prefix are
// unknown. Unknown and local tags mean text instead of an error.
TEST(ClassifyScalarTag, MapsTagsAndStyle) {
  struct TagCase {
    const char* tag;
    bool plain;
    ScalarTag expected;
  };
  // clang-format off
  const std::vector<TagCase> cases = {
      {nullptr, true, ScalarTag::kPlain},
      {nullptr, false, ScalarTag::kText},
      {"tag:yaml.org,2002:str", true, ScalarTag::kText},
      {"tag:yaml.org,2002:bool", true, ScalarTag::kBool},
      {"tag:yaml.org,2002:int", false, ScalarTag::kInt},  // quoted: the tag still rules
      {"tag:yaml.org,2002:float", true, ScalarTag::kFloat},
      {"tag:yaml.org,2002:null", true, ScalarTag::kNull},
      {"tag:yaml.org,2002:timestamp", true, ScalarTag::kTimestamp},
      {"tag:yaml.org,2002:binary", false, ScalarTag::kBinary},
      {"tag:yaml.org,2002:merge", true, ScalarTag::kMerge},
      {"!", true, ScalarTag::kText},
      {"!int", true, ScalarTag::kText},
      {"tag:yaml.org,2002:map", true, ScalarTag::kText},
      {"tag:yaml.org,2002:integer", true, ScalarTag::kText},
      {"tag:yaml.org,2002:", true, ScalarTag::kText},
      {"tag:example.com,2002:int", true, ScalarTag::kText},
  };
  // clang-format on
  for (const TagCase& c : cases) {
    // A null tag stands for "no tag" and must not be streamed as a character pointer, so a word is
    // printed in its place.
    EXPECT_EQ(ClassifyScalarTag(c.tag, c.plain), c.expected) << (c.tag ? c.tag : "(none)") << ' ' << c.plain;
  }
}

// The words are compared whole, with nothing trimmed and just the listed spellings accepted: `Yes`
// is true, but `yES` and `yes ` with a blank are text. The single letters y and n count as truth
// values too. Infinity may carry a sign, while NaN may not, so `+.nan` is text.
TEST(ResolveScalar, TableWordsExactly) {
  // clang-format off
  ExpectAll(ScalarTag::kPlain, {
      {"y", "true"}, {"Y", "true"}, {"yes", "true"}, {"Yes", "true"}, {"YES", "true"},
      {"true", "true"}, {"True", "true"}, {"TRUE", "true"}, {"on", "true"}, {"On", "true"}, {"ON", "true"},
      {"n", "false"}, {"N", "false"}, {"no", "false"}, {"No", "false"}, {"NO", "false"},
      {"false", "false"}, {"False", "false"}, {"FALSE", "false"},
      {"off", "false"}, {"Off", "false"}, {"OFF", "false"},
      {"", "null"}, {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"},
      {".nan", "double nan"}, {".NaN", "double nan"}, {".NAN", "double nan"},
      {".inf", "double inf"}, {".Inf", "double inf"}, {".INF", "double inf"},
      {"+.inf", "double inf"}, {"+.Inf", "double inf"}, {"+.INF", "double inf"},
      {"-.inf", "double -inf"}, {"-.Inf", "double -inf"}, {"-.INF", "double -inf"},
      {"<<", "merge"},
      // Other spellings and near misses are text.
      {"yES", "text"}, {"tRUE", "text"}, {"oN", "text"}, {"nULL", "text"},
      {"yes ", "text"}, {" yes", "text"}, {"yess", "text"}, {"~~", "text"}, {"<", "text"}, {"<<<", "text"},
      {".Nan", "text"}, {".iNF", "text"}, {"+.nan", "text"}, {"-.NaN", "text"}, {"inf", "text"}, {"nan", "text"},
      {"name", "text"}, {"Deployment", "text"}, {"_1", "text"}, {"=", "text"},
  });
  // clang-format on
}

// Integers are tried as signed 64-bit first, then as unsigned if they have no sign, and a decimal
// that fits neither becomes a double. So 9223372036854775808 is unsigned, but with a plus sign it
// is a double. Hex beyond 64 bits has no such way out and stays text. A leading zero means octal:
// 017 is 8 + 7 = 15. Underscores are dropped, even directly after a prefix or sign.
TEST(ResolveScalar, Integers) {
  // clang-format off
  ExpectAll(ScalarTag::kPlain, {
      {"0", "int 0"}, {"-0", "int 0"}, {"+1", "int 1"}, {"123", "int 123"}, {"-123", "int -123"},
      {"0x1F", "int 31"}, {"0X1f", "int 31"}, {"-0x10", "int -16"}, {"+0x10", "int 16"},
      {"0o17", "int 15"}, {"0O17", "int 15"}, {"-0o17", "int -15"}, {"017", "int 15"}, {"00", "int 0"},
      {"0b101", "int 5"}, {"0B101", "int 5"}, {"-0b101", "int -5"},
      {"1_000", "int 1000"}, {"1__0_", "int 10"}, {"0x_1F", "int 31"}, {"-_1", "int -1"}, {"0_17", "int 15"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"-0x8000000000000000", "int -9223372036854775808"},
      {"9223372036854775808", "uint 9223372036854775808"},
      {"18446744073709551615", "uint 18446744073709551615"},
      {"0xFFFFFFFFFFFFFFFF", "uint 18446744073709551615"},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", "uint 18446744073709551615"},
      // Out of range, or a sign where only an unsigned number fits: read on as a double.
      {"18446744073709551616", "double 18446744073709551616"},
      {"-9223372036854775809", "double -9223372036854775808"},
      {"+9223372036854775808", "double 9223372036854775808"},
      {"99999999999999999999", "double 1e+20"},
      // Not an integer of its base and not a decimal float: text.
      {"0x", "text"}, {"0b", "text"}, {"0o", "text"}, {"0xG", "text"}, {"0b102", "text"}, {"0o8", "text"},
      {"0x10000000000000000", "text"}, {"-0x8000000000000001", "text"}, {"+", "text"}, {"-", "text"},
      {"+-1", "text"}, {"1,000", "text"}, {"1 000", "text"}, {"1 ", "text"}, {"190:20:30", "text"},
      {"1a", "text"}, {"12abc", "text"},
  });
  // clang-format on
}

// The two ends of the range differ: a number too small becomes a zero that keeps its sign, while
// one too large stays text. `08` is no octal number and is therefore read as the decimal 8. A text
// that begins with a dot keeps its underscores, which makes `.5_0` text although `1_000.5` is a
// number.
TEST(ResolveScalar, Floats) {
  // Both strings exceed 100 characters, so a fixed-size buffer for the digits would show. The
  // first has 100 zeros before its 1, which is 1e-101; the second loses its underscores and reads
  // as 10.5.
  const std::string longZeros = "0." + std::string(100, '0') + "1";
  const std::string longUnderscored = "1" + std::string(100, '_') + "0.5";
  // clang-format off
  ExpectAll(ScalarTag::kPlain, {
      {"1e3", "double 1000"}, {"1E3", "double 1000"}, {"1.0e3", "double 1000"}, {"1e+3", "double 1000"},
      {"1.5", "double 1.5"}, {"-1.5", "double -1.5"}, {"+1.5", "double 1.5"}, {"1.", "double 1"},
      {"1.e3", "double 1000"}, {"08", "double 8"}, {"09.5", "double 9.5"}, {"0_8", "double 8"},
      {"1_000.5", "double 1000.5"}, {"-0.0", "double -0"},
      {".5", "double 0.5"}, {".5e3", "double 500"}, {".5E-1", "double 0.05"},
      {"-.5", "double -0.5"}, {"+.5e1", "double 5"},
      {"1.7976931348623157e308", "double 1.7976931348623157e+308"},
      // Too small for a double is still a number.
      {"1e-400", "double 0"}, {"-1e-400", "double -0"}, {"+1e-400", "double 0"}, {"4.9e-324", "double 5e-324"},
      {"1e-99999999999999999999", "double 0"}, {"0e99999999999999999999", "double 0"},
      {longZeros, "double 1e-101"}, {longUnderscored, "double 10.5"},
      // Beyond a double, or not the decimal form: text.
      {"1e400", "text"}, {"-1e400", "text"}, {"1e99999999999999999999", "text"}, {".5e400", "text"}, {"1.8e308", "text"},
      {"0x1p3", "text"}, {"1.2.3", "text"}, {"1e", "text"}, {"1e+", "text"}, {"1e3.5", "text"},
      {"1e_3", "double 1000"},  // underscores go everywhere before the number is read
      {".", "text"}, {".e3", "text"}, {"..5", "text"}, {".5_0", "text"}, {".5.", "text"}, {"+.", "text"},
      {"-.e1", "text"}, {"1d3", "text"}, {"1.5f", "text"},
  });
  // clang-format on
}

// Without a tag no calendar check takes place, so the impossible date 2001-02-30 gives text just
// like a valid one. The check belongs to the !!timestamp tag.
TEST(ResolveScalar, TimestampsStayText) {
  // clang-format off
  ExpectAll(ScalarTag::kPlain, {
      {"2001-12-14", "text"}, {"2001-12-14t21:59:43.10-05:00", "text"}, {"2001-12-14 21:59:43.10", "text"},
      {"2001-02-30", "text"}, {"2001-12-14T21:59:43Z", "text"},
  });
  // clang-format on
}

// The forms are a date alone, a date and time joined by `t` or by `T`, both with a required zone,
// and a date and time joined by one blank, with no zone allowed. Month, day and the time parts
// take one or two digits, but the year needs four and each zone part two. Days are checked against
// the calendar: 2000-02-29 exists, 1900-02-29 does not.
TEST(ResolveScalar, TimestampTagTakesOnlyTheFourForms) {
  const std::string fits = "text";
  // Quotes the value unshortened, which holds because none of the bad values reaches the length at
  // which the resolver cuts.
  const auto misfit = [](std::string_view value) {
    return "error: cannot decode \"" + std::string(value) + "\" as !!timestamp";
  };
  // clang-format off
  const std::vector<std::string> good = {
      "2001-12-14", "2001-1-2", "0000-01-01", "9999-12-31", "2000-02-29", "2004-2-29",
      "2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43Z", "2001-12-14T2:3:4Z", "2001-12-14T23:59:59+23:59",
      "2001-12-14T21:59:43.123456789012+00:00", "2001-12-14 21:59:43.10", "2001-12-14 0:0:0",
  };
  // clang-format on
  // clang-format off
  const std::vector<std::string> bad = {
      "2001-02-30", "1900-02-29", "2001-04-31", "2001-13-01", "2001-00-10", "2001-12-00", "2001-12-32",
      "01-12-14", "20011-12-14", "2001-123-14", "2001-12-145", "2001/12/14", "2001-12-14 ",
      "2001-12-14T21:59:43", "2001-12-14t21:59:43.10", "2001-12-14 21:59:43Z", "2001-12-14  21:59:43",
      "2001-12-14T24:00:00Z", "2001-12-14T23:60:00Z", "2001-12-14T23:59:60Z",
      "2001-12-14T021:59:43Z", "2001-12-14T21:59Z", "2001-12-14T21:59:43.Z", "2001-12-14T21:59:43z",
      "2001-12-14T21:59:43+5:00", "2001-12-14T21:59:43+05", "2001-12-14T21:59:43+0500",
      "2001-12-14T21:59:43+24:00", "2001-12-14T21:59:43+05:60", "2001-12-14T21:59:43+05:00x",
      "2001-12-14 21:59:43.", "2001-12-14x", "yes", "", "2001", "abc",
  };
  // clang-format on
  for (const std::string& value : good) {
    // A null output string is passed on purpose: a timestamp stays its own text and has no decoded
    // bytes to store.
    EXPECT_EQ(Describe(ResolveScalar(value, ScalarTag::kTimestamp, nullptr)), fits) << value;
  }
  for (const std::string& value : bad) {
    EXPECT_EQ(Describe(ResolveScalar(value, ScalarTag::kTimestamp, nullptr)), misfit(value)) << value;
  }
}

// An explicit tag turns a mismatch into an error where a plain scalar would fall back to another
// type. `08` and 99999999999999999999 are doubles when plain, yet errors under !!int. The other
// direction is allowed: under !!float an integer is converted, and 18446744073709551615 rounds up
// to 2^64, the nearest double.
TEST(ResolveScalar, ExplicitTagsMustFit) {
  struct TagCase {
    ScalarTag tag;
    std::string_view text;
    std::string_view expected;
  };
  // clang-format off
  const std::vector<TagCase> cases = {
      {ScalarTag::kBool, "yes", "true"},
      {ScalarTag::kBool, "OFF", "false"},
      {ScalarTag::kBool, "1", "error: cannot decode \"1\" as !!bool"},
      {ScalarTag::kBool, "", "error: cannot decode \"\" as !!bool"},
      {ScalarTag::kInt, "0x1F", "int 31"},
      {ScalarTag::kInt, "1_000", "int 1000"},
      {ScalarTag::kInt, "18446744073709551615", "uint 18446744073709551615"},
      {ScalarTag::kInt, "abc", "error: cannot decode \"abc\" as !!int"},
      {ScalarTag::kInt, "1.5", "error: cannot decode \"1.5\" as !!int"},
      {ScalarTag::kInt, "08", "error: cannot decode \"08\" as !!int"},
      {ScalarTag::kInt, "99999999999999999999", "error: cannot decode \"99999999999999999999\" as !!int"},
      {ScalarTag::kInt, "~", "error: cannot decode \"~\" as !!int"},
      {ScalarTag::kInt, "2001-12-14", "error: cannot decode \"2001-12-14\" as !!int"},
      {ScalarTag::kFloat, "1.5", "double 1.5"},
      {ScalarTag::kFloat, "1", "double 1"},  // a whole number fits and becomes a double
      {ScalarTag::kFloat, "-0x10", "double -16"},
      {ScalarTag::kFloat, "18446744073709551615", "double 18446744073709551616"},
      {ScalarTag::kFloat, ".nan", "double nan"},
      {ScalarTag::kFloat, "-.inf", "double -inf"},
      {ScalarTag::kFloat, "1e400", "error: cannot decode \"1e400\" as !!float"},
      {ScalarTag::kFloat, "yes", "error: cannot decode \"yes\" as !!float"},
      {ScalarTag::kNull, "", "null"},
      {ScalarTag::kNull, "~", "null"},
      {ScalarTag::kNull, "NULL", "null"},
      {ScalarTag::kNull, "0", "error: cannot decode \"0\" as !!null"},
      {ScalarTag::kNull, "none", "error: cannot decode \"none\" as !!null"},
      {ScalarTag::kMerge, "<<", "merge"},
      // !!merge names no type to fit: any scalar but the merge word stays its text.
      {ScalarTag::kMerge, "x", "text"},
      {ScalarTag::kMerge, "1", "text"},
      {ScalarTag::kMerge, "yes", "text"},
      {ScalarTag::kMerge, "~", "text"},
      {ScalarTag::kMerge, "", "text"},
      {ScalarTag::kMerge, "<<<", "text"},
      {ScalarTag::kTimestamp, "2001-12-14", "text"},
      {ScalarTag::kTimestamp, "123", "error: cannot decode \"123\" as !!timestamp"},
      {ScalarTag::kTimestamp, "2001-12-14\t21:59:43", "error: cannot decode \"2001-12-14\\t21:59:43\" as !!timestamp"},
      // Untagged quoted and block scalars, !!str and unknown tags are text whatever they hold.
      {ScalarTag::kText, "123", "text"},
      {ScalarTag::kText, "yes", "text"},
      {ScalarTag::kText, "", "text"},
      {ScalarTag::kText, ".nan", "text"},
  };
  // clang-format on
  for (const TagCase& c : cases) {
    EXPECT_EQ(Describe(ResolveScalar(c.text, c.tag, nullptr)), c.expected)
        << '"' << c.text << "\" tag " << static_cast<int>(c.tag);
  }
}

// The quoted text is limited to 40 bytes before escaping, and a cut is marked by three dots. The
// !!int tag is used because none of these texts is an integer, so each one gives the message.
TEST(ResolveScalar, MisfitMessageIsShortAndOneLine) {
  const auto message = [](std::string_view text) { return Describe(ResolveScalar(text, ScalarTag::kInt, nullptr)); };
  const std::string forty(40, 'a');
  EXPECT_EQ(message(forty), "error: cannot decode \"" + forty + "\" as !!int");
  // One byte over the limit: 41 bytes in, the first 40 kept.
  EXPECT_EQ(message(forty + "b"), "error: cannot decode \"" + forty + "...\" as !!int");
  // The cut backs off to the start of a character rather than split it ("é" is C3 A9).
  EXPECT_EQ(message(std::string(39, 'a') + "\xC3\xA9"),
            "error: cannot decode \"" + std::string(39, 'a') + "...\" as !!int");
  // Exactly at the limit: 38 letters and the two bytes of é make 40, so nothing is cut and the
  // character is kept whole.
  EXPECT_EQ(message(std::string(38, 'a') + "\xC3\xA9"),
            "error: cannot decode \"" + std::string(38, 'a') + "\xC3\xA9\" as !!int");
  // Quotes and backslashes are escaped, newline and tab get their short forms, and other control
  // bytes become two lower-case hex digits. The message therefore stays on one line whatever the
  // scalar holds.
  EXPECT_EQ(message("say \"hi\"\\\n\t\x01\x7F"), R"(error: cannot decode "say \"hi\"\\\n\t\x01\x7f" as !!int)");
}

// Four characters carry three bytes, and padding has to complete the last group: `QQ==` is valid,
// `QQ` is not. In `QR==` the characters stand for 010000 and 010001; the first eight bits are 41
// hex, an 'A', and the remaining four are dropped. Line breaks are skipped, but blanks and tabs
// are errors, as is anything after the padding.
TEST(ResolveScalar, BinaryDecodesBase64) {
  // The row with bytes 00 01 FF gives its length explicitly, because a view made from the bare
  // literal would end at the zero byte.
  struct BinaryCase {
    std::string_view text;
    std::string_view bytes;  // empty with `valid` false for an error
    bool valid = true;
  };
  // clang-format off
  const std::vector<BinaryCase> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"AAH/", std::string_view("\x00\x01\xFF", 3)},
      {"QUJD\nRA==\r\n", "ABCD"},
      {"\nQ\r\nQ=\n=\n", "A"},  // line breaks count nowhere, even inside the padding
      {"QR==", "A"},            // bits left over by the padding are ignored
      {"+/+/", "\xFB\xFF\xBF"},
      {"QQ", "", false},
      {"QUJ", "", false},
      {"QQ=", "", false},
      {"Q===", "", false},
      {"====", "", false},
      {"=", "", false},
      {"QQ=A", "", false},
      {"QQ==QQ==", "", false},
      {"QQ===", "", false},
      {"QUJD RA==", "", false},
      {"QUJD\tRA==", "", false},
      {"-_-_", "", false},
      {"QUJD\x80", "", false},
  };
  // clang-format on
  for (const BinaryCase& c : cases) {
    // Starts with old content so that the rows prove replacement. The empty scalar must leave an
    // empty string, and appending would show up as "stale" in front.
    std::string decoded = "stale";
    const auto result = ResolveScalar(c.text, ScalarTag::kBinary, &decoded);
    if (c.valid) {
      ASSERT_TRUE(result) << '"' << c.text << "\": " << MessageOf(result.error());
      // Decoded data counts as text even if its bytes are not valid UTF-8; the bytes themselves
      // are delivered through the output string.
      EXPECT_EQ(result->type, ScalarType::kText);
      EXPECT_EQ(decoded, c.bytes) << '"' << c.text << '"';
    } else {
      // Has to stop the test, as the next line reads the error, which a successful result does not
      // have.
      ASSERT_FALSE(result) << '"' << c.text << '"';
      EXPECT_EQ(MessageOf(result.error()), "invalid base64 data in !!binary scalar");
    }
  }
}

// The value is rounded to single precision first and then written with the fewest digits that
// identify that float. 16777217 is 2^24 + 1, which a float can't hold, so it comes out as
// 1.6777216e+07. Exponents appear from 1e6 upward and below 0.0001. Values that round past the
// largest float become infinity, tiny ones become a zero with their sign, and NaN loses its sign.
TEST(FloatKeyText, SinglePrecisionShortest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct FloatCase {
    double value;
    std::string_view expected;
  };
  // clang-format off
  const std::vector<FloatCase> cases = {
      {0.0, "0"}, {-0.0, "-0"}, {1.5, "1.5"}, {-2.0, "-2"}, {100.0, "100"}, {12.5, "12.5"},
      {0.1, "0.1"},  // the float nearest 0.1, written shortest
      {3.14159265358979, "3.1415927"},
      {0.0001, "0.0001"}, {0.000123, "0.000123"}, {0.00001, "1e-05"}, {1.5e-5, "1.5e-05"},
      {123456.0, "123456"}, {999999.0, "999999"}, {100000.0, "100000"}, {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"}, {16777217.0, "1.6777216e+07"}, {-1e10, "-1e+10"},
      {3.4028234663852886e38, "3.4028235e+38"},
      {3.40282356e38, "3.4028235e+38"},  // above the largest float but rounds down to it
      {3.4028236e38, ".inf"}, {1e39, ".inf"}, {-1e39, "-.inf"}, {1e300, ".inf"},
      {1.401298464324817e-45, "1e-45"}, {1e-50, "0"}, {-1e-50, "-0"},
      {kInf, ".inf"}, {-kInf, "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"}, {-std::numeric_limits<double>::quiet_NaN(), ".nan"},
  };
  // clang-format on
  for (const FloatCase& c : cases) {
    EXPECT_EQ(FloatKeyText(c.value), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace crs
