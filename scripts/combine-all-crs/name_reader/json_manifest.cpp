// SPDX-License-Identifier: Apache-2.0
// The JSON form: a single pass over the first JSON value that keeps only the fields
// the name reader needs, so no tree is built however large the manifest is.

#include "name_reader/json_manifest.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/unicode_space.hpp"
#include "name_reader/messages.hpp"

namespace crs {
namespace {

using Json = nlohmann::json;

// Which field the value after the latest tracked key sets.
enum class Slot : std::uint8_t { kNone, kApiVersion, kKind, kMetadata, kName };

constexpr std::size_t kNowhere = std::string_view::npos;

// A pointer into the text that the library reads through, which leaves where reading
// stands in `reached`: the SAX interface gives no place for a key, but just after the
// library reads a key, reading stands after its closing quote.
struct ReadingPointer {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** reached = nullptr;

  reference operator*() const { return *at; }
  ReadingPointer& operator++() {
    *reached = ++at;
    return *this;
  }
  ReadingPointer operator++(int) {
    ReadingPointer before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReadingPointer& other) const { return at == other.at; }
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte of the value after a key whose closing quote ends before `offset`.
std::size_t ValueAfterKey(std::string_view data, std::size_t offset) {
  while (offset < data.size() && (IsJsonSpace(data[offset]) || data[offset] == ':')) ++offset;
  return offset;
}

// The opening quote of the key whose closing quote ends before `offset`: within a key every
// quote is escaped, after an odd number of backslashes.
std::size_t KeyStart(std::string_view data, std::size_t offset) {
  std::size_t at = offset - 1;  // the closing quote
  while (at > 0) {
    --at;
    if (data[at] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < at && data[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
  }
  return at;
}

// The library's message without its "[json.exception.NAME.ID] " tag and, for parse
// errors, without its own "parse error at line L, column C: " lead: the position
// is given in the tool's own form instead.
std::string_view Problem(std::string_view message) {
  if (const std::size_t tag = message.find("] "); message.starts_with('[') && tag != std::string_view::npos) {
    message.remove_prefix(tag + 2);
  }
  if (message.starts_with("parse error")) {
    if (const std::size_t lead = message.find(": "); lead != std::string_view::npos) message.remove_prefix(lead + 2);
  }
  return message;
}

// The error of the library's `message` at `at`, whose quote of the manifest's `token`
// (after "; last read: ", or in "number overflow parsing") the error keeps apart, for a
// report to shorten: the token may be a whole string of the manifest.
Error TokenError(std::string_view path, SourcePosition at, std::string_view message, std::string_view token,
                 ErrorKind kind) {
  for (const std::string_view lead : {"; last read: '", "number overflow parsing '"}) {
    const std::size_t found = message.find(lead);
    if (found == std::string_view::npos) continue;
    const std::size_t start = found + lead.size();
    if (message.substr(start, token.size()) != token || message.substr(start + token.size(), 1) != "'") continue;
    // The words end before the " '" that opens the quote; they go on after its "'".
    return Quoting(ErrorIn(path, at, std::string(message.substr(0, start - 2)), kind), std::string(token),
                   std::string(message.substr(start + token.size() + 1)));
  }
  return ErrorIn(path, at, std::string(message), kind);
}

// The SAX consumer. Only the keys of the top-level object and the keys of an object
// under "metadata" are looked at; a later value under a tracked key replaces an
// earlier one, and a value that is not a text clears the field.
struct FieldsReader {
  std::string_view data;
  std::string_view path;
  const char* reached = nullptr;  // where reading stands, as ReadingPointer leaves it
  ManifestFields fields{};
  Error error;
  std::size_t keyEnd = 0;              // after the closing quote of the latest tracked key
  std::size_t metadataKey = kNowhere;  // the byte where the "metadata" key starts
  std::size_t nameValue = kNowhere;    // the byte where the value of its "name" starts
  std::size_t depth = 0;               // mappings and sequences open
  Slot slot = Slot::kNone;
  bool inMetadata = false;  // the object at depth 2 is the value of "metadata"

  // A value begins at the current depth and may set a field: `text` for a text,
  // nullptr for any other value.
  void RecordValue(bool isObject, const std::string* text) {
    std::string* field = nullptr;
    if (depth == 1) {
      switch (slot) {
        case Slot::kApiVersion: field = &fields.apiVersion; break;
        case Slot::kKind: field = &fields.kind; break;
        case Slot::kMetadata:
          fields.name.clear();
          inMetadata = isObject;
          metadataKey = KeyStart(data, keyEnd);
          nameValue = kNowhere;
          return;
        default: return;
      }
    } else if (depth == 2 && inMetadata && slot == Slot::kName) {
      field = &fields.name;
      nameValue = ValueAfterKey(data, keyEnd);
    } else {
      return;
    }
    if (text != nullptr) {
      *field = *text;
    } else {
      field->clear();
    }
  }

  bool Scalar() {
    RecordValue(false, nullptr);
    return true;
  }

  bool Open(bool isObject) {
    if (depth > kMaxDepth) {
      const SourcePosition at = CodePointPosition(data, Offset() - 1);  // its bracket
      error = DepthExceeded(path, at.line, at.column);
      return false;
    }
    RecordValue(isObject, nullptr);
    ++depth;
    return true;
  }

  bool Close() {
    if (--depth == 1) inMetadata = false;
    return true;
  }

  // nlohmann's SAX interface.
  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(Json::number_integer_t) { return Scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar(); }
  bool string(Json::string_t& text) {
    RecordValue(false, &text);
    return true;
  }
  bool binary(Json::binary_t&) { return Scalar(); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  [[nodiscard]] std::size_t Offset() const { return static_cast<std::size_t>(reached - data.data()); }

  bool key(Json::string_t& text) {
    keyEnd = Offset();
    if (depth == 1) {
      slot = text == "apiVersion" ? Slot::kApiVersion
             : text == "kind"     ? Slot::kKind
             : text == "metadata" ? Slot::kMetadata
                                  : Slot::kNone;
    } else if (depth == 2 && inMetadata) {
      slot = text == "name" ? Slot::kName : Slot::kNone;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& problem) {
    // `position` counts the bytes read, the offending one included.
    const SourcePosition at = CodePointPosition(data, position == 0 ? 0 : position - 1);
    // 406 is a number out of the range of a double, as an infinity would need.
    const ErrorKind kind = problem.id == 406 ? ErrorKind::kUnsupportedValue : ErrorKind::kSyntax;
    error = TokenError(path, at, Problem(problem.what()), token, kind);
    return false;
  }

  // Where the document starts, and where a report places its name.
  void Place() {
    fields.start = CodePointPosition(data, LeadingSpaceLength(data));  // the "{"
    const std::size_t named = nameValue != kNowhere ? nameValue : metadataKey;
    fields.namePosition = named != kNowhere ? CodePointPosition(data, named) : fields.start;
  }
};

}  // namespace

Result<ManifestFields> ReadJsonManifest(std::string_view data, std::string_view path) {
  FieldsReader reader;
  reader.data = data;
  reader.path = path;
  reader.reached = data.data();
  try {
    const ReadingPointer begin{.at = reader.reached, .reached = &reader.reached};
    const ReadingPointer end{.at = reader.reached + data.size(), .reached = &reader.reached};
    if (!Json::sax_parse(begin, end, &reader, Json::input_format_t::json, /*strict=*/false)) {
      return std::unexpected(std::move(reader.error));
    }
    reader.Place();
  } catch (const std::bad_alloc&) {
    return std::unexpected(FileError(Operation::kNone, path, ENOMEM));
  } catch (const std::exception& problem) {
    return std::unexpected(ErrorIn(path, {}, problem.what()));
  }
  return std::move(reader.fields);
}

}  // namespace crs
