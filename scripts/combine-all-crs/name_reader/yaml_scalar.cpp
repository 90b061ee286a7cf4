// SPDX-License-Identifier: Apache-2.0
#include "name_reader/yaml_scalar.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "name_reader/messages.hpp"

namespace crs {

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

ScalarValue ValueOf(ScalarType type) {
  ScalarValue value;
  value.type = type;
  return value;
}

ScalarValue BoolValue(bool truth) {
  ScalarValue value = ValueOf(ScalarType::kBool);
  value.boolean = truth;
  return value;
}

ScalarValue IntValue(std::int64_t integer) {
  ScalarValue value = ValueOf(ScalarType::kInt);
  value.integer = integer;
  return value;
}

ScalarValue UintValue(std::uint64_t integer) {
  ScalarValue value = ValueOf(ScalarType::kUint);
  value.unsignedInteger = integer;
  return value;
}

ScalarValue DoubleValue(double number) {
  ScalarValue value = ValueOf(ScalarType::kDouble);
  value.number = number;
  return value;
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is one of the literals `words`, each compared at its known length.
template <std::size_t... N>
constexpr bool IsOneOf(std::string_view t, const char (&... words)[N]) {
  return ((t == std::string_view(words, N - 1)) || ...);
}

// "y", "yes", "true" and "on", each in lower case, capitalised or in capitals.
constexpr bool IsTrueWord(std::string_view t) {
  switch (t[0]) {
    case 'y': return IsOneOf(t, "y", "yes");
    case 'Y': return IsOneOf(t, "Y", "Yes", "YES");
    case 't': return t == "true";
    case 'T': return IsOneOf(t, "True", "TRUE");
    case 'o': return t == "on";
    case 'O': return IsOneOf(t, "On", "ON");
    default: return false;
  }
}

// "n", "no", "false" and "off", each in lower case, capitalised or in capitals.
constexpr bool IsFalseWord(std::string_view t) {
  switch (t[0]) {
    case 'n': return IsOneOf(t, "n", "no");
    case 'N': return IsOneOf(t, "N", "No", "NO");
    case 'f': return t == "false";
    case 'F': return IsOneOf(t, "False", "FALSE");
    case 'o': return t == "off";
    case 'O': return IsOneOf(t, "Off", "OFF");
    default: return false;
  }
}

// "~", and "null" in lower case, capitalised or in capitals.
constexpr bool IsNullWord(std::string_view t) {
  switch (t[0]) {
    case '~': return t == "~";
    case 'n': return t == "null";
    case 'N': return IsOneOf(t, "Null", "NULL");
    default: return false;
  }
}

// The words of the resolution table that stand for a boolean, a null or the merge key.
std::optional<ScalarValue> MatchWord(std::string_view t) {
  if (IsTrueWord(t)) return BoolValue(true);
  if (IsFalseWord(t)) return BoolValue(false);
  if (IsNullWord(t)) return ValueOf(ScalarType::kNull);
  if (t == "<<") return ValueOf(ScalarType::kMerge);
  return std::nullopt;
}

// The words of the resolution table that stand for a double: ".nan", and ".inf" with
// an optional sign, each spelt three ways.
std::optional<ScalarValue> MatchFloatWord(std::string_view t) {
  if (IsOneOf(t, ".nan", ".NaN", ".NAN")) return DoubleValue(std::numeric_limits<double>::quiet_NaN());
  const bool negative = t[0] == '-';
  if (negative || t[0] == '+') t.remove_prefix(1);
  if (!IsOneOf(t, ".inf", ".Inf", ".INF")) return std::nullopt;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return DoubleValue(negative ? -kInf : kInf);
}

// The value of a digit of any base up to 16 ("a" to "f" in either case); 16 for any
// other byte, which no base takes.
constexpr unsigned DigitValue(char c) {
  if (IsDigit(c)) return static_cast<unsigned>(c - '0');
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return static_cast<unsigned>(lower - 'a' + 10);
  return 16;
}

// The base that the digits from `i` choose, moving `i` past the prefix: "0x", "0o",
// "0b", another leading "0" for octal (a lone "0" is zero), otherwise decimal.
unsigned ReadBase(std::string_view s, std::size_t& i) {
  if (s[i] != '0') return 10;
  const char prefix = s.size() - i >= 3 ? static_cast<char>(s[i + 1] | 0x20) : '\0';
  i += prefix == 'x' || prefix == 'o' || prefix == 'b' ? 2 : 1;
  return prefix == 'x' ? 16 : prefix == 'b' ? 2 : 8;
}

// `digits` in `base`, if every byte is a digit of it and the number stays below 2^64.
std::optional<std::uint64_t> ReadMagnitude(std::string_view digits, unsigned base) {
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    const unsigned digit = DigitValue(c);
    if (digit >= base) return std::nullopt;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  return magnitude;
}

// A whole number from its magnitude and sign: an int64 if it fits, else an unsigned
// number, which may not have a sign.
std::optional<ScalarValue> WholeNumber(std::uint64_t magnitude, bool hasSign, bool negative) {
  constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kInt64Max + 1) return std::nullopt;
    // Negating in unsigned arithmetic reaches the lowest int64 without overflow.
    return IntValue(static_cast<std::int64_t>(0 - magnitude));
  }
  if (magnitude <= kInt64Max) return IntValue(static_cast<std::int64_t>(magnitude));
  if (!hasSign) return UintValue(magnitude);
  return std::nullopt;
}

