// SPDX-License-Identifier: Apache-2.0
#pragma once
// The report formats that are one JSON document: a GitLab Code Quality report, a SARIF
// 2.1.0 log and the tool's own JSON array, each written whole by the JSON library.

#include <span>
#include <string>
#include <string_view>

#include "run/problems.hpp"
#include "run/run_options.hpp"

namespace crs {

// The document of `problems` in the document format `format`, ending with a line feed.
// Bytes of a path or message that are not UTF-8 become U+FFFD. Throws std::bad_alloc
// when memory runs out, as every text made here does.
std::string ReportDocument(ReportFormat format, std::span<const Problem> problems);

// The problem's fingerprint for GitLab: the same for the same problem in the same file
// from run to run, different for different ones (64-bit XXH3 of its kind, path and
// message, in hex).
std::string Fingerprint(const Problem& problem);

// The relative `path` as a URI reference: each byte but the unreserved ones and "/"
// percent-encoded.
std::string UriReference(std::string_view path);

}  // namespace crs
