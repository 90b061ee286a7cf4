// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a manifest file, read by GetCRName, with the reader's invariants
// checked on every input: the same bytes give the same outcome twice, no name comes out
// of a document that plainly lacks a kind, and every error has one of the reader's
// forms: a file error, the depth error, the missing kind with the JSON text it was
// decided on, or a message placed at a line and column of the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "manifest_name.hpp"

namespace {

[[noreturn]] void Violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// An in-memory file, reached through its descriptor's path like any manifest.
struct ManifestFile {
  int fd = -1;
  std::string path;
};

const ManifestFile& File() {
  static const ManifestFile file = [] {
    ManifestFile made;
    made.fd = memfd_create("experiment.yaml", MFD_CLOEXEC);
    if (made.fd < 0) Violated("setup", "memfd_create failed");
    made.path = "/proc/self/fd/" + std::to_string(made.fd);
    return made;
  }();
  return file;
}

void Store(int fd, std::string_view bytes) {
  if (ftruncate(fd, 0) != 0) Violated("setup", "ftruncate failed");
  for (off_t at = 0; !bytes.empty();) {
    const ssize_t written = pwrite(fd, bytes.data(), bytes.size(), at);
    if (written <= 0) Violated("setup", "pwrite failed");
    at += written;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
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
  for (const std::string_view operation : {"open ", "read "}) {
    if (message.starts_with(std::string(operation) + path + ": ")) return;
  }
  if (message.starts_with(path + ":") && IsPlaced(message.substr(path.size() + 1))) return;
  Violated("an error in none of the reader's forms", message);
}

// What the run does with a manifest once it is open: the whole-file read, then the name.
crs::Result<std::string> ReadAndName(const ManifestFile& file) {
  if (lseek(file.fd, 0, SEEK_SET) != 0) Violated("setup", "lseek failed");
  const crs::Result<std::string> bytes = crs::ReadToEnd(file.fd, file.path);
  if (!bytes) return std::unexpected(bytes.error());
  return crs::GetCRName(*bytes, file.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ManifestFile& file = File();
  Store(file.fd, bytes);

  const crs::Result<std::string> first = ReadAndName(file);
  const crs::Result<std::string> second = ReadAndName(file);

  if (first.has_value() != second.has_value()) Violated("same bytes, different outcome", bytes);
  if (first) {
    if (*first != *second) Violated("same bytes, different names", *first + "\n" + *second);
    if (!first->empty()) {
      for (const std::string_view key : {"kind", "metadata", "name"}) {
        if (PlainlyLacks(bytes, key)) Violated("a name from a document without that key", key);
      }
    }
  } else {
    if (first.error().message != second.error().message) {
      Violated("same bytes, different errors", first.error().message + "\n" + second.error().message);
    }
    CheckErrorForm(bytes, file.path, first.error().message);
  }
  return 0;
}
