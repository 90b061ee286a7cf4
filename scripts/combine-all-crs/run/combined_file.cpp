// SPDX-License-Identifier: Apache-2.0
#include "run/combined_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "system/file_io.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// How much of the old bytes one read takes.
constexpr std::size_t kOldChunk = std::size_t{64} << 10;

// The file open at `descriptor`, none when the system cannot say: its print is then
// never taken for the file written.
std::optional<FileIdentity> WrittenIdentity(int descriptor) {
  const std::expected<FileIdentity, SystemError> identity = IdentityOf(descriptor);
  if (!identity) return std::nullopt;
  return *identity;
}

// The failure to cut the combined file `filePath` where its writes ended.
Error CutError(const std::string& filePath, int number) { return FileError(Operation::kTruncate, filePath, number); }

// Opens the combined file `filePath` to rewrite it and writes the separator at its
// start, giving the file; a print of it that may still run (`printing`) is settled first.
Result<RewrittenFile> Initialize(int root, const std::string& filePath, const std::optional<FileIdentity>& printing) {
  // Not truncated on opening: only a file found to be a regular one, where a combined
  // file lies, is ever written. Read too, to leave what is unchanged unwritten; a file
  // that may only be written is emptied.
  Opened file = OpenCombinedFile(root, filePath, O_RDWR);
  const bool comparing = file.has_value();
  if (!comparing) file = OpenCombinedFile(root, filePath, O_WRONLY);
  if (!file) return std::unexpected(OpenError(filePath, file.error()));
  if (printing) {
    // Where the system cannot tell, it may be the same file.
    const std::optional<FileIdentity> identity = WrittenIdentity(file->Get());
    if (!identity || *identity == *printing) SettleOwed();
  }
  if (!comparing && RetryOnInterrupt([&] { return ::ftruncate(file->Get(), 0); }) != 0) {
    return std::unexpected(CutError(filePath, errno));
  }
  RewrittenFile rewritten(std::move(*file), comparing);
  if (const Written written = rewritten.Write({kSeparator}); !written) {
    return std::unexpected(FileError(Operation::kWrite, filePath, written.error().number));
  }
  return rewritten;
}

// The soft limit on the size of a file the process writes, which a write past it fails
// with; none where there is no limit.
std::optional<off_t> FileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<off_t>::max())) {
    return std::nullopt;
  }
  return static_cast<off_t>(limit.rlim_cur);
}

}  // namespace

RewrittenFile::RewrittenFile(FileDescriptor file, bool comparing) noexcept
    : file_(std::move(file)), limit_(FileSizeLimit()), comparing_(comparing) {
  struct stat status{};
  if (!comparing_) return;
  old_.reset(new (std::nothrow) char[kOldChunk]);
  if (old_ && ::fstat(file_.Get(), &status) == 0) {
    oldSize_ = status.st_size;
  } else {
    // Nothing known to compare with, or no room to read it into: cut at once, as
    // emptying first does.
    oldSize_ = std::numeric_limits<off_t>::max();
    std::ignore = CutHere();
  }
}

RewrittenFile::RewrittenFile(RewrittenFile&& other) noexcept
    : file_(std::move(other.file_)),
      end_(other.end_),
      oldSize_(other.oldSize_),
      limit_(other.limit_),
      comparing_(std::exchange(other.comparing_, false)),
      old_(std::move(other.old_)),
      oldAt_(other.oldAt_),
      oldHeld_(std::exchange(other.oldHeld_, 0)) {}

RewrittenFile& RewrittenFile::operator=(RewrittenFile&& other) noexcept {
  if (this != &other) {
    std::ignore = Cut();
    file_ = std::move(other.file_);
    end_ = other.end_;
    oldSize_ = other.oldSize_;
    limit_ = other.limit_;
    comparing_ = std::exchange(other.comparing_, false);
    old_ = std::move(other.old_);
    oldAt_ = other.oldAt_;
    oldHeld_ = std::exchange(other.oldHeld_, 0);
  }
  return *this;
}

