#include "file_io.hpp"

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

#include "file_error.hpp"

namespace crs {

namespace {

// Larger files cannot be composed (the tree indexes their bytes with 32 bits), and a file
// that never ends must fail before it takes all memory.
constexpr std::size_t kMaxFileBytes = std::size_t{UINT32_MAX} - 1;

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinks = 40;

Opened FromCall(int descriptor) {
  if (descriptor < 0) return std::unexpected(errno);
  return FileDescriptor(descriptor);
}

Opened OpenBeneathByKernel(int root, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return FromCall(RetryOnInterrupt(
      [&] { return static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)); }));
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

// The target of the link `name` in `directory`, or the errno of reading it.
std::expected<std::string, int> LinkTarget(int directory, const std::string& name) {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(length) == target.size()) return std::unexpected(ENAMETOOLONG);
  return std::string(target.data(), static_cast<std::size_t>(length));
}

}  // namespace

Opened OpenBeneathByWalk(int root, std::string_view path, int flags) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.starts_with('/')) return std::unexpected(EXDEV);
  std::vector<std::string> pending;  // what is left to walk, the next component last
  PushComponents(pending, path);
  std::vector<FileDescriptor> walked;  // the directories entered below `root`
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const int directory = walked.empty() ? root : walked.back().Get();
    if (name == "..") {
      if (walked.empty()) return std::unexpected(EXDEV);
      walked.pop_back();
      continue;
    }
    const bool last = pending.empty();
    const int descriptor = RetryOnInterrupt([&] {
      return ::openat(directory, name.c_str(), (last ? flags : O_PATH | O_CLOEXEC) | O_NOFOLLOW);
    });
    struct stat status {};
    const bool isLink = descriptor < 0 ? errno == ELOOP && ::fstatat(directory, name.c_str(), &status,
                                                                          AT_SYMLINK_NOFOLLOW) == 0 &&
                                             S_ISLNK(status.st_mode)
                                       : ::fstat(descriptor, &status) == 0 && S_ISLNK(status.st_mode);
    FileDescriptor opened(descriptor);
    if (isLink) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      const std::expected<std::string, int> target = LinkTarget(directory, name);
      if (!target) return std::unexpected(target.error());
      if (target->starts_with('/')) return std::unexpected(EXDEV);
      PushComponents(pending, *target);
      if (pending.empty()) pending.emplace_back(".");  // a link to "." names its directory
      continue;
    }
    if (!opened.IsOpen()) return std::unexpected(errno);
    if (last) return opened;
    if (!S_ISDIR(status.st_mode)) return std::unexpected(ENOTDIR);
    walked.push_back(std::move(opened));
  }
  // The path ended in ".." or in a link to a directory: open what was reached.
  const int directory = walked.empty() ? root : walked.back().Get();
  return FromCall(RetryOnInterrupt([&] { return ::openat(directory, ".", flags); }));
}

Opened OpenInRepository(int root, const std::string& path, int flags) {
  flags |= O_CLOEXEC | O_NONBLOCK;
  Opened opened = OpenBeneathByKernel(root, path, flags);
  if (!opened && opened.error() == ENOSYS) opened = OpenBeneathByWalk(root, path, flags);
  // A FIFO without a reader, or a socket, refuses a non-blocking open for writing so.
  if (!opened) return std::unexpected(opened.error() == ENXIO ? kNotRegularFile : opened.error());
  struct stat status {};
  if (::fstat(opened->Get(), &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return std::unexpected(kNotRegularFile);
  return opened;
}

Error OpenError(std::string_view path, int failure) {
  switch (failure) {
    case EXDEV: return Error{"open " + std::string(path) + ": leads outside the repository"};
    case kNotRegularFile: return Error{"open " + std::string(path) + ": not a regular file"};
    default: return FileError("open", path, failure);
  }
}

// The size that fstat gives is only a first guess: the file may change while it is
// read, and some files report no size at all.
Result<std::string> ReadToEnd(int descriptor, const std::string& path) {
  struct stat status {};
  std::size_t expected = 0;
  if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
    expected = static_cast<std::size_t>(status.st_size);
  }

  if (expected > kMaxFileBytes) return std::unexpected(FileError("read", path, EFBIG));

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
          const ssize_t count =
              RetryOnInterrupt([&] { return ::read(descriptor, buffer + filled, room - filled); });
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
      return std::unexpected(FileError("read", path, ENOMEM));
    }
    if (!ended && data.size() > kMaxFileBytes) return std::unexpected(FileError("read", path, EFBIG));
    capacity = std::min(std::max(2 * capacity, std::size_t{4096}), kMaxFileBytes + 1);
  }
  if (readError != 0) return std::unexpected(FileError("read", path, readError));
  return data;
}

std::optional<Result<FileDescriptor>> OpenFileIfExists(int root, const std::string& path) {
  Opened file = OpenInRepository(root, path, O_RDONLY);
  if (!file) {
    if (file.error() == ENOENT) return std::nullopt;
    return std::unexpected(OpenError(path, file.error()));
  }
  return std::move(*file);
}

}  // namespace crs
