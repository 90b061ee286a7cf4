#pragma once
// The combine run and the operations on combined files.

#include <string>
#include <string_view>

#include "error.hpp"

namespace crs {

// Opens every combined file and ends every accepted manifest in it.
inline constexpr std::string_view kSeparator = "\n---\n";

// Empties the existing combined file at `filePath` and writes the separator.
Status InitializeFile(const std::string& filePath);

// Appends a manifest's bytes `childData`, already read, then the separator to the
// combined file `destination`, in one write.
Status CopyData(const std::string& destination, std::string_view childData);

// Rebuilds the combined file of every category below "./charts"; gives the exit status.
int RunCombine();

}  // namespace crs
