// SPDX-License-Identifier: Apache-2.0
#include "run/combined_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "system/file_error.hpp"
#include "system/file_io.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// The file open at `descriptor`, none when the system cannot say: its print is then
// never taken for the file written.
std::optional<FileIdentity> WrittenIdentity(int descriptor) {
  const std::expected<FileIdentity, SystemError> identity = IdentityOf(descriptor);
  if (!identity) return std::nullopt;
  return *identity;
}

// InitializeFile, giving the file that it wrote; a print of it that may still run
// (`printing`) is settled first.
Result<FileDescriptor> Initialize(int root, const std::string& filePath,
                                  const std::optional<FileIdentity>& printing = std::nullopt) {
  // Not truncated on opening: only a file found to be a regular one, where a combined
  // file lies, is ever emptied.
  Opened file = OpenCombinedFile(root, filePath, O_WRONLY);
  if (!file) return std::unexpected(OpenError(filePath, file.error()));
  if (printing) {
    // Where the system cannot tell, it may be the same file.
    const std::optional<FileIdentity> identity = WrittenIdentity(file->Get());
    if (!identity || *identity == *printing) SettleOwed();
  }
  if (RetryOnInterrupt([&] { return ::ftruncate(file->Get(), 0); }) != 0) {
    return std::unexpected(FileError("truncate", filePath, errno));
  }
  if (const Written written = WriteParts(file->Get(), {kSeparator}); !written) {
    return std::unexpected(FileError("write", filePath, written.error().number));
  }
  return std::move(*file);
}

}  // namespace

Status InitializeFile(int root, const std::string& filePath) {
  const Result<FileDescriptor> file = Initialize(root, filePath);
  if (!file) return std::unexpected(file.error());
  return {};
}

CombinedTarget TargetOf(int root, std::string filePath, bool inMemory) {
  return CombinedTarget{.root = root,
                        .appending = {},
                        .filePath = std::move(filePath),
                        .inMemory = inMemory,
                        .current = {},
                        .built = {},
                        .written = {},
                        .file = std::nullopt,
                        .printing = std::nullopt};
}

Status StartCombined(CombinedTarget& target) {
  if (!target.inMemory) {
    const Result<FileDescriptor> initialized = Initialize(target.root, target.filePath, target.printing);
    if (!initialized) return std::unexpected(initialized.error());
    Update(target.written, kSeparator);
    target.file = WrittenIdentity(initialized->Get());
    return {};
  }
  const Opened file = OpenCombinedFile(target.root, target.filePath, O_RDONLY);
  if (!file) return std::unexpected(OpenError(target.filePath, file.error()));
  Result<std::string> current = ReadToEnd(file->Get(), target.filePath);
  if (!current) return std::unexpected(current.error());
  target.current = std::move(*current);
  target.built = kSeparator;  // short enough to live inside the string: never allocates
  return {};
}

Status CopyData(CombinedTarget& destination, std::string_view childData) {
  if (destination.inMemory) {
    try {
      destination.built.append(childData).append(kSeparator);
    } catch (const std::bad_alloc&) {
      return std::unexpected(OutOfMemory());
    }
    return {};
  }
  // Opened at the first append and kept for the category: the same file as an open per
  // append finds, as nothing else in the run renames or replaces it.
  if (!destination.appending.IsOpen()) {
    Opened file = OpenCombinedFile(destination.root, destination.filePath, O_WRONLY | O_APPEND);
    if (!file) return std::unexpected(OpenError(destination.filePath, file.error()));
    destination.appending = std::move(*file);
    destination.file = WrittenIdentity(destination.appending.Get());
  }
  if (const Written written = WriteParts(destination.appending.Get(), {childData, kSeparator}); !written) {
    return std::unexpected(FileError("write", destination.filePath, written.error().number));
  }
  Update(destination.written, childData);
  Update(destination.written, kSeparator);
  return {};
}

void FinishCombined(CombinedTarget& target) { target.appending.Close(); }

}  // namespace crs
