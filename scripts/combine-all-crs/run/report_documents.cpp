// SPDX-License-Identifier: Apache-2.0
#include "run/report_documents.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/names.hpp"
#include "run/digest.hpp"  // xxhash.h with the layout of its state

#ifndef CRS_VERSION
#error "CRS_VERSION must name the project's version"
#endif

namespace crs {

namespace {

// Keys in their byte order: a std::map never moves what it holds, where the library's
// ordered map, a vector, would copy every member when it grows, and a copy that runs out
// of memory part way could not be undone without allocating.
using Json = nlohmann::json;

constexpr std::string_view kSarifSchema = "https://json.schemastore.org/sarif-2.1.0.json";

// What each kind of problem is, for the rules of a SARIF log.
std::string_view DescriptionOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: break;
    case ErrorKind::kSyntax: return "The manifest is not well-formed YAML or JSON.";
    case ErrorKind::kBadValue: return "A value of the manifest does not fit its type.";
    case ErrorKind::kUnsupportedKey: return "The manifest has a mapping key that the name reader does not take.";
    case ErrorKind::kUnsupportedValue: return "The manifest has a value that the name reader does not take.";
    case ErrorKind::kTooDeep: return "The manifest nests deeper than the name reader allows.";
    case ErrorKind::kTooLarge: return "The manifest is larger than the name reader indexes.";
    case ErrorKind::kNotAMapping: return "The manifest's top level is not a mapping.";
    case ErrorKind::kMissingKind: return "The manifest has no kind.";
    case ErrorKind::kMissingName: return "The manifest's metadata.name is missing, empty or not a text.";
    case ErrorKind::kDuplicateName: return "The manifest's name is already taken in its category.";
    case ErrorKind::kStale: return "The combined file is not what a run would write.";
    case ErrorKind::kNearMiss: return "The experiment's manifest is not named experiment.yaml.";
    case ErrorKind::kUnlisted: return "A listed entry is not a directory.";
    case ErrorKind::kOpen: return "A file or directory cannot be opened.";
    case ErrorKind::kRead: return "A file cannot be read.";
    case ErrorKind::kWrite: return "A file cannot be written.";
    case ErrorKind::kListing: return "A directory cannot be listed.";
    case ErrorKind::kStart: return "A child program cannot be started.";
    case ErrorKind::kGit: return "A path passes through .git.";
    case ErrorKind::kCombinedManifest: return "The manifest is a combined file, which a run writes as it reads it.";
    case ErrorKind::kInterrupted: return "A signal ended the run before its end.";
    case ErrorKind::kOutOfMemory: return "Memory ran out.";
  }
  return "A problem of the run.";
}

bool IsError(const Problem& problem) { return problem.severity == Severity::kError; }

// Empties `value` leaves first, allocating nothing. The library's destructor of a
// container that still holds values allocates a stack to flatten it, which would end
// the process if memory ran out; emptied, every container is destroyed without one.
void Dismantle(Json& value) noexcept {
  if (auto* const array = value.get_ptr<Json::array_t*>()) {
    for (Json& element : *array) Dismantle(element);
    array->clear();
  } else if (auto* const object = value.get_ptr<Json::object_t*>()) {
    for (auto& [key, element] : *object) Dismantle(element);
    object->clear();
  }
}

// Dismantles the document it guards when it goes, on success or on std::bad_alloc. The
// document is built in place: no temporary container that an exception could destroy
// full, and every container made whole before it is filled (Object, Array), since the
// library's own turning of a null into a container is left broken when it cannot
// allocate.
struct DismantledAtEnd {
  Json& document;
  explicit DismantledAtEnd(Json& guarded) : document(guarded) {}
  DismantledAtEnd(const DismantledAtEnd&) = delete;
  DismantledAtEnd& operator=(const DismantledAtEnd&) = delete;
  DismantledAtEnd(DismantledAtEnd&&) = delete;
  DismantledAtEnd& operator=(DismantledAtEnd&&) = delete;
  ~DismantledAtEnd() { Dismantle(document); }
};

// `slot` made an empty object or array, the container made before it is put in place.
Json& Object(Json& slot) { return slot = Json::object(); }
Json& Array(Json& slot) { return slot = Json::array(); }
// A new empty object at the end of `array`.
Json& NewObject(Json& array) { return array.emplace_back(Json::object()); }

