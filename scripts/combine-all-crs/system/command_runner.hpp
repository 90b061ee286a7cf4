// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs the system's utilities as child processes.

#include <sys/types.h>

#include <cstddef>
#include <expected>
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
// when the command gave it a descriptor). It owns the child's pid: Wait reaps it; a
// child that its owner leaves unwaited is no longer wanted (a listing started ahead of a
// run that stopped), and is killed and reaped when the owner goes, so that it neither
// outlives the run nor, hanging, keeps it from ending.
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

  // Waits for the child to end: its wait status, or why the wait failed.
  std::expected<int, SystemError> Wait();
  // Kills the child, closes its streams and reaps it, unless it was reaped already.
  void End() noexcept;

  FileDescriptor out;
  FileDescriptor err;

 private:
  pid_t pid_;
};

// Starts `command`'s program directly (no shell), standard input from the command's
// descriptor or the null device, its error output, and its standard output unless the
// command gives a descriptor for it, into pipes of which the child alone holds the write
// ends; a pipe of `expectedOutput` bytes and more is enlarged. Logs nothing: a failure
// to start is the error's, its cause in the report; running out of memory is
// CommandOutOfMemory(), and then no child was started.
Result<Child> StartChild(const Command& command, std::size_t expectedOutput);

// StartChild for a child of the run's own turn, as ExecuteCommand starts it: a failure
// is logged as ExecuteCommand logs it. A print still owed (system/log's Owe), whose child
// may hold the one process or the descriptors that this start needs, is settled first
// when the start fails, and the start tried again, so that a start fails only where it
// failed with one child at a time.
Result<Child> StartInTurn(const Command& command, std::size_t expectedOutput = 0);

// Reads the child's output streams to their end and waits for it; gives its standard
// output, captured into the room of `spare` (empty when the command gave it a
// descriptor). Success is exit status 0 and nothing else; a failure logs the child's
// error output when `logFailure`.
Result<std::string> Collect(Child& child, std::size_t expectedOutput, bool logFailure, std::string spare = {});

// Runs `command` to completion (StartInTurn, then Collect) and gives its standard output
// exactly as captured: the callers trim it (TrimSpace) or split it, so a large output is
// never copied. Room for `expectedSize` bytes is taken up front. On failure logs "Error
// String: %v" with the captured error output and gives "Unable to execute command, err:
// %v" with the same text, and when the child could not be started, why, as the error's
// cause; when memory runs out (finding the program, building its arguments, starting it,
// holding its output) it gives "Unable to execute command, err: cannot allocate memory",
// marked as out of memory, and logs nothing. The output is captured into the room of
// `spare`, a buffer given back from an earlier run, so that its pages are not taken
// afresh each time.
Result<std::string> ExecuteCommand(const Command& command, std::size_t expectedSize = 0, std::string spare = {});

// "Unable to execute command, err: cannot allocate memory", marked as out of memory.
Error CommandOutOfMemory();

}  // namespace crs
