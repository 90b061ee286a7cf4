// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type of the tool: a message, formatted where the failure is found.

#include <expected>
#include <string>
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

}  // namespace crs
