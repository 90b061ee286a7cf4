// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs the system's utilities as child processes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace crs {

struct Command {
  std::string program;                 // looked up in the absolute directories of PATH
  std::vector<std::string> arguments;  // passed unchanged, no shell in between
  bool logFailure = true;              // log the "Error String" record of a failure
  int input = -1;                      // the child's standard input; -1: the null device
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

// "Unable to execute command, err: cannot allocate memory", marked as out of memory.
Error CommandOutOfMemory();

}  // namespace crs
