// SPDX-License-Identifier: Apache-2.0
#include "system/system_calls.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>

namespace crs {

void FileDescriptor::Close() noexcept {
  // Not retried on EINTR: Linux releases the descriptor whatever close reports.
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

Written WriteAll(int descriptor, std::span<iovec> pieces) {
  auto next = pieces.begin();
  for (;;) {
    while (next != pieces.end() && next->iov_len == 0) ++next;
    if (next == pieces.end()) return {};
    const auto count = static_cast<int>(std::min<std::ptrdiff_t>(pieces.end() - next, IOV_MAX));
    const ssize_t written = RetryOnInterrupt([&] { return ::writev(descriptor, &*next, count); });
    if (written < 0) return std::unexpected(SystemError{errno});
    // A write that takes nothing would spin for ever; no regular file does that.
    if (written == 0) return std::unexpected(SystemError{EIO});
    for (auto done = static_cast<std::size_t>(written); done > 0;) {
      const std::size_t step = std::min(done, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + step;
      next->iov_len -= step;
      done -= step;
      if (next->iov_len == 0) ++next;
    }
  }
}

Written WriteParts(int descriptor, std::span<const std::string_view> parts) {
  std::array<iovec, kMaxWriteParts> pieces{};
  while (!parts.empty()) {
    const std::size_t count = std::min(parts.size(), pieces.size());
    for (std::size_t i = 0; i < count; ++i) {
      // writev only reads the bytes; iovec has no pointer to const.
      pieces[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    if (Written written = WriteAll(descriptor, std::span(pieces.data(), count)); !written) return written;
    parts = parts.subspan(count);
  }
  return {};
}

}  // namespace crs
