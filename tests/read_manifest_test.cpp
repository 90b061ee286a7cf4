// SPDX-License-Identifier: Apache-2.0
// Reading a manifest: its bytes and its name, nothing where it is not there, or the
// error of its open or read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "read_ahead/pool.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

// Everyday fields of a manifest.
constexpr std::string_view kFields = "  duration: 30s\n";

// The one open stands for the existence test: only what is not there is nothing; what
// is there gives its bytes and the name read from them, or the open or read error.
TEST(ReadManifest, GivesTheBytesNothingOrTheError) {
  TempDir tree;
  const std::string manifest = Manifest("alpha", kFields);
  Build(tree.path, {File("file", manifest), File("empty", ""), Dir("directory"), Link("dangling", "missing"),
                    Link("linked", "file"), Link("loop", "loop")});
  ASSERT_EQ(::mkfifo((tree.path / "fifo").c_str(), 0600), 0);
  const FileDescriptor root = OpenRoot(tree.path);
  const struct {
    std::string path;
    std::optional<std::string> described;  // nothing, or "bytes: B; name: N" or "error: E"
    // clang-format off
  } rows[] = {
      {"file", "bytes: " + manifest + "; name: alpha"},
      {"linked", "bytes: " + manifest + "; name: alpha"},
      {"empty", "bytes: ; error: Object 'Kind' is missing in 'null'"},
      {"missing", std::nullopt},
      {"dangling", std::nullopt},
      {"missing/below", std::nullopt},
      {"directory", "error: read directory: is a directory"},
      {"file/below", "error: open file/below: not a directory"},
      {"loop", "error: open loop: too many levels of symbolic links"},
      {"fifo", "error: open fifo: not a regular file"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const ManifestRead read = ReadManifest(root.Get(), row.path);
    ASSERT_EQ(read.error || read.found == ManifestRead::Found::kManifest, row.described.has_value());
    if (!row.described) continue;
    if (read.found == ManifestRead::Found::kNone) {
      EXPECT_EQ("error: " + MessageOf(*read.error), *row.described);
      continue;
    }
    const std::string named = read.error ? "error: " + MessageOf(*read.error) : "name: " + read.name.text;
    EXPECT_EQ("bytes: " + read.childData + "; " + named, *row.described);
  }
}

// A file that reports a size of 0 but holds more: the reader must grow until the end,
// not trust the size.
TEST(ReadManifest, ReadsAFileOfUnknownSizeToTheEnd) {
  const ManifestRead status = ReadManifest(OpenRoot("/proc/self").Get(), "status");
  ASSERT_EQ(status.found, ManifestRead::Found::kManifest);  // read whole, though it has no name
  const std::string& bytes = status.childData;
  EXPECT_TRUE(bytes.starts_with("Name:")) << bytes;
  EXPECT_TRUE(bytes.ends_with('\n')) << bytes;
  EXPECT_GT(bytes.size(), 200U);
}

}  // namespace
}  // namespace crs::test
