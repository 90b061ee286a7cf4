// SPDX-License-Identifier: Apache-2.0
#pragma once
// One experiment's manifest read and named as the run needs it, and the file as it was
// read, which tells whether it is still the one read.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "name_reader/manifest_name.hpp"
#include "system/file_io.hpp"
#include "system/system_calls.hpp"

namespace crs {

// One experiment's manifest as the run needs it. kManifest: read whole, `childData` its
// bytes, and `name` its name or, with `error`, why it has none. kNone: the experiment has
// no manifest or, with `error`, one that could not be opened or read.
struct ManifestRead {
  enum class Found : std::uint8_t { kNone, kManifest };
  Found found = Found::kNone;
  std::string childData;
  ManifestName name;  // its position is where a report places the name, also an empty one
  std::optional<Error> error;
};

// Asked of a manifest at `path` that the run reads itself, once it is open (the file
// `identity`, where the system could tell) and before a byte of it is read: whether it
// changed the file (so that its size is asked again), or an error to give in its place.
// The run learns so whether the manifest is a combined file that it writes.
using BeforeReading =
    std::function<std::expected<bool, Error>(const std::string& path, const std::optional<FileIdentity>& identity)>;

// Reads and names the manifest at `path` beneath the directory `root`, asking `before`
// first where it is given.
ManifestRead ReadManifest(int root, const std::string& path, const BeforeReading& before = {});

// Reads and names the manifest at `path` whose open gave `opened`, asking `before` first
// where it is given; `size`, where the caller has just asked it of the open file (with
// `before`, it is asked here).
ManifestRead ReadOpenedManifest(Result<std::optional<FileDescriptor>> opened, const std::string& path,
                                const BeforeReading& before = {}, std::optional<off_t> size = std::nullopt);

// The file as it was when it was read: a change since shows in one of these.
struct FileStamp {
  FileIdentity identity;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};

// The file open at `descriptor` as it is now, or why fstat could not say.
std::expected<FileStamp, SystemError> StampOf(int descriptor);

// Whether the manifest at `path` beneath `root` is still the file `stamp` that was read.
bool Unchanged(int root, const std::string& path, const FileStamp& stamp);

}  // namespace crs
