// SPDX-License-Identifier: Apache-2.0
#include "run/combined_print.hpp"

#include <fcntl.h>

#include <cerrno>
#include <new>
#include <utility>

#include "system/file_io.hpp"
#include "system/log.hpp"

namespace crs {

Error Changed() { return FileError(Operation::kNone, {}, Rule::kChanged); }

CombinedPrint StartPrint(const CombinedTarget& target, std::size_t size, MemoryFile* output, std::string spare) {
  CombinedPrint print{.command = {}, .cat = std::nullopt, .output = nullptr, .printed = std::string()};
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
      // "cat" could open it no more than the run, and its path might lead elsewhere by
      // then (a FIFO that nobody writes): none is started, and the record of its failure
      // says why in the tool's own words.
      Error refused = FileError(Operation::kPrint, filePath, EACCES);
      LogError({"Error String: "}, refused);
      print.printed = std::unexpected(std::move(refused));
      return print;
    }
    if (const std::expected<FileIdentity, SystemError> now = IdentityOf(file->Get()); !now || target.file != *now) {
      print.printed = std::unexpected(Changed());
      return print;
    }
    print.command = Command{.program = "cat", .arguments = {}, .input = file->Get()};
    // Without a file in memory, or one that cannot be written over, "cat" writes into a
    // pipe and is waited for.
    if (output != nullptr) {
      if (const std::expected<int, SystemError> rewound = output->Rewound()) print.command.output = *rewound;
    }
    if (print.command.output < 0) {
      print.printed = ExecuteCommand(print.command, size, std::move(spare));
      return print;
    }
    Result<Child> cat = StartInTurn(print.command);
    print.command.input = -1;  // the file is closed once "cat" has it
    if (!cat) {
      print.printed = std::unexpected(std::move(cat.error()));
      return print;
    }
    print.cat.emplace(std::move(*cat));
    print.output = output;
  } catch (const std::bad_alloc&) {
    print.printed = std::unexpected(CommandOutOfMemory());
  }
  return print;
}

Result<std::string_view> FinishPrint(CombinedPrint& print) {
  if (!print.cat) {
    if (!print.printed) return std::unexpected(std::move(print.printed.error()));
    return std::string_view(*print.printed);
  }
  // The log settles a print that runs on, and may not throw there: Collect's error of
  // running out of memory allocates its words, which may fail in turn.
  try {
    Result<std::string> finished = Collect(*print.cat, 0, print.command.logFailure);
    print.cat.reset();
    if (!finished) return std::unexpected(std::move(finished.error()));
  } catch (const std::bad_alloc&) {
    print.cat.reset();
    return std::unexpected(OutOfMemory());
  }
  const std::expected<std::string_view, SystemError> written = print.output->Written();
  // The file in memory cannot be seen: what was printed is not known.
  if (!written) return std::unexpected(Changed());
  return *written;
}

}  // namespace crs
