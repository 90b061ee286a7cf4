#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "file_error.hpp"

namespace crs {

namespace {

// Larger files cannot be composed (the tree indexes their bytes with 32 bits), and a file
// that never ends, such as a link to /dev/zero, must fail before it takes all memory.
constexpr std::size_t kMaxFileBytes = std::size_t{UINT32_MAX} - 1;

}  // namespace

FileDescriptor OpenFile(const std::string& path, int flags) {
  return FileDescriptor(RetryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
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

std::optional<Result<std::string>> ReadFileIfExists(const std::string& path) {
  const FileDescriptor file = OpenFile(path, O_RDONLY);
  if (!file.IsOpen()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(FileError("open", path, errno));
  }
  return ReadToEnd(file.Get(), path);
}

}  // namespace crs
