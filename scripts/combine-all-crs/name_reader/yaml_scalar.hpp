// SPDX-License-Identifier: Apache-2.0
#pragma once
// YAML 1.1 resolution of one scalar, and the texts that mapping keys convert to.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// How a scalar is to be resolved, from its tag and style.
enum class ScalarTag : std::uint8_t {
  kPlain,      // plain scalar without a tag: the YAML 1.1 rules decide
  kText,       // quoted or block scalar without tag, !!str, "!", local and unknown tags
  kBool,       // !!bool
  kInt,        // !!int
  kFloat,      // !!float
  kNull,       // !!null
  kTimestamp,  // !!timestamp
  kBinary,     // !!binary
  kMerge,      // !!merge: "<<" is the merge key, any other scalar stays text
};

// `tag` is the resolved tag libyaml reports (nullptr when the scalar has none);
// `plain` tells a plain scalar from a quoted or block one.
ScalarTag ClassifyScalarTag(const char* tag, bool plain);

enum class ScalarType : std::uint8_t {
  kNull,
  kBool,
  kInt,   // fits a signed 64-bit whole number
  kUint,  // an unsigned text from 2^63 to 2^64 - 1
  kDouble,
  kText,   // the scalar's own text, or for !!binary the decoded bytes
  kMerge,  // the merge key "<<"
};

struct ScalarValue {
  ScalarType type = ScalarType::kText;
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsignedInteger;
    double number;
  };
  ScalarValue() : integer(0) {}
};

// Resolves `text` under `tag`. For kBinary the decoded bytes are written to `decoded`
// (which must not be null then) and the type is kText; a timestamp is kText as well.
// Only !!bool, !!int, !!float, !!null, !!timestamp and !!binary can fail. The error
// message names the problem without a position, e.g. "cannot decode \"abc\" as !!int";
// the caller adds where it stands.
Result<ScalarValue> ResolveScalar(std::string_view text, ScalarTag tag, std::string* decoded);

// The text that a floating-point mapping key converts to: rounded to single precision,
// the shortest decimal that reads back, plain for decimal exponents -4 to 5 and
// "1e+06" style otherwise; ".nan", ".inf" and "-.inf" for the values without one.
std::string FloatKeyText(double value);

}  // namespace crs
