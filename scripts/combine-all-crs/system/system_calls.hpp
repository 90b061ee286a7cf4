// SPDX-License-Identifier: Apache-2.0
#pragma once
// The system calls that every unit needs, each in one form: a descriptor that closes
// itself, a call resumed after a signal, and a write of every byte.

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace crs {

// A refusal of the system, by its errno: the form in which a call of this layer hands up
// a failure that its caller words.
struct SystemError {
  int number = 0;
  bool operator==(const SystemError&) const = default;
};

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

// What a write gives: done, or the system's refusal.
using Written = std::expected<void, SystemError>;

// Writes every byte of `pieces` to `descriptor` with as few writev calls as the file
// takes, resuming after short writes; gives the refusal of the write that failed.
// `pieces` is used up on the way.
Written WriteAll(int descriptor, std::span<iovec> pieces);

// The most parts that WriteParts hands to a single writev.
inline constexpr std::size_t kMaxWriteParts = 16;

// Writes `parts` one after the other to `descriptor`; gives the refusal of the failed write.
// Up to kMaxWriteParts parts go in one writev where the file takes them whole, so that
// a log record never interleaves with another; more go kMaxWriteParts at a time. It
// allocates nothing, so it can report a failure to allocate.
Written WriteParts(int descriptor, std::span<const std::string_view> parts);
inline Written WriteParts(int descriptor, std::initializer_list<std::string_view> parts) {
  return WriteParts(descriptor, std::span(parts.begin(), parts.size()));
}

}  // namespace crs
