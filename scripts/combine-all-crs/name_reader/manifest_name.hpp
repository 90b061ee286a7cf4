// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the resource name of a Kubernetes custom-resource manifest.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// Decodes the first YAML document (or the JSON text) of the manifest bytes `childData`,
// read from the file `from`, checks that it declares a kind and gives "metadata" ->
// "name". An empty name without an error means that the manifest has no usable name.
Result<std::string> GetCRName(std::string_view childData, std::string_view from);

}  // namespace crs
