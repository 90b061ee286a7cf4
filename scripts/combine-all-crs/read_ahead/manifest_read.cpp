// SPDX-License-Identifier: Apache-2.0
#include "read_ahead/manifest_read.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace crs {

// Turns an opened manifest into its bytes and name, and tells later whether the file on disk is
// still the one read. The path runs from open through the optional hook and the whole read to
// naming, and the first failure ends it with the error stored in the result. Stamps come from
// fstat on an open descriptor, and a recheck opens the path afresh to compare against one.
ManifestRead ReadOpenedManifest(Result<std::optional<FileDescriptor>> opened, const std::string& path,
                                const BeforeReading& before, std::optional<off_t> size) {
  ManifestRead read;
  if (!opened) {
    read.error = std::move(opened.error());
    return read;
  }
  const std::optional<FileDescriptor>& found = *opened;
  // No file and no error: the result stays kNone with `error` empty.
  if (!found) return read;
  if (before) {
    // One status for the hook and the read.
    struct stat status{};
    std::optional<FileIdentity> identity;
    if (::fstat(found->Get(), &status) == 0) {
      identity = IdentityOf(status);
      size = status.st_size;
    }
    std::expected<bool, Error> changed = before(path, identity);
    if (!changed) {
      read.error = std::move(changed.error());
      return read;
    }
    // The size was taken before the hook ran: if it grew the file from 100 to 300 bytes, 100 would
    // be stale.
    if (*changed) size.reset();
  }
  Result<std::string> childData = ReadToEnd(found->Get(), path, size);
  if (!childData) {
    read.error = std::move(childData.error());
    return read;
  }
  // Set before naming, so a manifest without a usable name still keeps its bytes beside the error.
  read.found = ManifestRead::Found::kManifest;
  read.childData = std::move(*childData);
  Result<ManifestName> named = GetCRName(read.childData, path);
  if (named) {
    read.name = std::move(*named);
  } else {
    read.error = std::move(named.error());
  }
  return read;
}

ManifestRead ReadManifest(int root, const std::string& path, const BeforeReading& before) {
  return ReadOpenedManifest(OpenFileIfExists(root, path), path, before);
}

// The change time counts too, since a writer can set the modification time back.
bool FileStamp::operator==(const FileStamp& other) const {
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return identity == other.identity && size == other.size && same(modified, other.modified) &&
         same(changed, other.changed);
}

std::expected<FileStamp, SystemError> StampOf(int descriptor) {
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(SystemError{errno});
  return FileStamp{
      .identity = IdentityOf(status), .size = status.st_size, .modified = status.st_mtim, .changed = status.st_ctim};
}

// Failing to open or stat counts as changed, so true needs a full match.
bool Unchanged(int root, const std::string& path, const FileStamp& stamp) {
  const Result<std::optional<FileDescriptor>> opened = OpenFileIfExists(root, path);
  if (!opened) return false;
  const std::optional<FileDescriptor>& found = *opened;
  if (!found) return false;
  const std::expected<FileStamp, SystemError> now = StampOf(found->Get());
  return now && *now == stamp;
}

}  // namespace crs
