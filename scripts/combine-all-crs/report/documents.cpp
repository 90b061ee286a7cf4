// SPDX-License-Identifier: Apache-2.0
#include "report/documents.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#define XXH_STATIC_LINKING_ONLY  // the state's layout, so that hashing needs no allocation
#include <xxhash.h>

#include "common/kind_help.hpp"
#include "common/names.hpp"
#include "crs_version.hpp"  // CRS_VERSION, written at every build

namespace crs {

namespace {

// Keys in their byte order: a std::map never moves what it holds, where the library's
// ordered map, a vector, would copy every member when it grows, and a copy that runs out
// of memory part way could not be undone without allocating.
using Json = nlohmann::json;

constexpr std::string_view kSarifSchema = "https://json.schemastore.org/sarif-2.1.0.json";

// The key of the tool's own fingerprint among a SARIF result's partial fingerprints; a
// new way of computing it takes a new version.
constexpr std::string_view kFingerprintKey = "combineAllCrs/v1";

// The fingerprint of the last resort's one problem, as Fingerprint gives it (a test
// holds it to that).
constexpr std::string_view kLastResortFingerprint = "acf11a4e34140a9b";

// Where the rule of `kind` stands among the driver's rules.
constexpr std::size_t RuleIndex(ErrorKind kind) {
  return static_cast<std::size_t>(std::ranges::find(kKindHelp, kind, &KindHelp::kind) - kKindHelp.begin());
}

// ...that of running out of memory, in decimal, as the last resort writes it.
constexpr auto kOutOfMemoryRuleDigits = [] {
  constexpr std::size_t kIndex = RuleIndex(ErrorKind::kOutOfMemory);
  static_assert(kIndex >= 10 && kIndex < 100, "two digits");
  return std::array<char, 2>{static_cast<char>('0' + kIndex / 10), static_cast<char>('0' + kIndex % 10)};
}();
constexpr std::string_view kOutOfMemoryRuleIndex(kOutOfMemoryRuleDigits.data(), kOutOfMemoryRuleDigits.size());

// A rule's fullDescription, and its help.text, which adds what to do about it.
std::string FullDescription(const KindHelp& help) {
  std::string text;
  text.reserve(help.summary.size() + 1 + help.details.size() + 1 + help.mend.size());
  text.append(help.summary).append(" ").append(help.details);
  return text;
}
std::string HelpText(const KindHelp& help) { return FullDescription(help).append(" ").append(help.mend); }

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

// The SARIF log: every kind is a rule of the driver, in the fixed order of kKindHelp, so
// that the rules are the same from run to run whatever occurs.
void SarifLog(Json& log, std::span<const Problem> problems) {
  log["$schema"] = kSarifSchema;
  log["version"] = "2.1.0";
  Json& run = NewObject(Array(log["runs"]));
  Json& driver = Object(Object(run["tool"])["driver"]);
  driver["name"] = kProgram;
  driver["version"] = CRS_VERSION;
  Json& rules = Array(driver["rules"]);
  for (const KindHelp& help : kKindHelp) {
    Json& rule = NewObject(rules);
    rule["id"] = KindName(help.kind);
    Object(rule["shortDescription"])["text"] = help.summary;
    Object(rule["fullDescription"])["text"] = FullDescription(help);
    Object(rule["help"])["text"] = HelpText(help);
  }
  run["columnKind"] = "unicodeCodePoints";
  Json& results = Array(run["results"]);
  for (const Problem& problem : problems) {
    Json& result = NewObject(results);
    result["ruleId"] = KindName(problem.kind);
    result["ruleIndex"] = RuleIndex(problem.kind);
    result["level"] = IsError(problem) ? "error" : "warning";
    Object(result["message"])["text"] = problem.message;
    Object(result["partialFingerprints"])[kFingerprintKey] = Fingerprint(problem);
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
  // Each part ends with a zero byte, so that no two ways of cutting one text agree; the
  // numbers are written in decimal.
  const auto add = [&](std::string_view part) {
    (void)XXH3_64bits_update(&state, part.data(), part.size());
    (void)XXH3_64bits_update(&state, "", 1);
  };
  const auto addNumber = [&](long long number) {
    std::array<char, 24> digits{};
    const char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    add({digits.data(), static_cast<std::size_t>(end - digits.data())});
  };
  const ProblemIdentity& identity = problem.identity;
  add(KindName(problem.kind));
  add(problem.path);
  add(identity.subject);
  add(identity.name);
  addNumber(identity.piece);
  addNumber(static_cast<long long>(identity.operation));
  addNumber(static_cast<long long>(identity.rule));
  addNumber(identity.number);
  const std::uint64_t hash = XXH3_64bits_digest(&state);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex(16, '0');
  for (std::size_t i = 0; i < hex.size(); ++i) hex[hex.size() - 1 - i] = kDigits[(hash >> (4 * i)) & 0xF];
  return hex;
}

namespace detail {

void ForEachLastResortPiece(ReportFormat format, void (*piece)(void* context, std::string_view), void* context) {
  const auto add = [&](std::string_view text) { piece(context, text); };
  switch (format) {
    case ReportFormat::kGitlab:
      add(R"([{"description":"cannot allocate memory","check_name":"out-of-memory","fingerprint":")");
      add(kLastResortFingerprint);
      add(R"(","severity":"major","location":{"path":"charts","lines":{"begin":1}}}])"
          "\n");
      return;
    case ReportFormat::kSarif:
      add(R"({"$schema":")");
      add(kSarifSchema);
      add(R"(","version":"2.1.0","runs":[{"tool":{"driver":{"name":")");
      add(kProgram);
      add(R"(","version":")" CRS_VERSION R"(","rules":[)");
      // The texts of kKindHelp need no escape in a JSON string.
      for (const KindHelp& help : kKindHelp) {
        add(&help == kKindHelp.data() ? R"({"id":")" : R"(,{"id":")");
        add(KindName(help.kind));
        add(R"(","shortDescription":{"text":")");
        add(help.summary);
        // fullDescription, then help.text, which adds the mend.
        for (const std::string_view opening : {R"("},"fullDescription":{"text":")", R"("},"help":{"text":")"}) {
          add(opening);
          add(help.summary);
          add(" ");
          add(help.details);
        }
        add(" ");
        add(help.mend);
        add(R"("}})");
      }
      add(R"(]}},"columnKind":"unicodeCodePoints","results":[{"ruleId":"out-of-memory","ruleIndex":)");
      add(kOutOfMemoryRuleIndex);
      add(R"(,"level":"error","message":{"text":"cannot allocate memory"},"partialFingerprints":{")");
      add(kFingerprintKey);
      add(R"(":")");
      add(kLastResortFingerprint);
      add(R"("},"locations":[{"physicalLocation":{"artifactLocation":{"uri":"charts","uriBaseId":"%SRCROOT%"},)"
          R"("region":{"startLine":1,"startColumn":1}}}]}]}]})"
          "\n");
      return;
    default:
      add(R"([{"severity":"error","kind":"out-of-memory","path":"charts","line":1,"column":1,)"
          R"("message":"cannot allocate memory"}])"
          "\n");
      return;
  }
}

}  // namespace detail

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
