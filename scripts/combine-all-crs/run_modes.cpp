// SPDX-License-Identifier: Apache-2.0
#include "run_modes.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "combine_run.hpp"
#include "file_error.hpp"
#include "file_io.hpp"
#include "system_calls.hpp"

namespace crs {

// Sorts in place, so "10" comes before "9" and "Z" before "a".
void SortListing(std::vector<std::string>& entries) {
  // std::string compares its bytes as unsigned char, whatever the locale.
  std::ranges::sort(entries);
}

// In memory mode this must come before AppendCombined and ReportIfStale, since it loads the bytes
// to compare with and seeds the built text. A file that does not exist is an error here, not a
// stale one.
Status StartCombined(CombinedTarget& target) {
  if (!target.inMemory) return InitializeFile(target.root, target.filePath);
  const std::optional<Result<FileDescriptor>> file = OpenFileIfExists(target.root, target.filePath);
  if (!file) return std::unexpected(OpenError(target.filePath, ENOENT));
  if (!*file) return std::unexpected(file->error());
  Result<std::string> current = ReadToEnd((*file)->Get(), target.filePath);
  if (!current) return std::unexpected(current.error());
  target.current = std::move(*current);
  target.built = kSeparator;  // short enough to live inside the string: never allocates
  return {};
}

Status AppendCombined(CombinedTarget& target, std::string_view childData) {
  if (!target.inMemory) return CopyData(target.root, target.filePath, childData);
  try {
    // With the leading separator S, children A and B build S A S B S. If the second append throws,
    // the data is left without its separator, so a failed target must not be compared.
    target.built.append(childData).append(kSeparator);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{.message = "cannot allocate memory", .outOfMemory = true});
  }
  return {};
}

// True means the bytes differ and the path was written; an error means that write failed.
Result<bool> ReportIfStale(const CombinedTarget& target) {
  if (target.current == target.built) return false;
  static char lineFeed = '\n';
  // iovec takes pointers to non-const, hence the cast and the non-const line feed; writing only
  // reads them.
  std::array<iovec, 2> pieces{{{const_cast<char*>(target.filePath.data()), target.filePath.size()},
                               {&lineFeed, 1}}};
  if (const int failed = WriteAll(STDOUT_FILENO, pieces); failed != 0) {
    return std::unexpected(FileError("write", "standard output", failed));
  }
  return true;
}

}  // namespace crs
