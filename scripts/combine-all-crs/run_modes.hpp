// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the command line's options change in a run: the order in which listings are
// taken, what is logged, and where a category's combined bytes go.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace crs {

struct RunOptions {
  bool check = false;  // build every combined file in memory and compare; write nothing
  bool sort = false;   // take categories and experiments in ascending byte order
  bool quiet = false;  // log failures only, and print no combined file
};

// Puts a listing's entries into ascending byte order of their names. The entries of one
// listing share their parent's path, so ordering whole paths orders the names.
void SortListing(std::vector<std::string>& entries);

// Where a category's accepted manifests go: a run writes them to the combined file, a
// check builds the same bytes in memory beside the bytes the file holds now.
struct CombinedTarget {
  int root = -1;  // the repository's directory, which `filePath` is relative to
  std::string filePath;
  bool inMemory = false;
  std::string current;  // in memory: the combined file as found
  std::string built;    // in memory: what a run would leave in it
};

// Starts the category. A run empties the combined file and writes the separator; a
// check reads the file first, so one that is missing fails as a run's open does.
Status StartCombined(CombinedTarget& target);

// Appends a manifest's bytes `childData`, then the separator.
Status AppendCombined(CombinedTarget& target, std::string_view childData);

// For a check: whether the combined file differs from what a run would write. A file
// that differs is named on standard output, one path a line, as soon as it is found.
Result<bool> ReportIfStale(const CombinedTarget& target);

}  // namespace crs