// A whole number with an optional sign and a base chosen by its prefix.
std::optional<ScalarValue> ParseInteger(std::string_view s) {
  const bool hasSign = s[0] == '+' || s[0] == '-';
  std::size_t i = hasSign ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  const unsigned base = ReadBase(s, i);
  const std::optional<std::uint64_t> magnitude = ReadMagnitude(s.substr(i), base);
  if (!magnitude) return std::nullopt;
  return WholeNumber(*magnitude, hasSign, s[0] == '-');
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, the whole text.
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Reads a text that IsDecimalFloat accepted. Overflow gives nothing; underflow gives
// zero or a subnormal, which is still a number.
std::optional<double> ParseDecimalFloat(std::string_view s) {
  // from_chars takes no "+" and reports underflow to zero like overflow; strtod tells them apart.
  if (s[0] == '+') s.remove_prefix(1);
  double number = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), number).ec == std::errc()) return number;
  const std::string terminated(s);
  number = std::strtod(terminated.c_str(), nullptr);
  if (std::isinf(number)) return std::nullopt;
  return number;
}

// Steps for a text that starts with a digit or a sign: a whole number, then a
// decimal float, each read with the underscores removed; otherwise the text.
ScalarValue ResolveNumberLike(std::string_view text) {
  std::array<char, 64> small;
  std::string large;
  std::string_view clean = text;
  if (text.find('_') != std::string_view::npos) {
    char* out = small.data();
    if (text.size() > small.size()) {
      large.resize(text.size());
      out = large.data();
    }
    std::size_t n = 0;
    for (const char c : text) {
      if (c != '_') out[n++] = c;
    }
    clean = std::string_view(out, n);  // never empty: the first byte is no underscore
  }
  if (auto integer = ParseInteger(clean)) return *integer;
  if (IsDecimalFloat(clean)) {
    if (auto number = ParseDecimalFloat(clean)) return DoubleValue(*number);
  }
  return ValueOf(ScalarType::kText);
}

// The resolution of a plain scalar, leaving out timestamps: a timestamp holds a "-"
// right after its year, so it can never read as a number and ends as text either way.
ScalarValue ResolvePlain(std::string_view text) {
  if (text.empty()) return ValueOf(ScalarType::kNull);
  // clang-format off: the first characters, a table of their own
  switch (text[0]) {
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return ResolveNumberLike(text);
    case '+': case '-':
      if (auto word = MatchFloatWord(text)) return *word;
      return ResolveNumberLike(text);
    case '.':
      if (auto word = MatchFloatWord(text)) return *word;
      if (IsDecimalFloat(text)) {
        if (auto number = ParseDecimalFloat(text)) return DoubleValue(*number);
      }
      return ValueOf(ScalarType::kText);
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T':
    case 'f': case 'F': case 'o': case 'O': case '~': case '<':
      if (auto word = MatchWord(text)) return *word;
      return ValueOf(ScalarType::kText);
    default:
      return ValueOf(ScalarType::kText);
  }
  // clang-format on
}

