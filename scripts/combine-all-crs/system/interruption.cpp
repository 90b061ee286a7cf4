// SPDX-License-Identifier: Apache-2.0
#include "system/interruption.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace crs {

namespace {

constexpr std::array kCaught = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> gCaught{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The pipe that the handler writes a byte to, so that a wait in poll sees the signal
// even when it came just before the wait began; -1 before CatchInterruptions.
std::array<int, 2> gWake{-1, -1};

void Record(int number) noexcept {
  const int saved = errno;
  int none = 0;
  gCaught.compare_exchange_strong(none, number);  // the first one counts
  if (gWake[1] >= 0) {
    const ssize_t woken = ::write(gWake[1], "!", 1);  // a full pipe has woken its waiter already
    (void)woken;
  }
  errno = saved;
}

sigset_t CaughtSet() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kCaught) sigaddset(&set, number);
  return set;
}

}  // namespace

void CatchInterruptions() {
  if (gWake[0] < 0 && ::pipe2(gWake.data(), O_CLOEXEC | O_NONBLOCK) != 0) gWake = {-1, -1};
  struct sigaction action{};
  action.sa_handler = Record;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait returns with EINTR
  for (const int number : kCaught) (void)::sigaction(number, &action, nullptr);
  // A parent may have left them blocked, which would keep them from the run for good.
  const sigset_t caught = CaughtSet();
  (void)::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

Error Interrupted() { return Error{.what = "interrupted", .kind = ErrorKind::kInterrupted}; }

int Interruption() noexcept { return gCaught.load(std::memory_order_relaxed); }

int InterruptionDescriptor() noexcept { return gWake[0]; }

bool AwaitInterruption(int milliseconds) noexcept {
  pollfd wake{.fd = gWake[0], .events = POLLIN, .revents = 0};
  if (Interruption() == 0) (void)::poll(&wake, 1, milliseconds);  // a negative descriptor: a plain sleep
  return Interruption() != 0;
}

std::string_view InterruptionName(int number) noexcept {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void RaiseInterruption() noexcept {
  const int number = Interruption();
  if (number == 0) return;
  (void)std::signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)std::raise(number);
}

InterruptionsKept::InterruptionsKept() noexcept {
  const sigset_t caught = CaughtSet();
  (void)::pthread_sigmask(SIG_BLOCK, &caught, &previous_);
}

InterruptionsKept::~InterruptionsKept() { (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace crs
