// SPDX-License-Identifier: Apache-2.0
// A category's combined file as the run writes it: started, the manifests appended,
// finished, and the failing operation named with its path.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "run/combined_file.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A category without manifests, as the run takes it: started and finished, an existing
// combined file holds the separator alone, whether its old bytes differ at once or only
// after it; a missing one is not made.
TEST(StartCombined, EmptiesAnExistingRegularFileOnly) {
  TempDir tree;
  const FileDescriptor root = OpenRoot(tree.path);
  for (const std::string& old : {"old content, longer than the separator\n"s, std::string(kSep) + "old content\n"}) {
    SCOPED_TRACE(old);
    WriteFile(tree.path / "combined", old);
    CombinedTarget target = TargetOf(root.Get(), "combined", false);
    EXPECT_TRUE(StartCombined(target));
    EXPECT_TRUE(FinishCombined(target));
    EXPECT_EQ(ReadFile(tree.path / "combined"), kSep);
  }

  CombinedTarget missing = TargetOf(root.Get(), "missing", false);
  const Status failed = StartCombined(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(MessageOf(failed.error()), "open missing: no such file or directory");
  EXPECT_FALSE(fs::exists(tree.path / "missing"));
}

TEST(CopyData, AppendsEveryByteAndTheSeparator) {
  std::string large;
  for (int line = 0; large.size() < 3 * 1024 * 1024; ++line) large += "line " + std::to_string(line) + "\n";
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> manifests = {
      {"empty", ""}, {"small", "kind: PodFault"}, {"bytes of every value", "a\0b\xff\n"s}, {"large", large}};
  for (const auto& [label, bytes] : manifests) {
    SCOPED_TRACE(label);
    TempDir tree;
    // Old bytes beyond the new ones, and in their place: the file is written over.
    Build(tree.path, {File("combined", std::string(std::size_t{4} << 20, 'o'))});
    const FileDescriptor root = OpenRoot(tree.path);
    CombinedTarget target = TargetOf(root.Get(), "combined", false);
    EXPECT_TRUE(StartCombined(target));
    EXPECT_TRUE(CopyData(target, bytes));
    EXPECT_TRUE(FinishCombined(target));
    EXPECT_EQ(ReadFile(tree.path / "combined"), std::string(kSep) + bytes + std::string(kSep));
  }
}

// Many small appends over an old file of several reads' worth, as a category of many
// manifests makes them: whichever byte differs first (at the start, either side of where
// one read of the old bytes ends, at the very end), the file ends up holding the new bytes
// alone; an unchanged file is not written at all.
TEST(CopyData, LeavesTheNewBytesWhereverTheyFirstDiffer) {
  std::vector<std::string> manifests;
  for (int index = 0; index < 200; ++index) {
    std::string manifest;
    for (int line = 0; manifest.size() < 990; ++line) manifest += std::to_string(index) + "." + std::to_string(line) + "\n";
    manifests.push_back(std::move(manifest));
  }
  std::string old(kSep);
  for (const std::string& manifest : manifests) old += manifest + std::string(kSep);
  const std::size_t read = std::size_t{64} << 10;
  // clang-format off
  const struct {
    std::string label;
    std::size_t at;  // where the old bytes first differ, or old.size() for none
  } rows[] = {
      {"the first byte after the separator", kSep.size()}, {"the byte before a read's end", read - 1},
      {"the byte where the next read starts", read}, {"in the second read", read + 1000},
      {"the last byte", old.size() - 1}, {"none", old.size()},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::string found = old;
    if (row.at < found.size()) found[row.at] = '#';
    for (const std::string& tail : {""s, "old bytes beyond the new ones"s}) {
      TempDir tree;
      WriteFile(tree.path / "combined", found + tail);
      BackdateFiles(tree.path);
      const auto before = fs::last_write_time(tree.path / "combined");
      const FileDescriptor root = OpenRoot(tree.path);
      CombinedTarget target = TargetOf(root.Get(), "combined", false);
      ASSERT_TRUE(StartCombined(target));
      for (const std::string& manifest : manifests) ASSERT_TRUE(CopyData(target, manifest));
      ASSERT_TRUE(FinishCombined(target));
      EXPECT_EQ(ReadFile(tree.path / "combined"), old);
      EXPECT_EQ(fs::last_write_time(tree.path / "combined") == before, row.at == old.size() && tail.empty());
    }
  }
}

// Sets a file-size limit for the scope, with SIGXFSZ ignored so that passing it fails
// as a write does; both are put back afterwards.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit limited{bytes, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
    savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  rlimit saved{};
  void (*savedHandler)(int) = SIG_DFL;
};

TEST(CopyData, NamesTheFailingOperationAndPath) {
  TempDir tree;
  Build(tree.path, {File("combined", "old bytes, beyond the limit"), Dir("folder")});
  const FileDescriptor root = OpenRoot(tree.path);
  const struct {
    std::string destination, message;
  } rows[] = {
      {"missing", "open missing: no such file or directory"},
      {"folder", "open folder: is a directory"},
      {"combined", "write combined: file too large"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Status copied;
    {
      const FileSizeLimit limit(8);
      CombinedTarget target = TargetOf(root.Get(), row.destination, false);
      copied = StartCombined(target);
      if (copied) copied = CopyData(target, "kind: PodFault\n");
    }
    ASSERT_FALSE(copied);
    EXPECT_EQ(MessageOf(copied.error()), row.message);
  }
  EXPECT_FALSE(fs::exists(tree.path / "missing"));
  // Up to the limit, then the error; the old bytes beyond are cut all the same.
  EXPECT_EQ(ReadFile(tree.path / "combined"), std::string(kSep) + "kin");
}

}  // namespace
}  // namespace crs::test
