// SPDX-License-Identifier: Apache-2.0
#include "system/file_io.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace crs {

namespace {

// Larger files cannot be composed (the tree indexes their bytes with 32 bits), and a file
// that never ends must fail before it takes all memory.
constexpr std::size_t kMaxFileBytes = std::size_t{UINT32_MAX} - 1;

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinks = 40;

std::unexpected<OpenFailure> Refused(int number) { return std::unexpected(Refusal(number)); }
std::unexpected<OpenFailure> Broken(Rule rule) { return std::unexpected(OpenFailure{.rule = rule, .number = 0}); }

Opened FromCall(int descriptor) {
  if (descriptor < 0) return Refused(errno);
  return FileDescriptor(descriptor);
}

// How often an open that a rename elsewhere on the machine disturbed is tried again
// before the walk, which no rename disturbs, takes over.
constexpr int kKernelAttempts = 4;

// The kernel's resolution beneath `root`, for a path without a link on the way: one met
// fails with ELOOP, as a walk then has to see the names its target passes. EAGAIN means
// that a rename raced with a lookup through "..".
Opened OpenBeneathByKernel(int root, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  Opened opened = Refused(EAGAIN);
  for (int attempt = 0; attempt < kKernelAttempts && !opened && opened.error() == Refusal(EAGAIN); ++attempt) {
    opened = FromCall(
        RetryOnInterrupt([&] { return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how)); }));
  }
  return opened;
}

bool PassesGit(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (IsGitName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Where an open lands beneath its root: how many directories below it the file lies,
// and its name there.
struct Landing {
  std::size_t depth = 0;
  std::string_view name;
};

// Where `path` leads when no link is on the way; none when it climbs with "..", which
// only a link may do.
std::optional<Landing> LandingOf(std::string_view path) {
  Landing landing;
  bool named = false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") {
      if (named) ++landing.depth;
      landing.name = component;
      named = true;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!named) return std::nullopt;
  return landing;
}

// Puts the components of `path` in front of `pending`, which is kept in reverse order.
void PushComponents(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

// The target of the link `name` in `directory`, or why it cannot be read.
std::expected<std::string, OpenFailure> LinkTarget(int directory, const std::string& name) {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
  if (length < 0) return Refused(errno);
  if (static_cast<std::size_t>(length) == target.size()) return Refused(ENAMETOOLONG);
  return std::string(target.data(), static_cast<std::size_t>(length));
}

// One component of a walk, opened without following a link: as a path on the way, for
// its use at the end.
struct Component {
  FileDescriptor opened;
  OpenFailure failure;  // why it could not be opened
  bool isLink = false;
  bool isDirectory = false;
};

Component OpenComponent(int directory, const std::string& name, bool last, int flags) {
  Component component;
  component.opened = FileDescriptor(RetryOnInterrupt(
      [&] { return ::openat(directory, name.c_str(), (last ? flags : O_PATH | O_CLOEXEC) | O_NOFOLLOW); }));
  struct stat status{};
  if (component.opened.IsOpen()) {
    if (::fstat(component.opened.Get(), &status) != 0) status = {};
  } else {
    component.failure = Refusal(errno);
    // Opened for its use rather than as a path, a link refuses with ELOOP.
    if (component.failure != Refusal(ELOOP) || ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return component;
    }
  }
  component.isLink = S_ISLNK(status.st_mode);
  component.isDirectory = S_ISDIR(status.st_mode);
  return component;
}

// Puts the target of the link `name` in `directory` in front of `pending`.
std::expected<void, OpenFailure> FollowLink(int directory, const std::string& name, std::vector<std::string>& pending) {
  const std::expected<std::string, OpenFailure> target = LinkTarget(directory, name);
  if (!target) return std::unexpected(target.error());
  if (target->starts_with('/')) return Broken(Rule::kOutside);
  PushComponents(pending, *target);
  // A last link to "." names its own directory, which is then what the path leads to.
  if (pending.empty()) pending.emplace_back(".");
  return {};
}

// Where a walk landed: the name of the file it opened (empty for a directory reached by
// "..", or by a link to a directory) and how many directories below its root that lies.
struct Landed {
  std::string name;
  std::size_t depth = 0;
};

// The walk of OpenBeneathByWalk, which holds its components in strings; where it
// landed goes to `landed`.
Opened WalkBeneath(int root, std::string_view path, int flags, Landed& landed) {
  if (path.empty()) return Refused(ENOENT);
  if (path.starts_with('/')) return Broken(Rule::kOutside);
  std::vector<std::string> pending;  // what is left to walk, the next component last
  PushComponents(pending, path);
  std::vector<FileDescriptor> walked;  // the directories entered below `root`
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (IsGitName(name)) return Broken(Rule::kGit);
    if (name == "..") {
      if (walked.empty()) return Broken(Rule::kOutside);
      walked.pop_back();
      continue;
    }
    const int directory = walked.empty() ? root : walked.back().Get();
    const bool last = pending.empty();
    Component component = OpenComponent(directory, name, last, flags);
    if (component.isLink) {
      if (++links > kMaxLinks) return Refused(ELOOP);
      if (auto followed = FollowLink(directory, name, pending); !followed) return std::unexpected(followed.error());
    } else if (!component.opened.IsOpen()) {
      return std::unexpected(component.failure);
    } else if (last) {
      landed = {.name = name, .depth = walked.size()};
      return std::move(component.opened);
    } else if (!component.isDirectory) {
      return Refused(ENOTDIR);
    } else {
      walked.push_back(std::move(component.opened));
    }
  }
  // The path ended in ".." or in a link to a directory: open what was reached, a
  // directory, which no file name stands for.
  landed = {.name = {}, .depth = walked.size()};
  const int directory = walked.empty() ? root : walked.back().Get();
  return FromCall(RetryOnInterrupt([&] { return ::openat(directory, ".", flags); }));
}

// OpenBeneathByWalk that, given `wanted`, fails with Rule::kNotCombinedFile where it lands
// elsewhere.
Opened OpenBeneathByWalk(int root, std::string_view path, int flags, const std::optional<Landing>& wanted) {
  // Without memory for them the walk fails as an open that the kernel refuses so.
  try {
    Landed landed;
    Opened opened = WalkBeneath(root, path, flags, landed);
    if (opened && wanted && (landed.depth != wanted->depth || landed.name != wanted->name)) {
      return Broken(Rule::kNotCombinedFile);
    }
    return opened;
  } catch (const std::bad_alloc&) {
    return Refused(ENOMEM);
  }
}

// OpenInRepository, which insists with `combined` on landing where `path` names.
Opened OpenBeneath(int root, const std::string& path, int flags, bool combined) {
  const std::size_t prefix =
      path.starts_with(kChartsRoot) && path.size() > kChartsRoot.size() && path[kChartsRoot.size()] == '/'
          ? kChartsRoot.size() + 1
          : 0;
  const char* relative = path.c_str() + prefix;
  flags |= O_CLOEXEC | O_NONBLOCK;
  if (PassesGit(relative)) return Broken(Rule::kGit);
  std::optional<Landing> wanted;
  if (combined) {
    wanted = LandingOf(relative);
    if (!wanted) return Broken(Rule::kNotCombinedFile);
  }
  // Without a link on the way, the kernel lands where the path says.
  Opened opened = OpenBeneathByKernel(root, relative, flags);
  // A link on the way, no openat2, or renames that kept disturbing the lookup.
  if (!opened &&
      (opened.error() == Refusal(ELOOP) || opened.error() == Refusal(ENOSYS) || opened.error() == Refusal(EAGAIN))) {
    opened = OpenBeneathByWalk(root, relative, flags, wanted);
  }
  // A FIFO without a reader, or a socket, refuses a non-blocking open for writing so.
  if (!opened)
    return opened.error() == Refusal(ENXIO) ? Broken(Rule::kNotRegularFile) : std::unexpected(opened.error());
  struct stat status{};
  if (::fstat(opened->Get(), &status) != 0) return Refused(errno);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return Broken(Rule::kNotRegularFile);
  return opened;
}

}  // namespace

