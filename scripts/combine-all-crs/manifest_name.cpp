#include "manifest_name.hpp"

#include <string_view>
#include <utility>

#include "file_io.hpp"
#include "json_manifest.hpp"
#include "yaml_manifest.hpp"
#include "unicode_space.hpp"

namespace crs {
namespace {

constexpr std::string_view kKindMissingLead = "Object 'Kind' is missing in '";

Error KindMissing(std::string_view jsonText) {
  std::string message;
  message.reserve(kKindMissingLead.size() + jsonText.size() + 1);
  message.append(kKindMissingLead).append(jsonText).push_back('\'');
  return Error{std::move(message)};
}

// The same message around a converted text that may be as large as the manifest: built
// in that text's own buffer, which has room to spare as a rule, rather than in a copy.
Error KindMissing(std::string&& jsonText) {
  jsonText.insert(0, kKindMissingLead);
  jsonText.push_back('\'');
  return Error{std::move(jsonText)};
}

}  // namespace

Result<std::string> GetCRName(const std::string& from) {
  const Result<std::string> data = ReadWholeFile(from);
  if (!data) return std::unexpected(data.error());
  return GetCRNameOf(*data, from);
}

Result<std::string> GetCRNameOf(std::string_view childData, std::string_view from) {
  const bool isJson = childData.substr(LeadingSpaceLength(childData)).starts_with('{');
  auto fields = isJson ? ReadJsonManifest(childData, from) : ReadYamlManifest(childData, from);
  if (!fields) return std::unexpected(std::move(fields.error()));

  if (IsKindMissing(*fields)) {
    // The YAML road has built the converted text for this message, and only then.
    return std::unexpected(isJson ? KindMissing(childData) : KindMissing(std::move(fields->jsonText)));
  }
  return std::move(fields->name);
}

}  // namespace crs
