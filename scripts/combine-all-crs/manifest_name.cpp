#include "manifest_name.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "file_io.hpp"
#include "manifest_fields.hpp"
#include "unicode_space.hpp"

namespace crs {
namespace {

// An apiVersion of three or more parts cannot name a kind.
bool IsKindMissing(const ManifestFields& fields) {
  return fields.kind.empty() || std::ranges::count(fields.apiVersion, '/') >= 2;
}

Error KindMissing(std::string_view jsonText) {
  constexpr std::string_view kLead = "Object 'Kind' is missing in '";
  std::string message;
  message.reserve(kLead.size() + jsonText.size() + 1);
  message.append(kLead).append(jsonText).push_back('\'');
  return Error{std::move(message)};
}

}  // namespace

Result<std::string> GetCRName(const std::string& from) {
  const Result<std::string> data = ReadWholeFile(from);
  if (!data) return std::unexpected(data.error());
  return GetCRNameOf(*data, from);
}

Result<std::string> GetCRNameOf(std::string_view text, std::string_view from) {
  const bool isJson = text.substr(LeadingSpaceLength(text)).starts_with('{');
  auto fields = isJson ? ReadJsonManifest(text, from) : ReadYamlManifest(text, from, false);
  if (!fields) return std::unexpected(std::move(fields.error()));

  if (IsKindMissing(*fields)) {
    if (isJson) return std::unexpected(KindMissing(text));
    // The converted text is wanted only here, so it is built only on this path.
    auto converted = ReadYamlManifest(text, from, true);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::unexpected(KindMissing(converted->jsonText));
  }
  return std::move(fields->name);
}

}  // namespace crs
