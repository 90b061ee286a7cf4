#pragma once
// What the name reader takes from a decoded manifest, and the two roads that give it.

#include <algorithm>
#include <string>
#include <string_view>

#include "error.hpp"

namespace crs {

struct ManifestFields {
  std::string apiVersion;  // empty when absent or not a text
  std::string kind;        // empty when absent or not a text
  std::string name;        // "metadata" -> "name"; empty when absent or not a text
  std::string jsonText;    // the document as compact JSON with sorted keys, on request
};

// An apiVersion of three or more parts cannot name a kind.
inline bool IsKindMissing(const ManifestFields& fields) {
  return fields.kind.empty() || std::ranges::count(fields.apiVersion, '/') >= 2;
}

// The YAML road: the first document of `data`, converted the way a JSON round trip
// would see it. `path` prefixes every message ("PATH:LINE:COLUMN: problem"). The JSON
// text is built when `withJsonText` is set, and whenever the kind is missing, whose
// message shows it: the document is parsed once either way.
Result<ManifestFields> ReadYamlManifest(std::string_view data, std::string_view path,
                                        bool withJsonText);

// The JSON road: the first JSON value of `data`; what follows it is not looked at.
// `jsonText` is left empty (the caller has the text itself).
Result<ManifestFields> ReadJsonManifest(std::string_view data, std::string_view path);

}  // namespace crs
