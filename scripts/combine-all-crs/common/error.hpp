// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type of the tool: a message, formatted where the failure is found.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace crs {

struct Error {
  std::string message;
  // Set when memory ran out: the one failure that ends even a step whose failures
  // are otherwise ignored.
  bool outOfMemory = false;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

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
