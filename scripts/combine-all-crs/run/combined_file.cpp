// SPDX-License-Identifier: Apache-2.0
#include "run/combined_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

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

// The failure to cut the combined file `filePath` where its writes ended.
Error CutError(const std::string& filePath, int number) { return FileError(Operation::kTruncate, filePath, number); }

// Opens the combined file `filePath` to write it over and writes the separator at its
// start, giving the file; a print of it that may still run (`printing`) is settled first.
Result<OverwrittenFile> Initialize(int root, const std::string& filePath,
                                   const std::optional<FileIdentity>& printing = std::nullopt) {
  // Not truncated on opening: only a file found to be a regular one, where a combined
  // file lies, is ever written, and it is cut only where its writes end.
  Opened file = OpenCombinedFile(root, filePath, O_WRONLY);
  if (!file) return std::unexpected(OpenError(filePath, file.error()));
  if (printing) {
    // Where the system cannot tell, it may be the same file.
    const std::optional<FileIdentity> identity = WrittenIdentity(file->Get());
    if (!identity || *identity == *printing) SettleOwed();
  }
  OverwrittenFile overwritten(std::move(*file));
  if (const Written written = WriteParts(overwritten.Get(), {kSeparator}); !written) {
    return std::unexpected(FileError(Operation::kWrite, filePath, written.error().number));
  }
  return overwritten;
}

}  // namespace

std::expected<void, int> OverwrittenFile::Cut() noexcept {
  if (!file_.IsOpen()) return {};
  const FileDescriptor file = std::move(file_);  // closed whether the cut fails or not
  const off_t end = ::lseek(file.Get(), 0, SEEK_CUR);
  if (end < 0 || RetryOnInterrupt([&] { return ::ftruncate(file.Get(), end); }) != 0) return std::unexpected(errno);
  return {};
}

Status InitializeFile(int root, const std::string& filePath) {
  Result<OverwrittenFile> file = Initialize(root, filePath);
  if (!file) return std::unexpected(file.error());
  if (const std::expected<void, int> cut = file->Cut(); !cut) return std::unexpected(CutError(filePath, cut.error()));
  return {};
}

CombinedTarget TargetOf(int root, std::string filePath, bool inMemory) {
  return CombinedTarget{.root = root,
                        .writing = {},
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
    Result<OverwrittenFile> initialized = Initialize(target.root, target.filePath, target.printing);
    if (!initialized) return std::unexpected(initialized.error());
    Update(target.written, kSeparator);
    target.file = WrittenIdentity(initialized->Get());
    target.writing = std::move(*initialized);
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
  // The file that the category started, kept for it: the same file as an open per append
  // finds, as nothing else in the run renames or replaces it.
  if (const Written written = WriteParts(destination.writing.Get(), {childData, kSeparator}); !written) {
    return std::unexpected(FileError(Operation::kWrite, destination.filePath, written.error().number));
  }
  Update(destination.written, childData);
  Update(destination.written, kSeparator);
  return {};
}

Status FinishCombined(CombinedTarget& target) {
  if (const std::expected<void, int> cut = target.writing.Cut(); !cut) {
    return std::unexpected(CutError(target.filePath, cut.error()));
  }
  return {};
}

}  // namespace crs
