#pragma once
// Reads the resource name of a Kubernetes custom-resource manifest.

#include <string>
#include <string_view>

#include "error.hpp"

namespace crs {

// Reads the file `from`, decodes its first YAML document (or its JSON text), checks that
// it declares a kind and gives "metadata" -> "name". An empty name without an error
// means that the manifest has no usable name.
Result<std::string> GetCRName(const std::string& from);

// GetCRName for the bytes `childData` already read from the file `from`.
Result<std::string> GetCRNameOf(std::string_view childData, std::string_view from);

}  // namespace crs
