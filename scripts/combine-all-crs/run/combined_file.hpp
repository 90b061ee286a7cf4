// SPDX-License-Identifier: Apache-2.0
#pragma once
// A category's combined file: the separator, where its bytes go (the file in a run, memory
// in a check), starting it and appending manifests.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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

// Where a category's accepted manifests go: a run writes them to the combined file, a
// check builds the same bytes in memory beside the bytes the file holds now.
struct CombinedTarget {
  int root = -1;             // ./charts, which `filePath` lies beneath
  FileDescriptor appending;  // in a run: the combined file, from the first append to the end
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

// Starts the category. A run empties the combined file and writes the separator; a
// check reads the file first, so one that is missing fails as a run's open does.
Status StartCombined(CombinedTarget& target);

// Appends a manifest's bytes `childData`, already read, then the separator to the
// category's combined file `destination`: in a run, in one write to the file, opened
// beneath its root at the first append and kept open until FinishCombined.
Status CopyData(CombinedTarget& destination, std::string_view childData);

// Ends the category's appends: the combined file is closed before it is printed, so
// that the run holds no more descriptors while a child runs than it held before.
void FinishCombined(CombinedTarget& target);

}  // namespace crs
