// SPDX-License-Identifier: Apache-2.0
#include "system/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace crs {

std::optional<MemoryFile> MemoryFile::Make() noexcept {
  // A limit of file size binds what a child writes here, as it does not through a pipe.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return std::nullopt;
  FileDescriptor file(::memfd_create("combined print", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.IsOpen()) return std::nullopt;
  // Nobody may cut it shorter, nor seal it further: a child that left a process behind
  // holding it could otherwise pull pages from under the view.
  if (::fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) return std::nullopt;
  return MemoryFile(std::move(file));
}

MemoryFile::~MemoryFile() {
  if (view_ != nullptr) ::munmap(view_, viewSize_);
}

std::expected<int, SystemError> MemoryFile::Rewound() noexcept {
  if (::lseek(file_.Get(), 0, SEEK_SET) != 0) return std::unexpected(SystemError{errno});
  return file_.Get();
}

std::expected<std::string_view, SystemError> MemoryFile::Written() noexcept {
  const off_t end = ::lseek(file_.Get(), 0, SEEK_CUR);
  struct stat status{};
  if (end < 0 || ::fstat(file_.Get(), &status) != 0) return std::unexpected(SystemError{errno});
  // Written over an earlier, longer output, the file reaches beyond this one's end.
  const auto length = static_cast<std::size_t>(std::min(end, status.st_size));
  if (length > viewSize_) {
    const auto size = static_cast<std::size_t>(status.st_size);
    if (view_ == nullptr) {
      void* const view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, file_.Get(), 0);
      if (view == MAP_FAILED) return std::unexpected(SystemError{errno});
      view_ = view;
    } else {
      // Grown, the view keeps the pages that it maps already: only the new ones are
      // mapped now (a failure there only leaves them to be faulted in when read).
      void* const view = ::mremap(view_, viewSize_, size, MREMAP_MAYMOVE);
      if (view == MAP_FAILED) return std::unexpected(SystemError{errno});
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      const std::size_t mapped = viewSize_ / page * page;
      (void)::madvise(static_cast<char*>(view) + mapped, size - mapped, MADV_POPULATE_READ);
      view_ = view;
    }
    viewSize_ = size;
  }
  return std::string_view(static_cast<const char*>(view_), length);
}

}  // namespace crs