void GitlabIssue(Json& issue, const Problem& problem) {
  issue["description"] = problem.message;
  issue["check_name"] = KindName(problem.kind);
  issue["fingerprint"] = Fingerprint(problem);
  issue["severity"] = IsError(problem) ? "major" : "minor";
  Json& location = Object(issue["location"]);
  location["path"] = problem.path;
  Object(location["lines"])["begin"] = problem.position.line;
}

void JsonProblem(Json& entry, const Problem& problem) {
  entry["severity"] = IsError(problem) ? "error" : "warning";
  entry["kind"] = KindName(problem.kind);
  entry["path"] = problem.path;
  entry["line"] = problem.position.line;
  entry["column"] = problem.position.column;
  entry["message"] = problem.message;
  if (!problem.rebuild.empty()) entry["rebuild"] = problem.rebuild;
}

// The SARIF log: the kinds that occur, in order of their names, are the driver's rules.
void SarifLog(Json& log, std::span<const Problem> problems) {
  std::vector<ErrorKind> kinds;
  kinds.reserve(problems.size());
  for (const Problem& problem : problems) kinds.push_back(problem.kind);
  std::ranges::sort(kinds, {}, KindName);
  kinds.erase(std::ranges::unique(kinds).begin(), kinds.end());

  log["$schema"] = kSarifSchema;
  log["version"] = "2.1.0";
  Json& run = NewObject(Array(log["runs"]));
  Json& driver = Object(Object(run["tool"])["driver"]);
  driver["name"] = kProgram;
  driver["version"] = CRS_VERSION;
  Json& rules = Array(driver["rules"]);
  for (const ErrorKind kind : kinds) {
    Json& rule = NewObject(rules);
    rule["id"] = KindName(kind);
    Object(rule["shortDescription"])["text"] = DescriptionOf(kind);
  }
  run["columnKind"] = "unicodeCodePoints";
  Json& results = Array(run["results"]);
  for (const Problem& problem : problems) {
    Json& result = NewObject(results);
    result["ruleId"] = KindName(problem.kind);
    result["ruleIndex"] = std::ranges::lower_bound(kinds, KindName(problem.kind), {}, KindName) - kinds.begin();
    result["level"] = IsError(problem) ? "error" : "warning";
    Object(result["message"])["text"] = problem.message;
    Json& location = Object(NewObject(Array(result["locations"]))["physicalLocation"]);
    Json& artifact = Object(location["artifactLocation"]);
    // An absolute path (under -C /...) is a file URI, not one relative to the source root.
    if (problem.path.starts_with('/')) {
      artifact["uri"] = "file://" + UriReference(problem.path);
    } else {
      artifact["uri"] = UriReference(problem.path);
      artifact["uriBaseId"] = "%SRCROOT%";
    }
    Json& region = Object(location["region"]);
    region["startLine"] = problem.position.line;
    region["startColumn"] = problem.position.column;
  }
}

}  // namespace

std::string ReportDocument(ReportFormat format, std::span<const Problem> problems) {
  Json document = Json::array();
  const DismantledAtEnd guard{document};
  switch (format) {
    case ReportFormat::kGitlab:
      for (const Problem& problem : problems) GitlabIssue(NewObject(document), problem);
      break;
    case ReportFormat::kJson:
      for (const Problem& problem : problems) JsonProblem(NewObject(document), problem);
      break;
    case ReportFormat::kSarif:
      document = Json::object();
      SarifLog(document, problems);
      break;
    default: break;
  }
  constexpr int kIndent = 2;
  std::string text = document.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

std::string Fingerprint(const Problem& problem) {
  XXH3_state_t state;
  (void)XXH3_64bits_reset(&state);
  // Each part ends with a zero byte, so that no two ways of cutting one text agree.
  for (const std::string_view part :
       {KindName(problem.kind), std::string_view(problem.path), std::string_view(problem.message)}) {
    (void)XXH3_64bits_update(&state, part.data(), part.size());
    (void)XXH3_64bits_update(&state, "", 1);
  }
  const std::uint64_t hash = XXH3_64bits_digest(&state);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex(16, '0');
  for (std::size_t i = 0; i < hex.size(); ++i) hex[hex.size() - 1 - i] = kDigits[(hash >> (4 * i)) & 0xF];
  return hex;
}

std::string UriReference(std::string_view path) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string uri;
  uri.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      uri += c;
    } else {
      uri += '%';
      uri += kDigits[byte >> 4];
      uri += kDigits[byte & 0xF];
    }
  }
  return uri;
}

}  // namespace crs
