// SPDX-License-Identifier: Apache-2.0
#pragma once
// Opening and reading the files of the repository: combined files and manifests.
// Every open stays beneath ./charts, never passes a ".git", and yields a regular file
// (or a directory, which then fails as it is read or written), so that an untrusted tree
// cannot lead the run to a file elsewhere on the machine (the repository's own git hooks
// and configuration among them), or to a device or a FIFO.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_owner.hpp"
#include "common/error.hpp"
#include "common/names.hpp"
#include "system/system_calls.hpp"

namespace crs {

// Why an open beneath ./charts failed: the system refused it (Rule::kSystem, for the
// reason that `number`, an errno, gives), or one of the rules of the repository did.
struct OpenFailure {
  Rule rule = Rule::kSystem;
  int number = 0;
  bool operator==(const OpenFailure&) const = default;
};

// The system's refusal `number`, an errno.
inline OpenFailure Refusal(int number) { return OpenFailure{.rule = Rule::kSystem, .number = number}; }

// A file as the file system knows it, whatever path leads to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An order of identities, to keep them sorted.
inline bool IdentityBefore(const FileIdentity& a, const FileIdentity& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

// The file that `status` describes.
inline FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

// The file open at `descriptor` as the file system knows it, or why fstat could not say.
std::expected<FileIdentity, SystemError> IdentityOf(int descriptor);

// Whether `name` is ".git" in any letter case: the repository's own data (hooks,
// configuration) or a submodule's, which nothing of the run may list or lead into.
bool IsGitName(std::string_view name);

using Opened = std::expected<FileDescriptor, OpenFailure>;

// A directory read entry by entry, which owns its descriptor.
using DirectoryStream = COwner<DIR, ::closedir>;

// The stream of the open directory `directory`, which owns it from then on; null, the
// descriptor closed, when the system gives none.
DirectoryStream StreamOf(FileDescriptor directory);

// Opens `path` beneath the directory `root` with `flags` (O_CLOEXEC and O_NONBLOCK
// added, so that a FIFO never blocks) and insists on a regular file or a directory.
// `path` is relative to `root`; a path as the run names it, "./charts/..." from the
// working directory, is taken relative to `root` as the descriptor of ./charts. Links
// are followed while they stay beneath `root`; no component on the way, in `path` or in
// a link's target, may be named ".git". Signals, and renames elsewhere that race with
// a lookup, are no failure.
Opened OpenInRepository(int root, const std::string& path, int flags);

// OpenInRepository for a combined file, the one kind of file the run writes: after
// every link is followed, the open must land on a file of the last name of `path`, in
// a directory as deep below `root` as the one `path` names (for
// "./charts/CATEGORY/experiments.yaml", on the "experiments.yaml" of a directory
// directly below ./charts), or it fails with Rule::kNotCombinedFile. A link from one combined
// file to another lands so; one to a manifest does not. Decided on the file opened,
// before the caller writes anything to it.
Opened OpenCombinedFile(int root, const std::string& path, int flags);

// The resolution that OpenInRepository uses where the kernel cannot answer alone (a
// link on the way, no openat2): a walk of one component at a time, none followed
// blindly, that sees every name it passes. Exposed for its tests.
Opened OpenBeneathByWalk(int root, std::string_view path, int flags);

// The failure of OpenInRepository to open `path`, as FileError tells it: "open PATH: reason".
Error OpenError(std::string_view path, const OpenFailure& failure);

// The rest of the open file `descriptor`, read to its end in one buffer; `path` names
// the file in the "read" error. `size`, where the caller has just asked it of the file,
// is not asked again.
Result<std::string> ReadToEnd(int descriptor, const std::string& path, std::optional<off_t> size = std::nullopt);

// Stands for the existence test of a manifest and the open of the name reader's
// whole-file read, in one open beneath `root`: the open error, or the open file, or
// none when the file does not exist ("no such file or directory", also for a dangling
// link).
Result<std::optional<FileDescriptor>> OpenFileIfExists(int root, const std::string& path);

}  // namespace crs
