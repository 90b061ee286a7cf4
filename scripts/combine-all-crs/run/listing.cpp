// SPDX-License-Identifier: Apache-2.0
#include "run/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "system/command_runner.hpp"
#include "system/file_io.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// The one command that lists `parent`, in its turn or ahead of it.
Command ListingCommand(const std::string& parent, bool logFailure) {
  return Command{"find", {parent, "-maxdepth", "1", "-mindepth", "1", "-type", "d"}, logFailure};
}

// The direct subdirectories of `parent`: those of `printed`, what its listing ahead
// printed, or else those that "find" prints in the run's turn. Building the command and
// the entries allocate, and fail as the command's run does.
Result<std::vector<std::string>> Listing(const std::string& parent, bool logFailure, const std::string* printed) {
  try {
    if (printed != nullptr) return SplitListing(*printed);
    const Result<std::string> output = ExecuteCommand(ListingCommand(parent, logFailure));
    if (!output) {
      Error error = output.error();
      // "find" ran and failed: the listing did.
      if (error.kind == ErrorKind::kOther) error.kind = ErrorKind::kListing;
      return std::unexpected(std::move(error));
    }
    return SplitListing(*output);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandOutOfMemory());
  }
}

}  // namespace

Result<std::vector<std::string>> GetAllSubDirectories(const std::string& parent, bool logFailure) {
  return Listing(parent, logFailure, nullptr);
}

void StartListingAhead(ListingAhead& ahead, const std::string& parent) {
  // None started or kept, for whatever reason: the listing runs in its turn.
  try {
    Result<Child> started = StartChild(ListingCommand(parent, false), 0);
    if (!started) return;
    ahead.parent = parent;  // should it fail, the child goes with `started`
    ahead.child.emplace(std::move(*started));
  } catch (const std::bad_alloc&) {
    ahead.parent.clear();
  }
}

void CollectListingAhead(ListingAhead& ahead) {
  if (!ahead.child) return;
  // The error of running out of memory that Collect gives allocates its words, which may
  // fail in turn.
  try {
    Result<std::string> output = Collect(*ahead.child, 0, false);
    if (output) ahead.output = std::move(*output);
  } catch (const std::bad_alloc&) {
    ahead.output.reset();  // dropped: the listing runs in its turn
  }
  ahead.child.reset();
}

Result<std::vector<std::string>> TakeSubDirectories(ListingAhead& ahead, const std::string& parent, bool logFailure) {
  CollectListingAhead(ahead);
  const std::optional<std::string> output = std::exchange(ahead.output, std::nullopt);
  const bool listed = output && ahead.parent == parent;
  ahead.parent.clear();
  return Listing(parent, logFailure, listed ? &*output : nullptr);
}

std::vector<std::string> SplitListing(std::string_view output) {
  std::vector<std::string> entries;
  if (output.empty()) return entries;
  if (output.ends_with('\n')) output.remove_suffix(1);
  entries.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  for (;;) {
    const std::size_t lineFeed = output.find('\n');
    entries.emplace_back(output.substr(0, lineFeed));
    if (lineFeed == std::string_view::npos) return entries;
    output.remove_prefix(lineFeed + 1);
  }
}

void SortListing(std::vector<std::string>& entries) {
  // std::string compares its bytes as unsigned char, whatever the locale.
  std::ranges::sort(entries);
}

bool IsEntryOf(std::string_view entry, std::string_view parent) {
  if (entry.size() <= parent.size() + 1 || !entry.starts_with(parent) || entry[parent.size()] != '/') {
    return false;
  }
  const std::string_view name = entry.substr(parent.size() + 1);
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

namespace {

// Whether the entry `name` of the open directory `directory` is no directory of its
// own: missing, a link or another kind of file.
bool NoDirectory(int directory, const char* name) {
  struct stat status{};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0) return !S_ISDIR(status.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

// A piece of a name: the name, and which of its lines the piece is.
struct Piece {
  std::string name;
  std::uint32_t index = 0;
  auto operator<=>(const Piece&) const = default;
};

// The lines that the names holding a line feed in the open directory `directory`, the
// listed `parent`, list as: "PARENT/" and a name's first line, and each of its later
// lines, each with the pieces it is, in the byte order of the names. Read through the
// directory the run holds, whatever its path leads to now; none when it cannot be read.
std::unordered_map<std::string, std::vector<Piece>> PiecesOfNames(int directory, std::string_view parent) {
  std::unordered_map<std::string, std::vector<Piece>> pieces;
  FileDescriptor opened(RetryOnInterrupt([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!opened.IsOpen()) return pieces;
  const DirectoryStream entries = StreamOf(std::move(opened));
  if (entries == nullptr) return pieces;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view whole = entry->d_name;
    std::size_t lineFeed = whole.find('\n');
    if (lineFeed == std::string_view::npos) continue;
    std::string head;
    head.reserve(parent.size() + 1 + lineFeed);
    head.append(parent).append("/").append(whole.substr(0, lineFeed));
    pieces[std::move(head)].push_back({.name = std::string(whole), .index = 0});
    std::string_view rest = whole;
    std::uint32_t index = 0;
    do {
      rest.remove_prefix(lineFeed + 1);
      lineFeed = rest.find('\n');
      pieces[std::string(rest.substr(0, lineFeed))].push_back({.name = std::string(whole), .index = ++index});
    } while (lineFeed != std::string_view::npos);
  }
  for (auto& [line, names] : pieces) std::ranges::sort(names);
  return pieces;
}

}  // namespace

std::vector<ListedLine> UsesOfListing(const std::vector<std::string>& lines, std::string_view parent, int directory) {
  if (directory < 0) return std::vector<ListedLine>(lines.size(), ListedLine{.use = LineUse::kStray});
  std::vector<ListedLine> uses(lines.size(), ListedLine{.use = LineUse::kDropped});
  // Only the pieces of a name holding a line feed repeat a line.
  std::unordered_set<std::string_view> taken;
  taken.reserve(lines.size());
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const std::string& entry = lines[line];
    if (!IsEntryOf(entry, parent)) continue;
    const char* const name = entry.c_str() + parent.size() + 1;
    if (!IsGitName(name) && NoDirectory(directory, name)) continue;
    uses[line].use = taken.insert(entry).second ? LineUse::kTaken : LineUse::kRepeated;
  }
  if (std::ranges::all_of(uses, [](const ListedLine& use) { return use.use == LineUse::kTaken; })) return uses;
  std::unordered_map<std::string, std::vector<Piece>> pieces = PiecesOfNames(directory, parent);
  // How many lines of each text have had their piece.
  std::unordered_map<std::string_view, std::size_t> given;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    ListedLine& use = uses[line];
    if (use.use == LineUse::kTaken) continue;
    const auto found = pieces.find(lines[line]);
    if (found == pieces.end()) {
      use.use = LineUse::kStray;
      continue;
    }
    const std::size_t next = given[found->first]++;
    if (next < found->second.size()) {
      use.name = std::move(found->second[next].name);
      use.piece = found->second[next].index;
    }
  }
  return uses;
}

}  // namespace crs
