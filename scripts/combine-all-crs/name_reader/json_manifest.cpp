// SPDX-License-Identifier: Apache-2.0
// The JSON form: a single pass over the first JSON value that keeps only the fields
// the name reader needs, so no tree is built however large the manifest is.

#include "name_reader/json_manifest.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "name_reader/messages.hpp"

namespace crs {
namespace {

using Json = nlohmann::json;

// Which field the value after the latest tracked key sets.
enum class Slot : std::uint8_t { kNone, kApiVersion, kKind, kMetadata, kName };

// `message` placed at the byte at `offset`, line and column counted from 1.
Error MessageAtByte(std::string_view data, std::string_view path, std::size_t offset, std::string_view message) {
  offset = std::min(offset, data.size());
  const std::string_view before = data.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 == 0
  return PositionedError(path, line, offset - lineStart + 1, message);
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

// The SAX consumer. Only the keys of the top-level object and the keys of an object
// under "metadata" are looked at; a later value under a tracked key replaces an
// earlier one, and a value that is not a text clears the field.
struct FieldsReader {
  std::string_view data;
  std::string_view path;
  ManifestFields fields{};
  Error error;
  std::size_t depth = 0;  // mappings and sequences open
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

  bool Scalar() {
    RecordValue(false, nullptr);
    return true;
  }

  bool Open(bool isObject) {
    if (depth > kMaxDepth) {
      error = Error{DepthExceededMessage()};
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
    error = MessageAtByte(data, path, position == 0 ? 0 : position - 1, Problem(problem.what()));
    return false;
  }
};

}  // namespace

Result<ManifestFields> ReadJsonManifest(std::string_view data, std::string_view path) {
  FieldsReader reader;
  reader.data = data;
  reader.path = path;
  try {
    if (!Json::sax_parse(data.data(), data.data() + data.size(), &reader, Json::input_format_t::json,
                         /*strict=*/false)) {
      return std::unexpected(std::move(reader.error));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory({path, ": "}));
  } catch (const std::exception& problem) {
    return std::unexpected(ErrorIn(path, {}, problem.what()));
  }
  return std::move(reader.fields);
}

}  // namespace crs
