// SPDX-License-Identifier: Apache-2.0
#pragma once
// A manifest written as JSON: the first JSON value of the file.

#include <string_view>

#include "common/error.hpp"
#include "name_reader/manifest_fields.hpp"

namespace crs {

// The fields of the first JSON value of `data`, which starts with "{" after white
// space; what follows that value is not looked at. `jsonText` is left empty: the kind
// message shows the file itself. `path` prefixes every message.
Result<ManifestFields> ReadJsonManifest(std::string_view data, std::string_view path);

}  // namespace crs