// Reads one or two digits at `i` into `value`.
bool ReadShortNumber(std::string_view s, std::size_t& i, unsigned& value) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  value = static_cast<unsigned>(s[i++] - '0');
  if (i < s.size() && IsDigit(s[i])) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
  return true;
}

bool ReadFixedNumber(std::string_view s, std::size_t& i, std::size_t width, unsigned& value) {
  if (s.size() - i < width) return false;
  value = 0;
  for (const std::size_t end = i + width; i < end; ++i) {
    if (!IsDigit(s[i])) return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool Expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool IsCalendarDate(unsigned year, unsigned month, unsigned day) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// H:M:S with an optional fraction; hours 0-23, minutes and seconds 0-59.
bool ReadTime(std::string_view s, std::size_t& i) {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  if (!ReadShortNumber(s, i, hour) || hour > 23 || !Expect(s, i, ':')) return false;
  if (!ReadShortNumber(s, i, minute) || minute > 59 || !Expect(s, i, ':')) return false;
  if (!ReadShortNumber(s, i, second) || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return true;
}

// "Z", or "+HH:MM" / "-HH:MM" with the bounds of a time of day.
bool ReadZone(std::string_view s, std::size_t& i) {
  if (Expect(s, i, 'Z')) return true;
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  unsigned hours = 0;
  unsigned minutes = 0;
  return ReadFixedNumber(s, i, 2, hours) && hours <= 23 && Expect(s, i, ':') && ReadFixedNumber(s, i, 2, minutes) &&
         minutes <= 59;
}

// The four timestamp forms: a date; date "T"/"t" time zone; date, one blank, time.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (!ReadFixedNumber(s, i, 4, year) || !Expect(s, i, '-')) return false;
  if (!ReadShortNumber(s, i, month) || !Expect(s, i, '-')) return false;
  if (!ReadShortNumber(s, i, day) || !IsCalendarDate(year, month, day)) return false;
  if (i == s.size()) return true;
  const char separator = s[i++];
  if (separator == 'T' || separator == 't') return ReadTime(s, i) && ReadZone(s, i) && i == s.size();
  if (separator == ' ') return ReadTime(s, i) && i == s.size();
  return false;
}

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Where a Base64 decoding stands between two bytes of the text.
struct Base64State {
  std::uint32_t group = 0;
  int count = 0;          // sextets in `group`
  int padding = 0;        // "=" closing `group`
  bool finished = false;  // the padding completed the last group; nothing may follow
};

// One sextet: it may not follow any "="; a group of four gives three bytes.
bool TakeSextet(Base64State& state, int digit, std::string& out) {
  if (digit < 0 || state.padding != 0 || state.finished) return false;
  state.group = state.group << 6 | static_cast<std::uint32_t>(digit);
  if (++state.count == 4) {
    out.push_back(static_cast<char>(state.group >> 16));
    out.push_back(static_cast<char>(state.group >> 8));
    out.push_back(static_cast<char>(state.group));
    state.count = 0;
    state.group = 0;
  }
  return true;
}

// One "=": only a group of two or three sextets takes padding, and the "=" that
// completes it to four gives the group's one or two bytes.
bool TakePadding(Base64State& state, std::string& out) {
  if (state.finished || state.count < 2) return false;
  if (state.count + ++state.padding == 4) {
    out.push_back(static_cast<char>(state.group >> (state.count == 2 ? 4 : 10)));
    if (state.count == 3) out.push_back(static_cast<char>(state.group >> 2));
    state.finished = true;
  }
  return true;
}

// Standard Base64 with padding. Line breaks are ignored wherever they stand; trailing
// bits that the padding leaves over are ignored too.
[[gnu::noinline]] bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  Base64State state;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r') continue;
    const bool taken = c == '=' ? TakePadding(state, out) : TakeSextet(state, Base64Digit(c), out);
    if (!taken) return false;
  }
  return state.finished || (state.count == 0 && state.padding == 0);
}

std::string_view TagName(ScalarTag tag) {
  switch (tag) {
    case ScalarTag::kBool: return "!!bool";
    case ScalarTag::kInt: return "!!int";
    case ScalarTag::kFloat: return "!!float";
    case ScalarTag::kNull: return "!!null";
    case ScalarTag::kTimestamp: return "!!timestamp";
    case ScalarTag::kMerge: return "!!merge";
    case ScalarTag::kBinary: return "!!binary";
    case ScalarTag::kPlain:
    case ScalarTag::kText: break;
  }
  return "!!str";
}

