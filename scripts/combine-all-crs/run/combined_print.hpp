// SPDX-License-Identifier: Apache-2.0
#pragma once
// The print of a category's combined file through "cat", which the log shows: started
// once the file is written, it may run while the run goes on with the next category.

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "run/combined_file.hpp"
#include "system/command_runner.hpp"
#include "system/system_calls.hpp"

namespace crs {

// The error of a combined file whose path no longer leads to the file the run wrote: of
// kind open, which no child's failure has, and without words, which its record has ("it
// changed while being printed"); it allocates nothing.
Error Changed();

// A print of a combined file of `size` bytes: "cat" still running, its output going to a
// file in memory, or done, with what it printed.
struct CombinedPrint {
  Command command;
  std::optional<Child> cat;  // running: its output goes to `output`
  FileDescriptor output;
  std::size_t size = 0;
  // Done: what "cat" printed, or why nothing. Running: the room its output is read into.
  Result<std::string> printed;
};

// Starts "cat" of the combined file of `target`, whose size is `size`, or Changed() when
// its path no longer leads to the file the run wrote. "cat" is handed the file itself,
// opened beneath ./charts, as its standard input: a name that someone who may write the
// tree points elsewhere meanwhile (a link to a FIFO outside, which would block it for
// ever) leads it nowhere. Only where the file may not be read (its mode denies it) is
// "cat" given the path, so that its complaint is the one logged. With `aside`, its
// output goes to a file in memory, so that it runs on without the run; without, or where
// there is no such file (or a limit of file size would bind it), through a pipe, and the
// print is done on return. Room for the output is taken here, in `spare`'s, so that
// finishing allocates nothing more unless "cat" complains at length; building the
// command fails as its run does when memory runs out.
CombinedPrint StartPrint(const CombinedTarget& target, std::size_t size, std::string spare, bool aside);

// Waits for the print to end, and gives what "cat" printed, as ExecuteCommand gives it.
Result<std::string> FinishPrint(CombinedPrint& print);

}  // namespace crs
