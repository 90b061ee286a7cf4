// SPDX-License-Identifier: Apache-2.0
#include "name_reader/manifest_name.hpp"

#include <cerrno>
#include <new>
#include <string_view>
#include <utility>

#include "common/unicode_space.hpp"
#include "name_reader/json_manifest.hpp"
#include "name_reader/manifest_fields.hpp"
#include "name_reader/yaml_manifest.hpp"

namespace crs {
namespace {

// The message quotes the manifest's JSON text after this.
constexpr std::string_view kKindMissing = "Object 'Kind' is missing in";

// The converted text may be as large as the manifest: it is moved into the error, not copied.
// The message names no file; a report places it at the start of the document.
Error KindMissing(std::string jsonText, std::string_view from, SourcePosition start) {
  Error error{.what = std::string(kKindMissing), .kind = ErrorKind::kMissingKind};
  ErrorDetail& detail = error.details.Set();
  detail.file = from;
  detail.position = start;
  detail.placeInMessage = false;
  detail.quoted = Quote{.text = std::move(jsonText)};
  return error;
}

Result<ManifestName> ReadCRName(std::string_view childData, std::string_view from) {
  const bool isJson = childData.substr(LeadingSpaceLength(childData)).starts_with('{');
  auto fields = isJson ? ReadJsonManifest(childData, from) : ReadYamlManifest(childData, from);
  if (!fields) return std::unexpected(std::move(fields.error()));

  if (IsKindMissing(*fields)) {
    // The JSON form shows the file as read; the YAML form, the text it converted to.
    std::string shown = isJson ? std::string(childData) : std::move(fields->jsonText);
    return std::unexpected(KindMissing(std::move(shown), from, fields->start));
  }
  return ManifestName{.text = std::move(fields->name), .position = fields->namePosition};
}

}  // namespace

Result<ManifestName> GetCRName(std::string_view childData, std::string_view from) {
  // The readers catch their own failures to allocate; this is for the message of a
  // missing kind.
  try {
    return ReadCRName(childData, from);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FileError(Operation::kNone, from, ENOMEM));
  }
}

}  // namespace crs
