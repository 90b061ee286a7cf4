// SPDX-License-Identifier: Apache-2.0
#include "report/quoted_path.hpp"

#include <algorithm>
#include <array>

namespace crs {

namespace {

// clang-format off
constexpr std::array<std::string_view, 0x20> kControlEscapes = {
    "\\000", "\\001", "\\002", "\\003", "\\004", "\\005", "\\006", "\\a",
    "\\b",   "\\t",   "\\n",   "\\v",   "\\f",   "\\r",   "\\016", "\\017",
    "\\020", "\\021", "\\022", "\\023", "\\024", "\\025", "\\026", "\\027",
    "\\030", "\\031", "\\032", "\\033", "\\034", "\\035", "\\036", "\\037",
};
// clang-format on

}  // namespace

std::string_view ControlEscape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // The byte's value is the index: 0x1b is entry 27, "\033". Bytes from 0x20 on are past the
  // table's end.
  if (byte < kControlEscapes.size()) return kControlEscapes[byte];
  if (byte == 0x7f) return "\\177";
  return {};
}

std::string_view QuotedByteEscape(char c) {
  // The backslash needs its own escape too, or a name holding a backslash and an "n" would read
  // back as a line feed.
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return ControlEscape(c);
}

bool NeedsQuotes(std::string_view path, QuoteBlanks blanks) {
  // A blank has no escape, so it is asked about apart: "a b" gets quotes only with kYes. An empty
  // path gets none.
  return std::ranges::any_of(
      path, [&](char c) { return !QuotedByteEscape(c).empty() || (c == ' ' && blanks == QuoteBlanks::kYes); });
}

std::string QuotedPath(std::string_view path, QuoteBlanks blanks) {
  std::string quoted;
  ForEachQuotedPiece(path, blanks, AppendingTo(quoted));
  return quoted;
}

}  // namespace crs