std::expected<FileIdentity, SystemError> IdentityOf(int descriptor) {
  struct stat status{};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(SystemError{errno});
  return IdentityOf(status);
}

bool IsGitName(std::string_view name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

Opened OpenBeneathByWalk(int root, std::string_view path, int flags) {
  return OpenBeneathByWalk(root, path, flags, std::nullopt);
}

Opened OpenInRepository(int root, const std::string& path, int flags) { return OpenBeneath(root, path, flags, false); }

Opened OpenCombinedFile(int root, const std::string& path, int flags) { return OpenBeneath(root, path, flags, true); }

Error OpenError(std::string_view path, const OpenFailure& failure) {
  if (failure.rule != Rule::kSystem) return FileError(Operation::kOpen, path, failure.rule);
  return FileError(Operation::kOpen, path, failure.number);
}

// The size that fstat gives is only a first guess: the file may change while it is
// read, and some files report no size at all.
Result<std::string> ReadToEnd(int descriptor, const std::string& path, std::optional<off_t> size) {
  if (!size) {
    struct stat status{};
    if (::fstat(descriptor, &status) == 0) size = status.st_size;
  }
  const std::size_t expected = size && *size > 0 ? static_cast<std::size_t>(*size) : 0;

  if (expected > kMaxFileBytes) return std::unexpected(FileError(Operation::kRead, path, EFBIG));

  std::string data;
  // One byte beyond the expected size lets the read that finds the end run without growing.
  std::size_t capacity = expected + 1;
  bool ended = false;
  int readError = 0;
  while (!ended) {
    std::size_t filled = data.size();
    try {
      data.resize_and_overwrite(capacity, [&](char* buffer, std::size_t room) noexcept {
        while (filled < room) {
          const ssize_t count = RetryOnInterrupt([&] { return ::read(descriptor, buffer + filled, room - filled); });
          if (count <= 0) {
            if (count < 0) readError = errno;
            ended = true;
            break;
          }
          filled += static_cast<std::size_t>(count);
        }
        return filled;
      });
    } catch (const std::bad_alloc&) {
      return std::unexpected(FileError(Operation::kRead, path, ENOMEM));
    }
    if (!ended && data.size() > kMaxFileBytes) return std::unexpected(FileError(Operation::kRead, path, EFBIG));
    capacity = std::min(std::max(2 * capacity, std::size_t{4096}), kMaxFileBytes + 1);
  }
  if (readError != 0) return std::unexpected(FileError(Operation::kRead, path, readError));
  return data;
}

Result<std::optional<FileDescriptor>> OpenFileIfExists(int root, const std::string& path) {
  Opened file = OpenInRepository(root, path, O_RDONLY);
  if (!file) {
    if (file.error() == Refusal(ENOENT)) return std::optional<FileDescriptor>();
    return std::unexpected(OpenError(path, file.error()));
  }
  return std::optional<FileDescriptor>(std::move(*file));
}

DirectoryStream StreamOf(FileDescriptor directory) {
  DirectoryStream stream(::fdopendir(directory.Get()));
  if (stream != nullptr) (void)directory.Release();
  return stream;
}

}  // namespace crs
