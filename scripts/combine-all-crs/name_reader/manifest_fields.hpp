// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the name reader takes from a decoded manifest, whichever form it is written in.

#include <algorithm>
#include <string>

#include "common/error.hpp"

namespace crs {

struct ManifestFields {
  std::string apiVersion;  // empty when absent or not a text
  std::string kind;        // empty when absent or not a text
  std::string name;        // "metadata" -> "name"; empty when absent or not a text
  std::string jsonText;    // the YAML form's compact JSON text, built only when the kind is missing
  // Where the document starts: its first line that is not a comment or a directive.
  SourcePosition start;
  // Where a report places the name: the value of "metadata" -> "name" when there is one,
  // whatever its type; else the "metadata" key; else `start`.
  SourcePosition namePosition;
};

// An apiVersion of three or more parts cannot name a kind.
inline bool IsKindMissing(const ManifestFields& fields) {
  return fields.kind.empty() || std::ranges::count(fields.apiVersion, '/') >= 2;
}

}  // namespace crs
