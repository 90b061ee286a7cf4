// SPDX-License-Identifier: Apache-2.0
#include "run/combined_print.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "system/file_io.hpp"

namespace crs {

Error Changed() { return Error{.what = {}, .outOfMemory = false, .kind = ErrorKind::kOpen}; }

namespace {

// A file in memory for the output of "cat", or none where there is none, or where a
// limit of file size, which a pipe does not know, could cut the output short.
FileDescriptor MemoryFile() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return {};
  return FileDescriptor(::memfd_create("combined print", MFD_CLOEXEC));
}

// Reads the file in memory `output` from its start into the room of `room`, at most as
// many bytes as the room holds: one more than the print's size tells a longer print.
Result<std::string> ReadPrinted(int output, std::string room) {
  int failure = 0;
  room.resize_and_overwrite(room.capacity(), [&](char* buffer, std::size_t size) noexcept {
    std::size_t held = 0;
    while (held < size) {
      const ssize_t count =
          RetryOnInterrupt([&] { return ::pread(output, buffer + held, size - held, static_cast<off_t>(held)); });
      if (count <= 0) {
        if (count < 0) failure = errno;
        break;
      }
      held += static_cast<std::size_t>(count);
    }
    return held;
  });
  // The file in memory cannot be read back: what was printed is not known.
  if (failure != 0) return std::unexpected(Changed());
  return room;
}

}  // namespace

CombinedPrint StartPrint(const CombinedTarget& target, std::size_t size, std::string spare, bool aside) {
  CombinedPrint print{.command = {}, .cat = std::nullopt, .output = {}, .size = size, .printed = std::string()};
  const std::string& filePath = target.filePath;
  try {
    const Opened file = OpenInRepository(target.root, filePath, O_RDONLY);
    if (!file) {
      if (file.error() == Refusal(ENOMEM)) {
        print.printed = std::unexpected(CommandOutOfMemory());
        return print;
      }
      if (file.error() != Refusal(EACCES)) {
        print.printed = std::unexpected(Changed());
        return print;
      }
      print.command = Command{"cat", {filePath}};
    } else {
      if (const std::expected<FileIdentity, SystemError> now = IdentityOf(file->Get()); !now || target.file != *now) {
        print.printed = std::unexpected(Changed());
        return print;
      }
      print.command = Command{.program = "cat", .arguments = {}, .input = file->Get()};
    }
    if (aside) print.output = MemoryFile();
    if (!print.output.IsOpen()) {
      print.printed = ExecuteCommand(print.command, size, std::move(spare));
      return print;
    }
    // One byte beyond the expected output tells a longer one.
    spare.clear();
    spare.reserve(size + 1);
    print.command.output = print.output.Get();
    Result<Child> cat = StartCommand(print.command);
    if (!cat) {
      print.printed = std::unexpected(std::move(cat.error()));
      return print;
    }
    print.cat.emplace(std::move(*cat));
    print.printed = std::move(spare);
  } catch (const std::bad_alloc&) {
    print.printed = std::unexpected(CommandOutOfMemory());
  }
  print.command.input = -1;  // the descriptor is closed once "cat" has it
  return print;
}

Result<std::string> FinishPrint(CombinedPrint& print) {
  if (!print.cat) return std::move(print.printed);
  std::string room = std::move(*print.printed);
  const Result<std::string> finished = FinishCommand(*print.cat, print.command);
  print.cat.reset();
  if (!finished) return std::unexpected(finished.error());
  return ReadPrinted(print.output.Get(), std::move(room));
}

}  // namespace crs
