// SPDX-License-Identifier: Apache-2.0
#include "system/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <span>
#include <tuple>
#include <utility>

#include "common/names.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time; gives the length written into `stamp`.
std::size_t FormatStamp(std::span<char, 64> stamp) {
  static const bool zoneRead = (tzset(), true);  // localtime_r, unlike localtime, need not read TZ
  (void)zoneRead;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = {};
  const int length = std::snprintf(stamp.data(), stamp.size(), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

struct Owed {
  void (*settle)(void*) = nullptr;
  void* context = nullptr;
};

Owed& OwedOutput() noexcept {
  static Owed owed;
  return owed;
}

}  // namespace

void Owe(void (*settle)(void*), void* context) noexcept { OwedOutput() = {settle, context}; }

void SettleOwed() noexcept {
  // Taken first: what the settling writes settles nothing again.
  const Owed owed = std::exchange(OwedOutput(), {});
  if (owed.settle != nullptr) owed.settle(owed.context);
}

bool OwesOutput() noexcept { return OwedOutput().settle != nullptr; }

namespace detail {

void WriteLogRecord(std::span<const std::string_view> parts) {
  SettleOwed();
  std::array<char, 64> stamp{};
  std::array<std::string_view, kMaxLogParts + 2> pieces{};
  std::size_t count = 0;
  pieces[count++] = {stamp.data(), FormatStamp(stamp)};

  bool endsWithLineFeed = false;
  for (const std::string_view part : parts.first(std::min(parts.size(), kMaxLogParts))) {
    if (part.empty()) continue;  // so the last piece tells how the message ends
    pieces[count++] = part;
    endsWithLineFeed = part.back() == '\n';
  }
  if (!endsWithLineFeed) pieces[count++] = "\n";

  // A failure is dropped: there is nowhere left to report it.
  std::ignore = WriteParts(STDERR_FILENO, std::span(pieces.data(), count));
}

void WriteErrorRecord(std::span<const std::string_view> lead, const Error& error) {
  std::array<std::string_view, kMaxLogParts> parts{};
  std::size_t count = 0;
  for (const std::string_view part : lead.first(std::min(lead.size(), kMaxLogParts - kMaxMessageParts))) {
    parts[count++] = part;
  }
  MessageBuffer buffer;
  for (const std::string_view part : MessageParts(error, buffer)) parts[count++] = part;
  WriteLogRecord(std::span(parts.data(), count));
}

void WriteProgramLine(std::span<const std::string_view> parts) {
  SettleOwed();
  std::array<std::string_view, kMaxWriteParts> pieces{};
  std::size_t count = 0;
  pieces[count++] = kProgram;
  pieces[count++] = ": ";
  for (const std::string_view part : parts.first(std::min(parts.size(), kMaxProgramLineParts))) pieces[count++] = part;
  pieces[count++] = "\n";
  std::ignore = WriteParts(STDERR_FILENO, std::span(pieces.data(), count));  // dropped, as the log's
}

}  // namespace detail

}  // namespace crs
