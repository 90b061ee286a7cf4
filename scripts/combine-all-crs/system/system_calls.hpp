// SPDX-License-Identifier: Apache-2.0
#pragma once
// The system calls that every unit needs, each in one form: a descriptor that closes
// itself, a call resumed after a signal, and a write of every byte.

#include <sys/uio.h>

#include <cerrno>
#include <span>
#include <utility>

namespace crs {

// Owns an open descriptor (or none, -1) and closes it on every way out.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }

  [[nodiscard]] int Get() const noexcept { return descriptor_; }
  [[nodiscard]] bool IsOpen() const noexcept { return descriptor_ >= 0; }
  // Gives the descriptor up to a new owner, which closes it.
  [[nodiscard]] int Release() noexcept { return std::exchange(descriptor_, -1); }
  void Close() noexcept;

 private:
  int descriptor_ = -1;
};

// Calls `call` until it succeeds or fails with anything but EINTR: a signal that
// arrives while the tool waits must not turn into a failure.
template <class Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Writes every byte of `pieces` to `descriptor` with as few writev calls as the file
// takes, resuming after short writes; gives 0 or the errno of the write that failed.
// `pieces` is used up on the way.
int WriteAll(int descriptor, std::span<iovec> pieces);

}  // namespace crs
