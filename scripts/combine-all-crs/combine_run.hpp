// SPDX-License-Identifier: Apache-2.0
#pragma once
// The combine run and the operations on combined files.

#include <string>
#include <string_view>

#include "error.hpp"
#include "run_modes.hpp"

namespace crs {

// Opens every combined file and ends every accepted manifest in it.
inline constexpr std::string_view kSeparator = "\n---\n";

// Empties the existing combined file at `filePath`, beneath the directory `root`, and
// writes the separator. Only a regular file is ever emptied.
Status InitializeFile(int root, const std::string& filePath);

// Appends a manifest's bytes `childData`, already read, then the separator to the
// combined file `destination` beneath `root`, in one write.
Status CopyData(int root, const std::string& destination, std::string_view childData);

// Rebuilds the combined file of every category below "./charts" of the working
// directory, which it keeps locked meanwhile, or with `options.check` compares each
// with what it would become; gives the exit status.
int RunCombine(const RunOptions& options = {});

}  // namespace crs
