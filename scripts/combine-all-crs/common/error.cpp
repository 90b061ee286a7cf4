// SPDX-License-Identifier: Apache-2.0
#include "common/error.hpp"

#include <charconv>

namespace crs {

Error OutOfMemory(std::initializer_list<std::string_view> lead) {
  std::size_t size = kOutOfMemoryMessage.size();
  for (const std::string_view part : lead) size += part.size();
  std::string what;
  what.reserve(size);
  for (const std::string_view part : lead) what.append(part);
  what.append(kOutOfMemoryMessage);
  return Error{.what = std::move(what), .outOfMemory = true};
}

Error ErrorIn(std::string_view file, SourcePosition position, std::string what) {
  Error error{std::move(what)};
  ErrorDetail& detail = error.details.Set();
  detail.file = file;
  detail.position = position;
  return error;
}

std::span<const std::string_view> MessageParts(const Error& error, MessageBuffer& buffer) {
  std::size_t count = 0;
  const ErrorDetail* detail = error.details.Get();
  if (detail != nullptr && !detail->file.empty()) {
    buffer.parts[count++] = detail->file;
    if (detail->position.line != 0) {
      char* const begin = buffer.numbers.data();
      char* const end = begin + buffer.numbers.size();
      char* at = begin;
      *at++ = ':';
      at = std::to_chars(at, end, detail->position.line).ptr;
      *at++ = ':';
      at = std::to_chars(at, end, detail->position.column).ptr;
      buffer.parts[count++] = std::string_view(begin, static_cast<std::size_t>(at - begin));
    }
    buffer.parts[count++] = ": ";
  }
  buffer.parts[count++] = error.what;
  if (detail != nullptr && detail->quoted) {
    buffer.parts[count++] = " '";
    buffer.parts[count++] = *detail->quoted;
    buffer.parts[count++] = "'";
  }
  return std::span(buffer.parts.data(), count);
}

std::string MessageOf(const Error& error) {
  MessageBuffer buffer;
  std::string message;
  for (const std::string_view part : MessageParts(error, buffer)) message.append(part);
  return message;
}

}  // namespace crs
