// SPDX-License-Identifier: Apache-2.0
#include "name_reader/manifest_name.hpp"

#include <new>
#include <string_view>
#include <utility>

#include "common/unicode_space.hpp"
#include "name_reader/json_manifest.hpp"
#include "name_reader/manifest_fields.hpp"
#include "name_reader/yaml_manifest.hpp"

namespace crs {
namespace {

constexpr std::string_view kKindMissingLead = "Object 'Kind' is missing in '";

// The message, between the lead and the closing quote, echoes the manifest.
Error EchoingError(std::string&& message) {
  Error error{std::move(message)};
  // A message beyond what the fields hold is reported whole.
  if (error.message.size() <= UINT32_MAX) {
    ErrorDetail& detail = error.details.Set();
    detail.echoBegin = static_cast<std::uint32_t>(kKindMissingLead.size());
    detail.echoEnd = static_cast<std::uint32_t>(error.message.size() - 1);
  }
  return error;
}

Error KindMissing(std::string_view jsonText) {
  std::string message;
  message.reserve(kKindMissingLead.size() + jsonText.size() + 1);
  message.append(kKindMissingLead).append(jsonText).push_back('\'');
  return EchoingError(std::move(message));
}

// The converted text may be as large as the manifest: the message is built in its
// buffer rather than in a copy.
Error KindMissing(std::string&& jsonText) {
  jsonText.insert(0, kKindMissingLead);
  jsonText.push_back('\'');
  return EchoingError(std::move(jsonText));
}

Result<std::string> ReadCRName(std::string_view childData, std::string_view from) {
  const bool isJson = childData.substr(LeadingSpaceLength(childData)).starts_with('{');
  auto fields = isJson ? ReadJsonManifest(childData, from) : ReadYamlManifest(childData, from);
  if (!fields) return std::unexpected(std::move(fields.error()));

  if (IsKindMissing(*fields)) {
    // The JSON form shows the file as read; the YAML form, the text it converted to.
    return std::unexpected(isJson ? KindMissing(childData) : KindMissing(std::move(fields->jsonText)));
  }
  return std::move(fields->name);
}

}  // namespace

Result<std::string> GetCRName(std::string_view childData, std::string_view from) {
  // The readers catch their own failures to allocate; this is for the message of a
  // missing kind.
  try {
    return ReadCRName(childData, from);
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory({from, ": "}));
  }
}

}  // namespace crs
