// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs the system's utilities as child processes.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "system/system_calls.hpp"

namespace crs {

struct Command {
  std::string program;                 // looked up in the absolute directories of PATH
  std::vector<std::string> arguments;  // passed unchanged, no shell in between
  bool logFailure = true;              // log the "Error String" record of a failure
  int input = -1;                      // the child's standard input; -1: the null device
  int output = -1;                     // the child's standard output; -1: a pipe, captured
};

// A started child and the read ends of its output streams (its standard output's none
// when the command gave it a descriptor). It owns the child's pid: Wait reaps it, and a
// child that its owner leaves unwaited is reaped when the owner goes, its streams closed
// first so that it cannot block on them.
class Child {
 public:
  explicit Child(pid_t pid, FileDescriptor output, FileDescriptor errors) noexcept
      : out(std::move(output)), err(std::move(errors)), pid_(pid) {}
  Child(Child&& other) noexcept
      : out(std::move(other.out)), err(std::move(other.err)), pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Waits for the child to end: its wait status, or none when the wait failed.
  std::optional<int> Wait();

  FileDescriptor out;
  FileDescriptor err;

 private:
  pid_t pid_;
};

// Runs `command` to completion and gives its standard output exactly as captured: the
// callers trim it (TrimSpace) or split it, so a large output is never copied. Room for
// `expectedSize` bytes is taken up front. On failure logs "Error String: %v" with the
// captured error output and gives "Unable to execute command, err: %v" with the same
// text, and when the child could not be started, why, as the error's cause; when
// memory runs out (finding the program, building its arguments, starting it, holding
// its output) it gives "Unable to execute command, err: cannot allocate memory",
// marked as out of memory, and logs nothing. The output is captured into the room of
// `spare`, a buffer given back from an earlier run, so that its pages are not taken
// afresh each time.
Result<std::string> ExecuteCommand(const Command& command, std::size_t expectedSize = 0, std::string spare = {});

// ExecuteCommand in two steps, for a child that runs while the run goes on: starts it,
// or fails as ExecuteCommand does when it cannot...
Result<Child> StartCommand(const Command& command, std::size_t expectedSize = 0);
// ...and reads its streams to their end, waits for it and gives what ExecuteCommand
// gives; its standard output is empty when the command gave it a descriptor.
Result<std::string> FinishCommand(Child& child, const Command& command, std::size_t expectedSize = 0,
                                  std::string spare = {});

// "Unable to execute command, err: cannot allocate memory", marked as out of memory.
Error CommandOutOfMemory();

}  // namespace crs
