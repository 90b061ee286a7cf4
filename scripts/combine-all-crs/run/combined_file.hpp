// SPDX-License-Identifier: Apache-2.0
#pragma once
// A category's combined file: the separator, where its bytes go (the file in a run, memory
// in a check), starting it and appending manifests.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "run/digest.hpp"
#include "system/file_io.hpp"
#include "system/system_calls.hpp"

namespace crs {

// Opens every combined file and ends every accepted manifest in it.
inline constexpr std::string_view kSeparator = "\n---\n";

// Empties the existing combined file at `filePath`, beneath the directory `root`, and
// writes the separator. Only a regular file that lies where a combined file lies is
// ever emptied (OpenCombinedFile); appends go only there too.
Status InitializeFile(int root, const std::string& filePath);

// The combined file as a run writes it: over its old bytes from its start, which spares
// the file system freeing its pages and blocks only to allocate them again. Once let go,
// whichever way its category ends, it is cut where the writes ended, so that it holds
// what emptying it first would have left.
class OverwrittenFile {
 public:
  OverwrittenFile() = default;
  explicit OverwrittenFile(FileDescriptor file) noexcept : file_(std::move(file)) {}
  OverwrittenFile(OverwrittenFile&&) noexcept = default;
  // Cuts the file it held first, as letting it go does.
  OverwrittenFile& operator=(OverwrittenFile&& other) noexcept {
    if (this != &other) {
      std::ignore = Cut();
      file_ = std::move(other.file_);
    }
    return *this;
  }
  OverwrittenFile(const OverwrittenFile&) = delete;
  OverwrittenFile& operator=(const OverwrittenFile&) = delete;
  // Let go unfinished, its category has failed already: a failed cut is not told.
  ~OverwrittenFile() { std::ignore = Cut(); }

  [[nodiscard]] int Get() const noexcept { return file_.Get(); }
  // Cuts the file where the writes ended and closes it, whether the cut fails or not;
  // gives the failure's errno.
  std::expected<void, int> Cut() noexcept;

 private:
  FileDescriptor file_;
};

// Where a category's accepted manifests go: a run writes them to the combined file, a
// check builds the same bytes in memory beside the bytes the file holds now.
struct CombinedTarget {
  int root = -1;            // ./charts, which `filePath` lies beneath
  OverwrittenFile writing;  // in a run: the combined file, from its start to its end
  std::string filePath;
  bool inMemory = false;
  std::string current;               // in memory: the combined file as found
  std::string built;                 // in memory: what a run would leave in it
  Digest written;                    // in the file: every byte written so far, to know its print
  std::optional<FileIdentity> file;  // in the file: the one written last, to know its print
  // In a run: a combined file whose print may still be reading it, which is settled
  // (SettleOwed) before this file is emptied when it is the same file.
  std::optional<FileIdentity> printing;
};

// The target of the combined file `filePath` beneath `root`: the file itself, or memory
// when `inMemory`.
CombinedTarget TargetOf(int root, std::string filePath, bool inMemory);

// Starts the category. A run opens the combined file, to write it over from its start,
// and writes the separator; a check reads the file first, so one that is missing fails
// as a run's open does.
Status StartCombined(CombinedTarget& target);

// Appends a manifest's bytes `childData`, already read, then the separator to the
// category's started combined file `destination`: in a run, in one write to the file.
Status CopyData(CombinedTarget& destination, std::string_view childData);

// Ends the category's appends: in a run, the combined file is cut where they ended and
// closed before it is printed, so that the run holds no more descriptors while a child
// runs than it held before.
Status FinishCombined(CombinedTarget& target);

}  // namespace crs
