#pragma once
// Opening and reading files, shared by the run and the name reader.

#include <string>

#include "error.hpp"

namespace crs {

// open(2) that goes on after a signal: an open that blocks (a FIFO waiting for its
// other end) must not fail only because a signal arrived meanwhile.
int OpenFile(const std::string& path, int flags);

// The rest of the open file `descriptor`, read to its end in one buffer, which the
// caller owns; `path` names the file in the "read" error.
Result<std::string> ReadToEnd(int descriptor, const std::string& path);

// The whole file at `path`; the file is closed before this returns.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace crs
