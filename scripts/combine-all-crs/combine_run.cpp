#include "combine_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>

#include "command_runner.hpp"
#include "file_error.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "manifest_name.hpp"
#include "unicode_space.hpp"

namespace crs {

namespace {

constexpr std::string_view kChartsRoot = "./charts";
constexpr std::string_view kCombinedFileSuffix = "/experiments.yaml";
constexpr std::string_view kManifestSuffix = "/experiment.yaml";

// Closes the descriptor on every way out of an operation.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `first`, then all of `second`, with one writev where the file takes
// them whole, resuming after interruptions and short writes; gives 0 or the errno of
// the write that failed.
int WriteAll(int fd, std::string_view first, std::string_view second = {}) {
  iovec pieces[] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  iovec* next = pieces;
  iovec* const end = pieces + 2;
  for (;;) {
    while (next != end && next->iov_len == 0) ++next;
    if (next == end) return 0;
    const ssize_t written = ::writev(fd, next, static_cast<int>(end - next));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would spin for ever; no regular file does that.
    if (written == 0) return EIO;
    for (auto done = static_cast<std::size_t>(written); done > 0 && next != end;) {
      const std::size_t step = std::min(done, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + step;
      next->iov_len -= step;
      done -= step;
      if (next->iov_len == 0) ++next;
    }
  }
}

// Lets the kernel move the bytes from `in` to `out` at both descriptors' offsets; true
// when it reached the end. On a refusal of any kind it stops quietly: the plain loop
// that follows finishes the copy and reports a failure as the read or the write that it
// is. An end reported before any byte is not trusted: files of some file systems do not
// tell their size, and the kernel copies nothing from them.
bool KernelCopy(int in, int out) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  bool copiedAny = false;
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (copied > 0) {
      copiedAny = true;
    } else if (copied == 0) {
      return copiedAny;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

Status PlainCopy(int in, int out, const std::string& source, const std::string& destination) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError("read", source, errno));
    }
    if (got == 0) return {};
    if (const int failed = WriteAll(out, {buffer, static_cast<std::size_t>(got)}); failed != 0) {
      return std::unexpected(FileError("write", destination, failed));
    }
  }
}

// The manifest's bytes, or nothing when there is none. The one open stands for the
// existence test as well: it fails with "no such file or directory" exactly where
// querying the status would, and otherwise just as reading the name would.
std::optional<Result<std::string>> ReadManifest(const std::string& manifestPath) {
  const int descriptor = OpenFile(manifestPath, O_RDONLY);
  if (descriptor < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(FileError("open", manifestPath, errno));
  }
  Result<std::string> childData = ReadToEnd(descriptor, manifestPath);
  ::close(descriptor);
  return childData;
}

// CopyData for a manifest already in memory: its bytes and the separator are appended
// with one write, and the manifest is not read a second time.
Status AppendManifest(const std::string& destination, std::string_view childData) {
  const FileDescriptor out(OpenFile(destination, O_WRONLY | O_APPEND));
  if (out.fd < 0) return std::unexpected(FileError("open", destination, errno));
  if (const int failed = WriteAll(out.fd, childData, kSeparator); failed != 0) {
    return std::unexpected(FileError("write", destination, failed));
  }
  return {};
}

// A path formed by appending a fixed suffix, in one allocation: the suffixes are too
// long for a string to hold without one of its own.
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
  return entry.size() > parent.size() + 1 && entry.starts_with(parent) &&
         entry[parent.size()] == '/';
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

  // The names taken so far. Hashed, so a category of many experiments stays linear;
  // equality is byte equality, as in `Contains`.
  std::unordered_set<std::string> CRNames;
  CRNames.reserve(subDirectories->size());  // at most one name per entry: no rehashing
  for (const std::string& subdirectory : *subDirectories) {
    if (!IsBelow(subdirectory, directory)) continue;
    const std::string manifestPath = Joined(subdirectory, kManifestSuffix);
    const std::optional<Result<std::string>> childData = ReadManifest(manifestPath);
    if (!childData) continue;

    Result<std::string> CRName =
        *childData ? GetCRNameOf(**childData, manifestPath) : std::unexpected(childData->error());
    if (!CRName) {
      Log({"unable to extract the CR name, err: ", CRName.error().message});
      return false;
    }
    if (CRName->empty()) {
      Log({"unable to extract the CR name, err: <nil>"});
      return false;
    }
    if (CRNames.contains(*CRName)) continue;

    if (const Status copied = AppendManifest(filePath, **childData); !copied) {
      Log({"unable to copy data for ", subdirectory, " experiment, err: ", copied.error().message});
      return false;
    }
    CRNames.insert(std::move(*CRName));
  }
  return true;
}

// Rebuilds one category and prints its combined file; false once a fatal record is
// written. The listing and the names are gone before "cat", whose output is held whole.
bool CombineCategory(const std::string& directory) {
  const std::string filePath = Joined(directory, kCombinedFileSuffix);
  if (!CombineExperiments(directory, filePath)) return false;

  Log({"validating combined charts for: ", directory});
  // The output is the combined file: sized after it, it is read where it stays, and it
  // is trimmed and logged in place, never copied.
  struct stat status {};
  const std::size_t expected =
      ::stat(filePath.c_str(), &status) == 0 && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  // A failed print is no failure of the run: the runner has logged what "cat" said,
  // and the record below shows an empty value.
  const Result<std::string> printed = ExecuteCommandUntrimmed(Command{"cat", {filePath}}, expected);
  Log({"data: ", printed ? TrimSpace(*printed) : std::string_view(), "\n"});
  return true;
}

}  // namespace

Status InitializeFile(const std::string& filePath) {
  const FileDescriptor file(OpenFile(filePath, O_WRONLY | O_TRUNC));
  if (file.fd < 0) return std::unexpected(FileError("open", filePath, errno));
  if (const int failed = WriteAll(file.fd, kSeparator); failed != 0) {
    return std::unexpected(FileError("write", filePath, failed));
  }
  return {};
}

bool IsFileExist(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

Status CopyData(const std::string& destination, const std::string& source) {
  const FileDescriptor in(OpenFile(source, O_RDONLY));
  if (in.fd < 0) return std::unexpected(FileError("open", source, errno));

  // Not O_APPEND: the kernel copy refuses such descriptors. Appending is a seek to the
  // end; a descriptor without an offset (a pipe, a terminal) writes in order anyway.
  const FileDescriptor out(OpenFile(destination, O_WRONLY));
  if (out.fd < 0) return std::unexpected(FileError("open", destination, errno));
  if (::lseek(out.fd, 0, SEEK_END) < 0 && errno != ESPIPE) {
    return std::unexpected(FileError("seek", destination, errno));
  }

  if (!KernelCopy(in.fd, out.fd)) {
    if (Status copied = PlainCopy(in.fd, out.fd, source, destination); !copied) return copied;
  }
  if (const int failed = WriteAll(out.fd, kSeparator); failed != 0) {
    return std::unexpected(FileError("write", destination, failed));
  }
  return {};
}

bool Contains(std::string_view element, const std::vector<std::string>& slice) {
  return std::ranges::find(slice, element) != slice.end();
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
