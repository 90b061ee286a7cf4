#include "log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

namespace crs {

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time; gives the length written into `stamp`.
std::size_t FormatStamp(char (&stamp)[64]) {
  static const bool zoneRead = (tzset(), true);  // localtime_r, unlike localtime, need not read TZ
  (void)zoneRead;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// Writes all of `pieces` to standard error, going on after a partial write. A failure
// is dropped: there is nowhere left to report it.
void WriteAll(std::vector<iovec>& pieces) {
  iovec* next = pieces.data();
  std::size_t left = pieces.size();
  while (left > 0) {
    const ssize_t written = writev(STDERR_FILENO, next, static_cast<int>(std::min<std::size_t>(left, IOV_MAX)));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    auto done = static_cast<std::size_t>(written);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

}  // namespace

void Log(std::initializer_list<std::string_view> parts) {
  char stamp[64];
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 2);
  pieces.push_back({stamp, FormatStamp(stamp)});

  bool endsWithLineFeed = false;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;  // so the last piece tells how the message ends
    pieces.push_back({const_cast<char*>(part.data()), part.size()});
    endsWithLineFeed = part.back() == '\n';
  }
  static char lineFeed = '\n';
  if (!endsWithLineFeed) pieces.push_back({&lineFeed, 1});

  WriteAll(pieces);
}

}  // namespace crs
