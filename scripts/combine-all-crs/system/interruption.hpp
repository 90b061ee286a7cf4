// SPDX-License-Identifier: Apache-2.0
#pragma once
// The signals that end a run before its end but that a report document must outlive
// (SIGTERM, SIGINT, SIGHUP: a cancelled or timed-out CI job): caught, the handler only
// records which came, and every wait of the run that may block sees it and gives up, so
// that the run stops, writes its document and then ends by the same signal.

#include <csignal>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// Catches the signals for the rest of the process, without SA_RESTART, so that a wait
// in a system call returns and sees the record; unblocks them where a parent left them
// blocked.
void CatchInterruptions();

// The signal caught, or 0 when none came (or none is caught).
int Interruption() noexcept;

// A descriptor that becomes readable once a signal is caught, for a wait in poll to
// watch beside what it waits for; -1 when none is caught.
int InterruptionDescriptor() noexcept;

// Waits `milliseconds` or until a signal is caught, whichever comes first; gives
// whether one was caught.
bool AwaitInterruption(int milliseconds) noexcept;

// The error of a wait that a caught signal ended: the run stops and tells the signal
// alone, not this error (kind kInterrupted, which no record shows).
Error Interrupted();

// "SIGTERM", "SIGINT" or "SIGHUP" for the signal `number`.
std::string_view InterruptionName(int number) noexcept;

// Ends the process by the signal caught, its default action restored, so that its status
// is what it would have been uncaught (128 + N); returns when none came.
void RaiseInterruption() noexcept;

// Keeps the caught signals from the threads started while it lives (they inherit the
// mask), so that each reaches the run's own thread, whose waits must see it.
class InterruptionsKept {
 public:
  InterruptionsKept() noexcept;
  ~InterruptionsKept();
  InterruptionsKept(const InterruptionsKept&) = delete;
  InterruptionsKept& operator=(const InterruptionsKept&) = delete;
  InterruptionsKept(InterruptionsKept&&) = delete;
  InterruptionsKept& operator=(InterruptionsKept&&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace crs
