// SPDX-License-Identifier: Apache-2.0
#pragma once
// Listing a directory's subdirectories through "find", and the rule for which of the
// listed entries the run may use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "system/command_runner.hpp"

namespace crs {

// The direct subdirectories of `parent`, one entry per line that "find" printed; with
// `logFailure`, a failure of "find" is logged as the runner logs it.
Result<std::vector<std::string>> GetAllSubDirectories(const std::string& parent, bool logFailure = true);

// The listing of a directory started ahead of its turn: its "find" runs beside the run's
// work on an earlier category. It owns the child until the child is collected; one still
// running when the run stops is killed and reaped with it.
struct ListingAhead {
  std::string parent;                 // the directory listed; empty when none was started
  std::optional<Child> child;         // until collected
  std::optional<std::string> output;  // what it printed, once collected, when it succeeded
};

// Starts the listing of `parent` ahead, in `ahead`, which holds none. One that cannot
// start (descriptors, processes, memory, no program) is no failure: nothing is started or
// logged, and the directory is listed in its turn.
void StartListingAhead(ListingAhead& ahead, const std::string& parent);

// Collects the listing ahead when its child still runs, so that the run's next child
// never runs beside it: its output is kept when it succeeded, and dropped, unlogged,
// however it failed.
void CollectListingAhead(ListingAhead& ahead);

// The direct subdirectories of `parent`: what the listing ahead printed, when it listed
// `parent` and succeeded, or else GetAllSubDirectories's, in its turn, whose failure is
// then the run's own, told as ever. `ahead` is left holding none.
Result<std::vector<std::string>> TakeSubDirectories(ListingAhead& ahead, const std::string& parent, bool logFailure);

// Splits the lister's raw output at line feeds; the line feed that ends the output
// ends the last entry, and an empty output has no entries.
std::vector<std::string> SplitListing(std::string_view output);

// Puts a listing's entries into ascending byte order of their names. The entries of one
// listing share their parent's path, so ordering whole paths orders the names.
void SortListing(std::vector<std::string>& entries);

// Whether the listed `entry` may be used as a child of `parent`: only `parent`, "/" and
// one name that is neither "." nor "..". A name holding a line feed splits into pieces
// that are not, and "." or ".." would climb: none of them may become a path of its own.
bool IsEntryOf(std::string_view entry, std::string_view parent);

// What the run makes of a line of a listing.
enum class LineUse : std::uint8_t {
  kTaken,     // a directory of the listed one, named for the first time
  kDropped,   // a piece of a name there that holds a line feed, but no directory of its own
  kRepeated,  // a piece of a name there that holds a line feed, naming a directory taken before
  kStray,     // not taken, and no piece of any name there: counted, never quoted
};

// A line of a listing as the run takes it: its use and, for a piece of a name that holds
// a line feed, which name and which of its lines, from 0 ("PARENT/" and the first line).
// Pieces of one text are given the pieces of that text among the directory's names in
// the byte order of the names, one each in the order of the lines, so that a listing in
// any order gives each piece one name.
struct ListedLine {
  LineUse use = LineUse::kTaken;
  // Empty when no piece was left for it (the directory changed meanwhile).
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a ListedLine{...} without it
  std::string name = {};
  std::uint32_t piece = 0;
};

// What the run makes of each of the `lines` that "find" listed for `parent`, whose
// directory is open as `directory` (opened beneath ./charts without following a link):
// a line is taken when IsEntryOf allows it and it names a directory there (asked of
// `directory`, no link followed), once. A name holding a line feed lists in pieces, of
// which none may become a category or an experiment unless it is one, and none twice.
// A ".git" is taken unasked, for the run to refuse it; a line that cannot be asked
// about (no permission) is taken, for its own open to fail.
// A line not taken is told by its words only when it is a piece of a name that
// `directory` holds (read through it): "PARENT/" and the name's first line, or one of
// its later lines. Any other is kStray: "find" was handed the path, which the tree's
// owner may have pointed elsewhere meanwhile (./charts swapped for a link to a directory
// the run may read and the owner may not), so its words may be another directory's.
// Without `directory` (-1: no directory of its own any more) every line is kStray.
std::vector<ListedLine> UsesOfListing(const std::vector<std::string>& lines, std::string_view parent, int directory);

}  // namespace crs
