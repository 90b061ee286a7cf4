// SPDX-License-Identifier: Apache-2.0
#pragma once
// The report formats that are one JSON document: a GitLab Code Quality report, a SARIF
// 2.1.0 log and the tool's own JSON array, each written whole by the JSON library.

#include <span>
#include <string>
#include <string_view>

#include "common/run_options.hpp"
#include "report/problem.hpp"

namespace crs {

// The document of `problems` in the document format `format`, ending with a line feed.
// Bytes of a path or message that are not UTF-8 become U+FFFD. Throws std::bad_alloc
// when memory runs out, as every text made here does.
std::string ReportDocument(ReportFormat format, std::span<const Problem> problems);

// Hands `piece` the pieces of the document of `format` that says only that memory ran
// out, at "charts" (what StartRelative makes of the charts directory without -C): for
// when even the document made at the start could not be made. Nothing is allocated, and
// every piece lives as long as the program.
template <class Piece>
void ForEachLastResortPiece(ReportFormat format, Piece piece);

// The problem's fingerprint for GitLab: the same for the same problem in the same file
// from run to run and across edits elsewhere in the file, different for different ones
// (64-bit XXH3 of its kind, path and identity, in hex; never of its message, which may
// name other places).
std::string Fingerprint(const Problem& problem);

// The relative `path` as a URI reference: each byte but the unreserved ones and "/"
// percent-encoded.
std::string UriReference(std::string_view path);

namespace detail {
void ForEachLastResortPiece(ReportFormat format, void (*piece)(void* context, std::string_view), void* context);
}  // namespace detail

template <class Piece>
void ForEachLastResortPiece(ReportFormat format, Piece piece) {
  detail::ForEachLastResortPiece(
      format, [](void* context, std::string_view text) { (*static_cast<Piece*>(context))(text); }, &piece);
}

}  // namespace crs
