// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one error type of the tool: a message, formatted where the failure is found.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace crs {

// A place in a file, line and column counted from 1.
struct SourcePosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  // Set when memory ran out: the one failure that ends even a step whose failures
  // are otherwise ignored.
  bool outOfMemory = false;
  // What a one-line report needs beside the message, which stays as the log shows it.
  // Where the message opens with the file's path (and the place in it), "PATH: " or
  // "PATH:LINE:COLUMN: ", the place as numbers and where the rest begins.
  std::optional<SourcePosition> position = std::nullopt;
  std::size_t problemStart = 0;
  // Where the message echoes a manifest's text, [echoBegin, echoEnd): a report cuts it short.
  std::size_t echoBegin = 0;
  std::size_t echoEnd = 0;
  // Why a child could not be started, which its empty error output leaves unsaid.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of an Error{message} without it
  std::string cause = {};
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace crs
