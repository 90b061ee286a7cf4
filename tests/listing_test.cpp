// SPDX-License-Identifier: Apache-2.0
// What "find" lists, as the run takes it: the direct child directories of a directory,
// the output split at its line feeds, and find's complaint when it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "run/listing.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

namespace fs = std::filesystem;
using test::CaptureStandardError;
using test::MaskStamps;
using test::TempDir;

// A line feed ends an entry rather than separating two: "a\n\nb\n\n" gives "a", "", "b" and "",
// with no fifth entry after the last feed, while a last line without a feed still counts. Blanks,
// tabs and carriage returns stay part of the name.
TEST(SplitListing, LinesKeepTheirBlanksAndEmptyPieces) {
  struct Case {
    std::string output;
    std::vector<std::string> entries;
  };
  // clang-format off
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"./charts/a\n", {"./charts/a"}},
      {"./charts/a\n./charts/b", {"./charts/a", "./charts/b"}},
      {"./c/a \n./c/ b \n", {"./c/a ", "./c/ b "}},
      {"a\n\nb\n\n", {"a", "", "b", ""}},
      {"a\r\nb\t\n", {"a\r", "b\t"}},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(SplitListing(c.output), c.entries) << testing::PrintToString(c.output);
}

TEST(GetAllSubDirectories, DirectChildDirectoriesWithNamesUnchanged) {
  TempDir tree;
  const fs::path root = tree.path / "root";
  // "plain/deeper" lies two levels down, so its absence from the expected entries shows that the
  // listing does not descend.
  for (const char* name : {"plain", "trailing blank ", " leading", ".hidden", "-dash", "line\nfeed", "plain/deeper"}) {
    fs::create_directories(root / name);
  }
  // Neither a regular file nor a link to a directory may be listed, even though the link's target
  // is itself an entry.
  test::WriteFile(root / "file", "");
  fs::create_directory_symlink(root / "plain", root / "link");

  const std::string parent = root.string();
  Result<std::vector<std::string>> listing;
  const std::string log = CaptureStandardError([&] { listing = GetAllSubDirectories(parent); });
  ASSERT_TRUE(listing.has_value()) << MessageOf(listing.error());
  std::vector<std::string> entries = *listing;
  // Six direct children give seven entries: the name "line\nfeed" is split at its feed, and its
  // second piece, "feed", comes without the parent's path.
  std::vector<std::string> expected = {parent + "/plain",
                                       parent + "/trailing blank ",
                                       parent + "/ leading",
                                       parent + "/.hidden",
                                       parent + "/-dash",
                                       parent + "/line",
                                       "feed"};
  std::sort(entries.begin(), entries.end());  // "find" lists in directory order
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(log, "");
}

// The directory searched is not an entry of its own listing, and finding nothing counts as
// success, not as an error.
TEST(GetAllSubDirectories, EmptyDirectoryHasNoEntries) {
  TempDir tree;
  const Result<std::vector<std::string>> listing = GetAllSubDirectories(tree.path.string());
  ASSERT_TRUE(listing.has_value()) << MessageOf(listing.error());
  EXPECT_TRUE(listing->empty());
}

TEST(GetAllSubDirectories, MissingDirectoryGivesTheFindError) {
  TempDir tree;
  const std::string missing = (tree.path / "missing").string();
  Result<std::vector<std::string>> listing;
  const std::string log = CaptureStandardError([&] { listing = GetAllSubDirectories(missing); });
  ASSERT_FALSE(listing.has_value());

  // The error carries find's own complaint after a fixed prefix. The complaint's wording is left
  // open here: only the path in it and its closing line feed are checked.
  const std::string& message = MessageOf(listing.error());
  const std::string prefix = "Unable to execute command, err: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  const std::string report = message.substr(prefix.size());
  EXPECT_NE(report.find(missing), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with('\n')) << report;
  // The complaint's own line feed also ends the log record, so a second feed or a repeated record
  // would break this equality.
  EXPECT_EQ(MaskStamps(log), "@ Error String: " + report);  // logged exactly once
}

}  // namespace
}  // namespace crs
