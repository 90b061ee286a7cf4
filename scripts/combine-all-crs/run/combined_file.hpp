// SPDX-License-Identifier: Apache-2.0
#pragma once
// A category's combined file: the separator, where its bytes go (the file in a run, memory
// in a check), starting it and appending manifests.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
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

// The combined file as a run writes it, in the states that emptying it first and
// appending would pass through. While the new bytes equal the old ones at the same place,
// nothing is written, so that an unchanged file is never written (and keeps its time
// stamps); at the first difference the file is cut there and the rest is appended. At
// every instant it holds either its old bytes or a prefix of its new ones, never a new
// byte followed by an old one, whatever ends the process. Once let go, whichever way
// its category ends, it is cut where the new bytes end. Where the file may not be read
// (write-only), it is emptied when its category starts, as emptying first does.
class RewrittenFile {
 public:
  RewrittenFile() = default;
  // `comparing`: the file was opened for reading too, and its old bytes from its start
  // are compared with what is written; else it has just been emptied.
  RewrittenFile(FileDescriptor file, bool comparing) noexcept;
  RewrittenFile(RewrittenFile&& other) noexcept;
  // Cuts the file it held first, as letting it go does.
  RewrittenFile& operator=(RewrittenFile&& other) noexcept;
  RewrittenFile(const RewrittenFile&) = delete;
  RewrittenFile& operator=(const RewrittenFile&) = delete;
  // Let go unfinished, its category has failed already: a failed cut is not told.
  ~RewrittenFile() { std::ignore = Cut(); }

  [[nodiscard]] int Get() const noexcept { return file_.Get(); }
  // Whether the file still holds old bytes beyond the new ones, which CutHere would cut.
  [[nodiscard]] bool Comparing() const noexcept { return comparing_; }
  // Writes `parts` after the new bytes so far: compared with the old bytes while they
  // are equal, appended from the first difference on.
  Written Write(std::initializer_list<std::string_view> parts) noexcept;
  // Cuts the file where the new bytes end, so that from now on it holds only them (the
  // manifest about to be read is this very file, or its category ends), and writes the
  // rest without comparing; the file stays open.
  Written CutHere() noexcept;
  // CutHere, then closes the file, whether the cut fails or not.
  Written Cut() noexcept;

 private:
  // Whether the old bytes at the end of the new ones begin with `bytes`; where they do
  // not, the file is cut at the first difference and positioned there, and `bytes` is
  // left holding what is still to be written.
  std::expected<bool, SystemError> Matches(std::string_view& bytes) noexcept;
  // From now on the file holds only new bytes: nothing is compared again.
  void StopComparing() noexcept;

  FileDescriptor file_;
  off_t end_ = 0;               // the new bytes so far
  off_t oldSize_ = 0;           // what the old bytes came to, while they are compared
  std::optional<off_t> limit_;  // on the size of a file that the process writes
  bool comparing_ = false;      // the file from end_ on still holds its old bytes
  // The old bytes last read, from oldAt_ on: one read serves the many small writes of a
  // category (a manifest and its separator each) rather than a read each.
  std::unique_ptr<char[]> old_;
  off_t oldAt_ = 0;
  std::size_t oldHeld_ = 0;
};

// Where a category's accepted manifests go: a run writes them to the combined file, a
// check builds the same bytes in memory beside the bytes the file holds now.
struct CombinedTarget {
  int root = -1;          // ./charts, which `filePath` lies beneath
  RewrittenFile writing;  // in a run: the combined file, from its start to its end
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

// Starts the category. A run opens the combined file, to rewrite it from its start,
// and writes the separator; a check reads the file first, so one that is missing fails
// as a run's open does.
Status StartCombined(CombinedTarget& target);

// Appends a manifest's bytes `childData`, already read, then the separator to the
// category's started combined file `destination`: in a run, in one write to the file.
Status CopyData(CombinedTarget& destination, std::string_view childData);

// Ends the category's appends: in a run, the combined file is cut where they ended (the
// old bytes beyond the new ones go, as emptying it first would have taken them) and
// closed before it is printed, so that the run holds no more descriptors while a child
// runs than it held before.
Status FinishCombined(CombinedTarget& target);

}  // namespace crs
