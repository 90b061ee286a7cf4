// SPDX-License-Identifier: Apache-2.0
#pragma once
// The print of a category's combined file through "cat", which the log shows: started
// once the file is written, it may run while the run goes on with the next category.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "run/combined_file.hpp"
#include "system/command_runner.hpp"
#include "system/memory_file.hpp"

namespace crs {

// The error of a combined file whose path no longer leads to the file the run wrote, the
// rule Rule::kChanged's: "it changed while being printed". It allocates nothing.
Error Changed();

// A print of a combined file: "cat" still running, its output going to a file in memory,
// or done, its output captured.
struct CombinedPrint {
  Command command;
  std::optional<Child> cat;      // running: its output goes to `output`
  MemoryFile* output = nullptr;  // the run's, where "cat" runs on
  // Done: what "cat" printed, or why nothing.
  Result<std::string> printed;
};

// Starts "cat" of the combined file of `target`, whose size is `size`, or Changed() when
// its path no longer leads to the file the run wrote. "cat" is handed the file itself,
// opened beneath ./charts, as its standard input, never a path: a name that someone who
// may write the tree points elsewhere meanwhile (a link to a FIFO outside, which would
// block it for ever) leads it nowhere. Where the file may not be read (its mode denies
// it) no "cat" is started: the print fails with "cat: PATH: permission denied", logged
// as "Error String: ..." as a failed "cat"'s complaint is. With a file in memory
// `output`, "cat" writes there and runs on without the run; without one, its output is
// captured through a pipe into `spare`'s room and the print is done on return.
// Building the command fails as its run does when memory runs out.
CombinedPrint StartPrint(const CombinedTarget& target, std::size_t size, MemoryFile* output, std::string spare);

// Waits for the print to end, and gives what "cat" printed, as ExecuteCommand gives it,
// seen where it lies: in `print` or in its file in memory, until the next print starts.
// Allocates nothing that can fail unseen: the log settles it.
Result<std::string_view> FinishPrint(CombinedPrint& print);

}  // namespace crs
