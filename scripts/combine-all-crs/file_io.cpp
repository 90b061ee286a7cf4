#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "file_error.hpp"

namespace crs {

int OpenFile(const std::string& path, int flags) {
  for (;;) {
    const int descriptor = open(path.c_str(), flags | O_CLOEXEC);
    if (descriptor >= 0 || errno != EINTR) return descriptor;
  }
}

// The size that fstat gives is only a first guess: the file may change while it is
// read, and some files report no size at all.
Result<std::string> ReadToEnd(int descriptor, const std::string& path) {
  struct stat status {};
  std::size_t expected = 0;
  if (fstat(descriptor, &status) == 0 && status.st_size > 0) {
    expected = static_cast<std::size_t>(status.st_size);
  }

  std::string data;
  // One byte beyond the expected size lets the read that finds the end run without growing.
  std::size_t capacity = expected + 1;
  bool ended = false;
  int readError = 0;
  while (!ended) {
    std::size_t filled = data.size();
    data.resize_and_overwrite(capacity, [&](char* buffer, std::size_t room) noexcept {
      while (filled < room) {
        const ssize_t count = read(descriptor, buffer + filled, room - filled);
        if (count > 0) {
          filled += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
          continue;
        } else {
          if (count < 0) readError = errno;
          ended = true;
          break;
        }
      }
      return filled;
    });
    capacity = std::max(2 * capacity, std::size_t{4096});
  }
  if (readError != 0) return std::unexpected(FileError("read", path, readError));
  return data;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int descriptor = OpenFile(path, O_RDONLY);
  if (descriptor < 0) return std::unexpected(FileError("open", path, errno));
  Result<std::string> data = ReadToEnd(descriptor, path);
  close(descriptor);
  return data;
}

}  // namespace crs
