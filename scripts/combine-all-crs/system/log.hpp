// SPDX-License-Identifier: Apache-2.0
#pragma once
// The log: one record per message on standard error, "YYYY/MM/DD HH:MM:SS " in local
// time, the message, and a line feed unless the message already ends with one.

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace crs {

// The most parts a record may be made of.
inline constexpr std::size_t kMaxLogParts = 14;

// Writes one record made of the parts (at most kMaxLogParts) joined together, with a
// single writev where the stream takes it whole, so records never interleave and a
// large message is never copied. It allocates nothing, so it can report a failure
// to allocate.
void Log(std::initializer_list<std::string_view> parts);

}  // namespace crs
