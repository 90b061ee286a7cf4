// SPDX-License-Identifier: Apache-2.0
#include "run/combined_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "system/file_error.hpp"
#include "system/file_io.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// Opens the combined file `destination` beneath `root` for appending.
Result<FileDescriptor> OpenForAppending(int root, const std::string& destination) {
  Opened file = OpenInRepository(root, destination, O_WRONLY | O_APPEND);
  if (!file) return std::unexpected(OpenError(destination, file.error()));
  return std::move(*file);
}

// Appends `childData` and the separator to the open combined file `descriptor`.
Status AppendTo(int descriptor, const std::string& destination, std::string_view childData) {
  if (const int failed = WriteParts(descriptor, {childData, kSeparator}); failed != 0) {
    return std::unexpected(FileError("write", destination, failed));
  }
  return {};
}

// The file open at `descriptor` as the file system knows it, or none.
std::optional<WrittenFile> IdentityOf(int descriptor) {
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return WrittenFile{.device = status.st_dev, .inode = status.st_ino};
}

// InitializeFile, giving the file that it wrote.
Result<FileDescriptor> Initialize(int root, const std::string& filePath) {
  // Not truncated on opening: only a file found to be regular is ever emptied.
  Opened file = OpenInRepository(root, filePath, O_WRONLY);
  if (!file) return std::unexpected(OpenError(filePath, file.error()));
  if (RetryOnInterrupt([&] { return ::ftruncate(file->Get(), 0); }) != 0) {
    return std::unexpected(FileError("truncate", filePath, errno));
  }
  if (const int failed = WriteParts(file->Get(), {kSeparator}); failed != 0) {
    return std::unexpected(FileError("write", filePath, failed));
  }
  return std::move(*file);
}

}  // namespace

Status InitializeFile(int root, const std::string& filePath) {
  const Result<FileDescriptor> file = Initialize(root, filePath);
  if (!file) return std::unexpected(file.error());
  return {};
}

Status CopyData(int root, const std::string& destination, std::string_view childData) {
  const Result<FileDescriptor> file = OpenForAppending(root, destination);
  if (!file) return std::unexpected(file.error());
  return AppendTo(file->Get(), destination, childData);
}

Status StartCombined(CombinedTarget& target) {
  if (!target.inMemory) {
    const Result<FileDescriptor> initialized = Initialize(target.root, target.filePath);
    if (!initialized) return std::unexpected(initialized.error());
    Update(target.written, kSeparator);
    target.file = IdentityOf(initialized->Get());
    return {};
  }
  const Result<std::optional<FileDescriptor>> file = OpenFileIfExists(target.root, target.filePath);
  if (!file) return std::unexpected(file.error());
  const std::optional<FileDescriptor>& found = *file;
  if (!found) return std::unexpected(OpenError(target.filePath, ENOENT));
  Result<std::string> current = ReadToEnd(found->Get(), target.filePath);
  if (!current) return std::unexpected(current.error());
  target.current = std::move(*current);
  target.built = kSeparator;  // short enough to live inside the string: never allocates
  return {};
}

Status AppendCombined(CombinedTarget& target, std::string_view childData) {
  if (!target.inMemory) {
    // Opened at the first append and kept for the category: the same file as an open
    // per append finds, as nothing else in the run renames or replaces it.
    if (!target.appending.IsOpen()) {
      Result<FileDescriptor> file = OpenForAppending(target.root, target.filePath);
      if (!file) return std::unexpected(file.error());
      target.appending = std::move(*file);
      target.file = IdentityOf(target.appending.Get());
    }
    Status copied = AppendTo(target.appending.Get(), target.filePath, childData);
    if (copied) {
      Update(target.written, childData);
      Update(target.written, kSeparator);
    }
    return copied;
  }
  try {
    target.built.append(childData).append(kSeparator);
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory());
  }
  return {};
}

void FinishCombined(CombinedTarget& target) { target.appending.Close(); }

}  // namespace crs
