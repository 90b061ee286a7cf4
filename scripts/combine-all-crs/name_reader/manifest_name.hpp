// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the resource name of a Kubernetes custom-resource manifest.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// The resource name of a manifest, and where a report places it: the value of
// "metadata" -> "name" when there is one, whatever its type; else the "metadata" key;
// else the start of the document (its "---" or first node, or the JSON text's "{").
// Lines and columns count from 1, columns in characters.
struct ManifestName {
  std::string text;  // empty: the manifest has no usable name
  SourcePosition position;
};

// Decodes the first YAML document (or the JSON text) of the manifest bytes `childData`,
// read from the file `from`, checks that it declares a kind and gives "metadata" ->
// "name". Every error has its kind; the error of a missing kind holds `from` and the
// start of the document as its place, which its message does not show.
Result<ManifestName> GetCRName(std::string_view childData, std::string_view from);

}  // namespace crs
