#pragma once
// The combine run and the file operations on combined files.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace crs {

// Opens every combined file and ends every accepted manifest in it.
inline constexpr std::string_view kSeparator = "\n---\n";

// Empties the existing combined file at `filePath` and writes the separator.
Status InitializeFile(const std::string& filePath);

// False only when `path` does not exist.
bool IsFileExist(const std::string& path);

// Appends the whole of `source`, then the separator, to `destination`.
Status CopyData(const std::string& destination, const std::string& source);

bool Contains(std::string_view element, const std::vector<std::string>& slice);

// Rebuilds the combined file of every category below "./charts"; gives the exit status.
int RunCombine();

}  // namespace crs
