// SPDX-License-Identifier: Apache-2.0
#pragma once
// A manifest written as YAML: its first document, read as its compact JSON text would be.

#include <string_view>

#include "common/error.hpp"
#include "name_reader/manifest_fields.hpp"

namespace crs {

// The fields of the first document of `data`, converted the way a JSON round trip
// would see them. `jsonText` is built only when the kind is missing, whose message
// shows it. `path` prefixes every message ("PATH:LINE:COLUMN: problem").
Result<ManifestFields> ReadYamlManifest(std::string_view data, std::string_view path);

}  // namespace crs
