// SPDX-License-Identifier: Apache-2.0
#pragma once
// The log: one record per message on standard error, "YYYY/MM/DD HH:MM:SS " in local
// time, the message, and a line feed unless the message already ends with one.

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "system/system_calls.hpp"

namespace crs {

// The most parts a record may be made of: with the stamp and the line feed, a record
// is still one writev.
inline constexpr std::size_t kMaxLogParts = 14;
static_assert(kMaxLogParts + 2 <= kMaxWriteParts);
// ...and of a program line, which adds the name, its colon and the line feed.
inline constexpr std::size_t kMaxProgramLineParts = kMaxWriteParts - 3;

// Output owed ahead of any other: a record whose bytes a child still makes while the run
// goes on (the print of a combined file). Every record and every line on standard output
// settles it first, so that the output keeps the run's order. At most one is owed at a
// time; `settle` runs once, on the run's thread (the only one that writes output), and
// may write records itself.
void Owe(void (*settle)(void*), void* context) noexcept;
// Settles what is owed, if anything.
void SettleOwed() noexcept;
[[nodiscard]] bool OwesOutput() noexcept;

namespace detail {
// LogError's work; call LogError.
void WriteErrorRecord(std::span<const std::string_view> lead, const Error& error);
// Log's work for any number of parts up to kMaxLogParts; call Log.
void WriteLogRecord(std::span<const std::string_view> parts);
// ProgramLine's work; call ProgramLine.
void WriteProgramLine(std::span<const std::string_view> parts);
}  // namespace detail

// Writes one record made of the parts joined together, with a single writev where the
// stream takes it whole, so records never interleave and a large message is never
// copied. It allocates nothing, so it can report a failure to allocate. A record of
// more than kMaxLogParts parts does not compile: Log({"unable to ", path, "..."}).
template <std::size_t Count>
void Log(const std::string_view (&parts)[Count]) {
  static_assert(Count <= kMaxLogParts, "a log record has at most kMaxLogParts parts");
  detail::WriteLogRecord(parts);
}

// Writes the record of the parts of `lead` followed by the message of `error`, as Log
// does: "unable to ..., err: " and what went wrong, where it did.
template <std::size_t Count>
void LogError(const std::string_view (&lead)[Count], const Error& error) {
  static_assert(Count + kMaxMessageParts <= kMaxLogParts, "a log record has at most kMaxLogParts parts");
  detail::WriteErrorRecord(lead, error);
}

// Writes "combine-all-crs: ", the parts joined and a line feed on standard error with a
// single writev, without a stamp: the program's own word beside the log (a refused
// command line, a check's closing count). Like Log, it allocates nothing, and a failure
// is dropped.
template <std::size_t Count>
void ProgramLine(const std::string_view (&parts)[Count]) {
  static_assert(Count <= kMaxProgramLineParts, "a program line has at most kMaxProgramLineParts parts");
  detail::WriteProgramLine(parts);
}

}  // namespace crs
