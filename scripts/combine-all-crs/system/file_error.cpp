// SPDX-License-Identifier: Apache-2.0
#include "system/file_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace crs {
namespace {

// The whole text must match: the command runner's "cannot start find: cannot open" gives kOther,
// which does no harm there, as StartError keeps only the message and sets kStart itself.
ErrorKind KindOf(std::string_view operation) {
  if (operation == "open" || operation == "chdir") return ErrorKind::kOpen;
  if (operation == "read") return ErrorKind::kRead;
  if (operation == "write" || operation == "truncate") return ErrorKind::kWrite;
  if (operation == "cannot start") return ErrorKind::kStart;
  return ErrorKind::kOther;
}

}  // namespace

Error FileError(std::string_view operation, std::string_view path, int errorNumber) {
  // Taken before the strings below, which would allocate just when memory has run out.
  if (errorNumber == ENOMEM) return OutOfMemory({operation, " ", path, ": "});
  // The description, unlike strerror's text, does not follow the locale.
  const char* description = strerrordesc_np(errorNumber);
  // An unknown number has no description: 9999 reads "errno 9999".
  const std::string reason = description != nullptr ? std::string(description) : "errno " + std::to_string(errorNumber);

  std::string message;
  // The 3 covers the space and the ": ".
  message.reserve(operation.size() + path.size() + reason.size() + 3);
  message.append(operation).append(" ").append(path).append(": ");
  // Only the reason is lowered; the path, already appended, keeps its case.
  for (const char c : reason) message += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return Error{.what = std::move(message), .kind = KindOf(operation)};
}

}  // namespace crs
