#pragma once
// Opening and reading files, for the run's combined files and manifests.

#include <optional>
#include <string>

#include "error.hpp"
#include "system_calls.hpp"

namespace crs {

// open(2) with O_CLOEXEC, resumed after a signal: an open that blocks (a FIFO waiting
// for its other end) must not fail only because a signal arrived meanwhile. The
// descriptor is not open on failure, and errno tells why.
FileDescriptor OpenFile(const std::string& path, int flags);

// The rest of the open file `descriptor`, read to its end in one buffer; `path` names
// the file in the "read" error.
Result<std::string> ReadToEnd(int descriptor, const std::string& path);

// Stands for the existence test of a manifest and the whole-file read of the name
// reader, in one open: nothing when the file does not exist ("no such file or
// directory", also for a dangling link), else its bytes or the open or read error.
std::optional<Result<std::string>> ReadFileIfExists(const std::string& path);

}  // namespace crs