std::expected<bool, SystemError> RewrittenFile::Matches(std::string_view& bytes) noexcept {
  // A write past the limit on the file's size fails, as it does where the file is emptied
  // first: what would pass it is written, not compared.
  const bool withinLimit = !limit_ || static_cast<off_t>(bytes.size()) <= *limit_ - end_;
  std::size_t same = 0;
  while (withinLimit && same < bytes.size() && end_ + static_cast<off_t>(same) < oldSize_) {
    const off_t at = end_ + static_cast<off_t>(same);
    if (at < oldAt_ || at >= oldAt_ + static_cast<off_t>(oldHeld_)) {
      const auto wanted = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kOldChunk), oldSize_ - at));
      const ssize_t got = RetryOnInterrupt([&] { return ::pread(file_.Get(), old_.get(), wanted, at); });
      oldHeld_ = 0;
      if (got <= 0) break;  // shorter than it was, or unreadable: cut where it is known equal
      oldAt_ = at;
      oldHeld_ = static_cast<std::size_t>(got);
    }
    const auto offset = static_cast<std::size_t>(at - oldAt_);
    const std::string_view found(old_.get() + offset, std::min(oldHeld_ - offset, bytes.size() - same));
    const std::string_view wanted = bytes.substr(same, found.size());
    // Equal pieces are the rule: memcmp tells them at memory speed, and only a piece that
    // differs is searched for where.
    if (std::memcmp(found.data(), wanted.data(), found.size()) == 0) {
      same += found.size();
      continue;
    }
    same += static_cast<std::size_t>(std::ranges::mismatch(found, wanted).in1 - found.begin());
    break;
  }
  if (same == bytes.size()) return true;
  // The new bytes part from the old ones here: no old byte may follow them.
  end_ += static_cast<off_t>(same);
  bytes.remove_prefix(same);
  StopComparing();
  if (RetryOnInterrupt([&] { return ::ftruncate(file_.Get(), end_); }) != 0 ||
      ::lseek(file_.Get(), end_, SEEK_SET) < 0) {
    return std::unexpected(SystemError{errno});
  }
  return false;
}

void RewrittenFile::StopComparing() noexcept {
  comparing_ = false;
  old_.reset();
  oldHeld_ = 0;
}

Written RewrittenFile::Write(std::initializer_list<std::string_view> parts) noexcept {
  std::array<std::string_view, kMaxWriteParts> rest{};
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (comparing_) {
      const std::expected<bool, SystemError> matched = Matches(part);
      if (!matched) return std::unexpected(matched.error());
      if (*matched) {
        end_ += static_cast<off_t>(part.size());
        continue;
      }
    }
    rest.at(count++) = part;
  }
  // Once the file is cut, where it ends no longer matters: nothing is compared or cut again.
  if (count == 0) return {};
  return WriteParts(file_.Get(), std::span(rest.data(), count));
}

Written RewrittenFile::CutHere() noexcept {
  if (!comparing_) return {};
  StopComparing();
  if (oldSize_ > end_ && RetryOnInterrupt([&] { return ::ftruncate(file_.Get(), end_); }) != 0) {
    return std::unexpected(SystemError{errno});
  }
  if (::lseek(file_.Get(), end_, SEEK_SET) < 0) return std::unexpected(SystemError{errno});
  return {};
}

Written RewrittenFile::Cut() noexcept {
  if (!file_.IsOpen()) return {};
  const Written cut = CutHere();
  file_.Close();  // whether the cut fails or not
  return cut;
}

CombinedTarget TargetOf(int root, std::string filePath, bool inMemory) {
  return CombinedTarget{.root = root,
                        .writing = {},
                        .filePath = std::move(filePath),
                        .inMemory = inMemory,
                        .current = {},
                        .built = {},
                        .written = {},
                        .file = std::nullopt,
                        .printing = std::nullopt};
}

Status StartCombined(CombinedTarget& target) {
  if (!target.inMemory) {
    Result<RewrittenFile> initialized = Initialize(target.root, target.filePath, target.printing);
    if (!initialized) return std::unexpected(initialized.error());
    Update(target.written, kSeparator);
    target.file = WrittenIdentity(initialized->Get());
    target.writing = std::move(*initialized);
    return {};
  }
  const Opened file = OpenCombinedFile(target.root, target.filePath, O_RDONLY);
  if (!file) return std::unexpected(OpenError(target.filePath, file.error()));
  Result<std::string> current = ReadToEnd(file->Get(), target.filePath);
  if (!current) return std::unexpected(current.error());
  target.current = std::move(*current);
  target.built = kSeparator;  // short enough to live inside the string: never allocates
  return {};
}

Status CopyData(CombinedTarget& destination, std::string_view childData) {
  if (destination.inMemory) {
    try {
      destination.built.append(childData).append(kSeparator);
    } catch (const std::bad_alloc&) {
      return std::unexpected(OutOfMemory());
    }
    return {};
  }
  // The file that the category started, kept for it: the same file as an open per append
  // finds, as nothing else in the run renames or replaces it.
  if (const Written written = destination.writing.Write({childData, kSeparator}); !written) {
    return std::unexpected(FileError(Operation::kWrite, destination.filePath, written.error().number));
  }
  Update(destination.written, childData);
  Update(destination.written, kSeparator);
  return {};
}

Status FinishCombined(CombinedTarget& target) {
  if (const Written cut = target.writing.Cut(); !cut)
    return std::unexpected(CutError(target.filePath, cut.error().number));
  return {};
}

}  // namespace crs
