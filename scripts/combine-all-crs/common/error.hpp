// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type of the tool: a message, formatted where the failure is found.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace crs {

// A place in a file, line and column counted from 1; line 0 for none.
struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// What a one-line report of an error needs beside its message, which stays as the log
// shows it.
struct ErrorDetail {
  // Where the message opens with the file's path (and the place in it), "PATH: " or
  // "PATH:LINE:COLUMN: ", the place as numbers and where the rest begins.
  SourcePosition position;
  std::uint32_t problemStart = 0;
  // Where the message echoes a manifest's text, [echoBegin, echoEnd): a report cuts it short.
  std::uint32_t echoBegin = 0;
  std::uint32_t echoEnd = 0;
  // Why a child could not be started, which its empty error output leaves unsaid.
  std::string cause;
};

// An ErrorDetail held apart, or none, so that an error without one costs no more to
// pass on than a pointer: errors pass through every step of the name reader.
class ErrorDetails {
 public:
  ErrorDetails() = default;
  ErrorDetails(const ErrorDetails& other) {
    if (other.detail_) detail_ = std::make_unique<ErrorDetail>(*other.detail_);
  }
  ErrorDetails(ErrorDetails&&) noexcept = default;
  ErrorDetails& operator=(const ErrorDetails& other) {
    if (this != &other) detail_ = other.detail_ ? std::make_unique<ErrorDetail>(*other.detail_) : nullptr;
    return *this;
  }
  ErrorDetails& operator=(ErrorDetails&&) noexcept = default;
  ~ErrorDetails() = default;

  // The detail, none when nothing was set.
  [[nodiscard]] const ErrorDetail* Get() const { return detail_.get(); }
  // The detail to set, made on first use.
  ErrorDetail& Set() {
    if (!detail_) detail_ = std::make_unique<ErrorDetail>();
    return *detail_;
  }

 private:
  std::unique_ptr<ErrorDetail> detail_;
};

struct Error {
  std::string message;
  // Set when memory ran out: the one failure that ends even a step whose failures
  // are otherwise ignored.
  bool outOfMemory = false;
  ErrorDetails details = {};  // NOLINT(readability-redundant-member-init): g++ warns of an Error{message} without it
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// What every failure to allocate says, wherever it happens.
inline constexpr std::string_view kOutOfMemoryMessage = "cannot allocate memory";

// The one error of running out of memory: the parts of `lead` that say what failed
// (e.g. {path, ": "}), then kOutOfMemoryMessage, marked as out of memory. Making it
// allocates too: when even that fails, std::bad_alloc goes on to the run's last catch.
inline Error OutOfMemory(std::initializer_list<std::string_view> lead = {}) {
  std::size_t size = kOutOfMemoryMessage.size();
  for (const std::string_view part : lead) size += part.size();
  std::string message;
  message.reserve(size);
  for (const std::string_view part : lead) message.append(part);
  message.append(kOutOfMemoryMessage);
  return Error{.message = std::move(message), .outOfMemory = true};
}

}  // namespace crs
