// SPDX-License-Identifier: Apache-2.0
#pragma once
// A file in memory that a child writes as its standard output and the run reads in
// place, without copying: made once, written over from its start by each child.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "system/system_calls.hpp"

namespace crs {

class MemoryFile {
 public:
  // The file, or none where the system makes none (or cannot seal it), or where a limit
  // of file size would bind what a child writes into it.
  static std::optional<MemoryFile> Make() noexcept;

  MemoryFile(MemoryFile&& other) noexcept
      : file_(std::move(other.file_)),
        view_(std::exchange(other.view_, nullptr)),
        viewSize_(std::exchange(other.viewSize_, 0)) {}
  MemoryFile& operator=(MemoryFile&&) = delete;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  // The descriptor for the next child's standard output, set back to the file's start.
  std::expected<int, SystemError> Rewound() noexcept;
  // What was written since Rewound: the bytes from the start to where the writing
  // ended, seen in place; valid until the next Rewound.
  std::expected<std::string_view, SystemError> Written() noexcept;

 private:
  explicit MemoryFile(FileDescriptor file) noexcept : file_(std::move(file)) {}

  FileDescriptor file_;
  // The file mapped from its start: it is never cut shorter (sealed), so the view never
  // reaches beyond its end, whoever still holds the file.
  void* view_ = nullptr;
  std::size_t viewSize_ = 0;
};

}  // namespace crs
