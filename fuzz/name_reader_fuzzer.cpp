// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a manifest, named by GetCRName, with the reader's invariants
// checked on every input: the same bytes give the same outcome twice, no name comes out
// of a document that plainly lacks a kind, and every error has one of the reader's
// forms: the depth error, the missing kind with the JSON text it was
// decided on, or a message placed at a line and column of the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "name_reader/manifest_name.hpp"

namespace {

[[noreturn]] void Violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Whether a key spelled `key` can only come from those very bytes in the input: no
// escape sequence (JSON and double-quoted YAML), no tag (which could ask for !!binary,
// also through %TAG or a %-escaped URI) and no UTF-16 byte-order mark (the YAML form
// would decode the stream first). Anchors, merges and key conversion only reuse or
// produce other texts.
bool PlainlyLacks(std::string_view bytes, std::string_view key) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return false;
  return bytes.find(key) == std::string_view::npos && bytes.find('\\') == std::string_view::npos &&
         bytes.find('!') == std::string_view::npos;
}

// "LINE:COLUMN: PROBLEM", both numbers from 1, the problem not empty.
bool IsPlaced(std::string_view rest) {
  for (int number = 0; number < 2; ++number) {
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || rest[0] == '0' || rest[digits] != ':') return false;
    rest.remove_prefix(digits + 1);
  }
  return rest.starts_with(' ') && rest.size() > 1;
}

void CheckErrorForm(std::string_view bytes, const std::string& path, std::string_view message) {
  constexpr std::string_view kKind = "Object 'Kind' is missing in '";
  if (message == "exceeded max depth of 10000") return;
  if (message.starts_with(kKind) && message.ends_with('\'')) {
    const std::string_view text = message.substr(kKind.size(), message.size() - kKind.size() - 1);
    // The JSON form shows the file as read; the YAML form its conversion, which is JSON.
    if (text != bytes && !nlohmann::json::accept(text)) {
      Violated("a missing kind shown with the wrong text", message);
    }
    return;
  }
  if (message.starts_with(path + ":") && IsPlaced(message.substr(path.size() + 1))) return;
  Violated("an error in none of the reader's forms", message);
}

// The path that messages name, as the run would name a manifest.
const std::string kPath = "./charts/c/e/experiment.yaml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const crs::Result<crs::ManifestName> first = crs::GetCRName(bytes, kPath);
  const crs::Result<crs::ManifestName> second = crs::GetCRName(bytes, kPath);

  if (first.has_value() != second.has_value()) Violated("same bytes, different outcome", bytes);
  if (first) {
    if (first->text != second->text) Violated("same bytes, different names", first->text + "\n" + second->text);
    if (first->position.line == 0 || first->position.column == 0) Violated("a name placed nowhere", first->text);
    if (!first->text.empty()) {
      for (const std::string_view key : {"kind", "metadata", "name"}) {
        if (PlainlyLacks(bytes, key)) Violated("a name from a document without that key", key);
      }
    }
  } else {
    if (MessageOf(first.error()) != MessageOf(second.error())) {
      Violated("same bytes, different errors", MessageOf(first.error()) + "\n" + MessageOf(second.error()));
    }
    if (first.error().kind == crs::ErrorKind::kOther) Violated("an error of no kind", MessageOf(first.error()));
    CheckErrorForm(bytes, kPath, MessageOf(first.error()));
  }
  return 0;
}
