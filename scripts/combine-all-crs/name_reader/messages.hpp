// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pieces of the name reader's messages that both manifest forms share, so that
// a message reads the same whichever reader found the problem.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// The deepest level a mapping or sequence may stand at; the top-level value is level 0.
inline constexpr std::uint32_t kMaxDepth = 10000;

// "exceeded max depth of 10000", a message that names no place: the error holds the file
// `path` and the place of the collection too deep, for a report, counted from 1.
Error DepthExceeded(std::string_view path, std::size_t line, std::size_t column);

// The error `message` of kind `kind` at `line` and `column` of the file `path`, counted
// from 1: "PATH:LINE:COLUMN: MESSAGE", held as PositionAt holds it.
Error PositionedError(std::string_view path, std::size_t line, std::size_t column, std::string_view message,
                      ErrorKind kind);

// `error`, whose words go on to quote the manifest's `text` in single quotes and then
// `after`: "WHAT 'TEXT'AFTER", the text kept apart for a report to shorten.
Error Quoting(Error error, std::string text, std::string after = {});

// ShortenedText of 40 bytes, for a scalar that a message shows.
std::string ShortenedScalar(std::string_view text);

// ShortenedScalar in double quotes, with quotes, backslashes and control characters
// escaped, so that the message stays on one line.
std::string QuotedScalar(std::string_view text);

// The types that decode errors name.
enum class ValueType : std::uint8_t { kNull, kBoolean, kNumber, kString, kMapping, kSequence };

// "a mapping", "a sequence", "a string", "a number", "a boolean"; "a value" for null.
std::string_view TypeNoun(ValueType type);

}  // namespace crs
