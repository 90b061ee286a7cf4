#include "combine_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "command_runner.hpp"
#include "file_error.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "manifest_name.hpp"
#include "system_calls.hpp"
#include "unicode_space.hpp"

namespace crs {

namespace {

constexpr std::string_view kChartsRoot = "./charts";
constexpr std::string_view kCombinedFileSuffix = "/experiments.yaml";
constexpr std::string_view kManifestSuffix = "/experiment.yaml";
constexpr std::string_view kNoMemory = "cannot allocate memory";

// Writes `first` and then `second` to `descriptor`; 0 or the errno of the failed write.
int WriteBoth(int descriptor, std::string_view first, std::string_view second = {}) {
  std::array<iovec, 2> pieces{{{const_cast<char*>(first.data()), first.size()},
                               {const_cast<char*>(second.data()), second.size()}}};
  return WriteAll(descriptor, pieces);
}

std::string Joined(std::string_view directory, std::string_view suffix) {
  std::string path;
  path.reserve(directory.size() + suffix.size());
  path.append(directory).append(suffix);
  return path;
}

// A listing entry names a directory below `parent` only when it is `parent`, "/" and a
// name. A name holding a line feed splits into pieces that are not: the empty piece or
// the tail after the line feed, which must never become a path of its own.
bool IsBelow(std::string_view entry, std::string_view parent) {
  return entry.size() > parent.size() + 1 && entry.starts_with(parent) && entry[parent.size()] == '/';
}

// Rebuilds the combined file `filePath` of the category `directory` from its
// experiments; false once a fatal record is written.
bool CombineExperiments(const std::string& directory, const std::string& filePath) {
  if (const Status initialized = InitializeFile(filePath); !initialized) {
    Log({"unable to initialize ", filePath, " file, err: ", initialized.error().message});
    return false;
  }

  const Result<std::vector<std::string>> subDirectories = GetAllSubDirectories(directory);
  if (!subDirectories) {
    Log({"unable to get experiment details, err: ", subDirectories.error().message});
    return false;
  }

  // The names taken so far, hashed so that a category of many experiments stays linear.
  std::unordered_set<std::string> CRNames;
  try {
    CRNames.reserve(subDirectories->size());
  } catch (const std::bad_alloc&) {
    Log({"unable to get experiment details, err: ", kNoMemory});
    return false;
  }
  for (const std::string& subdirectory : *subDirectories) {
    if (!IsBelow(subdirectory, directory)) continue;
    const std::string manifestPath = Joined(subdirectory, kManifestSuffix);
    const std::optional<Result<std::string>> childData = ReadFileIfExists(manifestPath);
    if (!childData) continue;

    Result<std::string> CRName =
        *childData ? GetCRName(**childData, manifestPath) : std::unexpected(childData->error());
    if (!CRName) {
      Log({"unable to extract the CR name, err: ", CRName.error().message});
      return false;
    }
    if (CRName->empty()) {
      Log({"unable to extract the CR name, err: <nil>"});
      return false;
    }
    if (CRNames.contains(*CRName)) continue;

    if (const Status copied = CopyData(filePath, **childData); !copied) {
      Log({"unable to copy data for ", subdirectory, " experiment, err: ", copied.error().message});
      return false;
    }
    try {
      CRNames.insert(std::move(*CRName));
    } catch (const std::bad_alloc&) {
      Log({"unable to copy data for ", subdirectory, " experiment, err: ", kNoMemory});
      return false;
    }
  }
  return true;
}

// Rebuilds one category and prints its combined file; false once a fatal record is
// written. The listing and the names are gone before "cat", whose output is held whole.
bool CombineCategory(const std::string& directory) {
  const std::string filePath = Joined(directory, kCombinedFileSuffix);
  if (!CombineExperiments(directory, filePath)) return false;

  Log({"validating combined charts for: ", directory});
  // The output is the combined file: room for it is taken at once.
  struct stat status {};
  const std::size_t expected =
      ::stat(filePath.c_str(), &status) == 0 && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  const Result<std::string> printed = ExecuteCommand(Command{"cat", {filePath}}, expected);
  // A failed print is no failure of the run: the runner has logged what "cat" said, and
  // the record below shows an empty value. Only running out of memory ends the run.
  if (!printed && printed.error().outOfMemory) {
    Log({"unable to print ", filePath, " file, err: ", printed.error().message});
    return false;
  }
  Log({"data: ", printed ? TrimSpace(*printed) : std::string_view(), "\n"});
  return true;
}

}  // namespace

Status InitializeFile(const std::string& filePath) {
  const FileDescriptor file = OpenFile(filePath, O_WRONLY | O_TRUNC);
  if (!file.IsOpen()) return std::unexpected(FileError("open", filePath, errno));
  if (const int failed = WriteBoth(file.Get(), kSeparator); failed != 0) {
    return std::unexpected(FileError("write", filePath, failed));
  }
  return {};
}

Status CopyData(const std::string& destination, std::string_view childData) {
  const FileDescriptor file = OpenFile(destination, O_WRONLY | O_APPEND);
  if (!file.IsOpen()) return std::unexpected(FileError("open", destination, errno));
  if (const int failed = WriteBoth(file.Get(), childData, kSeparator); failed != 0) {
    return std::unexpected(FileError("write", destination, failed));
  }
  return {};
}

int RunCombine() {
  const std::string chartsRoot(kChartsRoot);
  const Result<std::vector<std::string>> directories = GetAllSubDirectories(chartsRoot);
  if (!directories) {
    Log({"unable to get chart categories details, err: ", directories.error().message});
    return 1;
  }
  for (const std::string& directory : *directories) {
    if (!IsBelow(directory, chartsRoot)) continue;
    if (!CombineCategory(directory)) return 1;
  }
  return 0;
}

}  // namespace crs
