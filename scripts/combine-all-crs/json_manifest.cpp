// The JSON road: a single pass over the first JSON value that keeps only the fields
// the name reader needs, so no tree is built however large the manifest is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_manifest.hpp"

namespace crs {
namespace {

using Json = nlohmann::json;

// The deepest level a mapping or sequence may stand at; the top level is 0.
constexpr std::size_t kMaxDepth = 10000;

enum class ValueType : std::uint8_t { kNone, kObject, kArray, kString, kNumber, kBoolean, kNull };

// Which field the value after the latest tracked key settles.
enum class Slot : std::uint8_t { kNone, kApiVersion, kKind, kMetadata, kName };

// "PATH:LINE:COLUMN: " for the byte at `offset`, both counted from 1.
std::string Where(std::string_view data, std::string_view path, std::size_t offset) {
  offset = std::min(offset, data.size());
  const std::string_view before = data.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 == 0
  std::string where(path);
  where += ':';
  where += std::to_string(line);
  where += ':';
  where += std::to_string(offset - lineStart + 1);
  where += ": ";
  return where;
}

// The library's message without its "[json.exception.NAME.ID] " tag and, for parse
// errors, without its own "parse error at line L, column C: " lead: the position
// is given in the tool's own form instead.
std::string_view Problem(std::string_view message) {
  if (const std::size_t tag = message.find("] "); message.starts_with('[') && tag != message.npos) {
    message.remove_prefix(tag + 2);
  }
  if (message.starts_with("parse error")) {
    if (const std::size_t lead = message.find(": "); lead != message.npos) message.remove_prefix(lead + 2);
  }
  return message;
}

std::string_view Noun(ValueType type) {
  switch (type) {
    case ValueType::kArray: return "a sequence";
    case ValueType::kString: return "a string";
    case ValueType::kNumber: return "a number";
    case ValueType::kBoolean: return "a boolean";
    default: return "a value";
  }
}

// The SAX consumer. Only the top level, the keys of the top-level object and the keys
// of an object under "metadata" are looked at; a later value under a tracked key
// replaces an earlier one, and a value that is not a text clears the field.
struct FieldsReader {
  std::string_view data;
  std::string_view path;
  ManifestFields fields{};
  std::string error{};
  ValueType top = ValueType::kNone;
  std::size_t depth = 0;  // mappings and sequences open
  Slot slot = Slot::kNone;
  bool inMetadata = false;  // the object at depth 2 is the value of "metadata"

  // A value begins at the current depth and may settle a field; `text` is set for texts.
  void Settle(ValueType type, const std::string* text) {
    if (depth == 0) {
      top = type;
      return;
    }
    std::string* field = nullptr;
    if (depth == 1) {
      switch (slot) {
        case Slot::kApiVersion: field = &fields.apiVersion; break;
        case Slot::kKind: field = &fields.kind; break;
        case Slot::kMetadata:
          fields.name.clear();
          inMetadata = type == ValueType::kObject;
          return;
        default: return;
      }
    } else if (depth == 2 && inMetadata && slot == Slot::kName) {
      field = &fields.name;
    } else {
      return;
    }
    if (text != nullptr) {
      *field = *text;
    } else {
      field->clear();
    }
  }

  bool Scalar(ValueType type) {
    Settle(type, nullptr);
    return true;
  }

  bool Open(ValueType type) {
    if (depth > kMaxDepth) {
      error = "exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    Settle(type, nullptr);
    ++depth;
    return true;
  }

  bool Close() {
    if (--depth == 1) inMetadata = false;
    return true;
  }

  // nlohmann's SAX interface.
  bool null() { return Scalar(ValueType::kNull); }
  bool boolean(bool) { return Scalar(ValueType::kBoolean); }
  bool number_integer(Json::number_integer_t) { return Scalar(ValueType::kNumber); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(ValueType::kNumber); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Scalar(ValueType::kNumber); }
  bool string(Json::string_t& text) {
    Settle(ValueType::kString, &text);
    return true;
  }
  bool binary(Json::binary_t&) { return Scalar(ValueType::kNone); }
  bool start_object(std::size_t) { return Open(ValueType::kObject); }
  bool start_array(std::size_t) { return Open(ValueType::kArray); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& text) {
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

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& problem) {
    // `position` counts the bytes read, the offending one included.
    error = Where(data, path, position == 0 ? 0 : position - 1);
    error += Problem(problem.what());
    return false;
  }
};

}  // namespace

Result<ManifestFields> ReadJsonManifest(std::string_view data, std::string_view path) {
  FieldsReader reader{.data = data, .path = path};
  try {
    if (!Json::sax_parse(data.data(), data.data() + data.size(), &reader, Json::input_format_t::json,
                         /*strict=*/false)) {
      return Fail(std::move(reader.error));
    }
  } catch (const std::exception& problem) {
    return Fail(std::string(path) + ": " + problem.what());
  }
  if (reader.top != ValueType::kObject && reader.top != ValueType::kNull) {
    // The value starts after the white space that the JSON grammar allows.
    const std::size_t start = std::min(data.find_first_not_of(" \t\n\r"), data.size());
    return Fail(Where(data, path, start) + "cannot decode " + std::string(Noun(reader.top)) +
                " into an object");
  }
  return std::move(reader.fields);
}

}  // namespace crs