// Resolves as a plain scalar would be and insists that the result fits `tag`.
[[gnu::noinline]] Result<ScalarValue> ResolveTagged(std::string_view text, ScalarTag tag) {
  ScalarValue value = ResolvePlain(text);
  bool fits = false;
  switch (tag) {
    case ScalarTag::kBool: fits = value.type == ScalarType::kBool; break;
    case ScalarTag::kInt: fits = value.type == ScalarType::kInt || value.type == ScalarType::kUint; break;
    case ScalarTag::kNull: fits = value.type == ScalarType::kNull; break;
    case ScalarTag::kMerge:
      // !!merge names no type to fit: "<<" is the merge key, any other scalar its text.
      if (value.type != ScalarType::kMerge) value = ValueOf(ScalarType::kText);
      fits = true;
      break;
    case ScalarTag::kTimestamp:
      // Neither a word of the table nor a number is a timestamp, so the form alone decides.
      fits = IsTimestamp(text);
      value = ValueOf(ScalarType::kText);
      break;
    case ScalarTag::kFloat:
      if (value.type == ScalarType::kInt) value = DoubleValue(static_cast<double>(value.integer));
      if (value.type == ScalarType::kUint) value = DoubleValue(static_cast<double>(value.unsignedInteger));
      fits = value.type == ScalarType::kDouble;
      break;
    case ScalarTag::kPlain:
    case ScalarTag::kText:
    case ScalarTag::kBinary: fits = true; break;
  }
  if (!fits) return Fail("cannot decode " + QuotedScalar(text) + " as " + std::string(TagName(tag)));
  return value;
}

// Rounds to single precision the way an IEEE conversion does, without relying on the
// conversion of out-of-range values: beyond the largest float by half a unit or more
// is infinity, anything less rounds to the largest float.
float RoundToFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1.ffffffp127;  // largest float + half a unit in the last place
  const double magnitude = std::fabs(value);
  if (magnitude > kMax) {
    const float limit =
        magnitude >= kOverflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return std::signbit(value) ? -limit : limit;
  }
  return static_cast<float>(value);
}

}  // namespace

ScalarTag ClassifyScalarTag(const char* tag, bool plain) {
  if (tag == nullptr) return plain ? ScalarTag::kPlain : ScalarTag::kText;
  std::string_view name(tag);
  if (!name.starts_with(kStandardTagPrefix)) return ScalarTag::kText;
  name.remove_prefix(kStandardTagPrefix.size());
  if (name == "bool") return ScalarTag::kBool;
  if (name == "int") return ScalarTag::kInt;
  if (name == "float") return ScalarTag::kFloat;
  if (name == "null") return ScalarTag::kNull;
  if (name == "timestamp") return ScalarTag::kTimestamp;
  if (name == "binary") return ScalarTag::kBinary;
  if (name == "merge") return ScalarTag::kMerge;
  return ScalarTag::kText;  // !!str, and standard tags that do not apply to a scalar
}

Result<ScalarValue> ResolveScalar(std::string_view text, ScalarTag tag, std::string* decoded) {
  if (tag == ScalarTag::kPlain) return ResolvePlain(text);
  if (tag == ScalarTag::kText) return ValueOf(ScalarType::kText);
  if (tag == ScalarTag::kBinary) {
    assert(decoded != nullptr);
    if (!DecodeBase64(text, *decoded)) return Fail("invalid base64 data in !!binary scalar");
    return ValueOf(ScalarType::kText);
  }
  return ResolveTagged(text, tag);
}

std::string FloatKeyText(double value) {
  if (std::isnan(value)) return ".nan";
  const float number = RoundToFloat(value);
  if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";

  // Scientific form gives the shortest digits that read back, as "d[.ddd]e±XX".
  std::array<char, 32> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::scientific);
  assert(ec == std::errc());
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -4 || exponent > 5) return std::string(scientific);

  std::string_view mantissa = scientific.substr(0, e);
  std::string text;
  if (mantissa[0] == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa[0]);
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the "."
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits;
      text.append(whole - digits.size(), '0');
    } else {
      text.append(digits, 0, whole);
      text += '.';
      text.append(digits, whole);
    }
  }
  return text;
}

}  // namespace crs
