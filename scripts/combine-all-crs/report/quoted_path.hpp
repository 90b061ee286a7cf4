// SPDX-License-Identifier: Apache-2.0
#pragma once
// Paths in lines meant for a program (the check's list of stale files, gnu lines, diff
// headers), quoted as git quotes them, so that no name can end a line early, pose as a
// line of its own or be cut short by the program that reads it; and the one walk of
// byte escapes that every format's lines go through.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crs {

// Hands `sink` the text whose parts, joined, are `parts`, each byte that `escape` gives a
// replacement for replaced by it: the runs of bytes that stay and the replacements, in
// order, none empty. `escape` is called once on each byte, in order, so that it may
// depend on the bytes before. Allocates nothing itself, so that a line can still be
// written when memory ran out.
template <class Escape, class Sink>
void ForEachEscapedPiece(std::span<const std::string_view> parts, Escape escape, Sink sink) {
  for (const std::string_view part : parts) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const std::string_view replacement = escape(part[i]);
      if (replacement.empty()) continue;
      if (i > plain) sink(part.substr(plain, i - plain));
      sink(replacement);
      plain = i + 1;
    }
    if (part.size() > plain) sink(part.substr(plain));
  }
}

// The same for a text of one part.
template <class Escape, class Sink>
void ForEachEscapedPiece(std::string_view text, Escape escape, Sink sink) {
  ForEachEscapedPiece(std::span<const std::string_view>(&text, 1), escape, sink);
}

// The sink that appends each piece to `text`.
inline auto AppendingTo(std::string& text) {
  return [&text](std::string_view piece) { text += piece; };
}

// Whether a blank calls for quotes too: patch and git apply end a diff header's name at
// one, while a gnu line or a list of paths one a line keeps it.
enum class QuoteBlanks : std::uint8_t { kNo, kYes };

// The C escape of a control byte (below 0x20, or 0x7f) as git writes it: "\t", "\n",
// "\r", "\a", "\b", "\f", "\v", else three octal digits ("\033"); empty for any other byte.
std::string_view ControlEscape(char c);

// The escape of a byte inside a quoted path: a control byte's, "\"" or "\\"; empty for
// any other byte, which stays as it is (a byte from 0x80 on too, as UTF-8 names stay
// readable: patch and git apply read it back as it is).
std::string_view QuotedByteEscape(char c);

// Whether `path` is written quoted: it holds a byte that QuotedByteEscape escapes, or
// with QuoteBlanks::kYes a blank.
bool NeedsQuotes(std::string_view path, QuoteBlanks blanks);

// Hands `piece` the pieces that make the path whose parts, joined, are `path`, as a line
// meant for a program writes it, in order: the path as it is, or, where NeedsQuotes says
// so of any part, the whole path in double quotes with each byte that QuotedByteEscape
// names escaped. Allocates nothing itself.
template <class Piece>
void ForEachQuotedPiece(std::span<const std::string_view> path, QuoteBlanks blanks, Piece piece) {
  // Unquoted, no byte of the path has an escape: the walk hands its parts as they are.
  const bool quoted = std::ranges::any_of(path, [&](std::string_view part) { return NeedsQuotes(part, blanks); });
  if (quoted) piece(std::string_view("\""));
  ForEachEscapedPiece(path, QuotedByteEscape, piece);
  if (quoted) piece(std::string_view("\""));
}

// The same for a path of one part.
template <class Piece>
void ForEachQuotedPiece(std::string_view path, QuoteBlanks blanks, Piece piece) {
  ForEachQuotedPiece(std::span<const std::string_view>(&path, 1), blanks, piece);
}

// `path` as ForEachQuotedPiece writes it.
std::string QuotedPath(std::string_view path, QuoteBlanks blanks = QuoteBlanks::kNo);

}  // namespace crs
