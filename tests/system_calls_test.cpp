// SPDX-License-Identifier: Apache-2.0
// The system calls beneath the file operations and the log, with real descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "system/system_calls.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Parts past what one writev takes go in further batches, none lost or repeated.
TEST(WriteParts, EveryByteInOrderWhateverTheCountOfParts) {
  for (const std::size_t count : {0U, 1U, 16U, 17U, 40U}) {
    std::vector<std::string> texts;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back(i % 5 == 3 ? std::string() : std::to_string(i) + ",");
      expected += texts.back();
    }
    const std::vector<std::string_view> parts(texts.begin(), texts.end());
    TempDir directory;
    const fs::path file = directory.path / "out";
    const FileDescriptor descriptor(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(descriptor.IsOpen());
    EXPECT_TRUE(WriteParts(descriptor.Get(), parts).has_value()) << count;
    EXPECT_EQ(test::ReadFile(file), expected) << count;
  }
  EXPECT_EQ(WriteParts(-1, {"lost"}).error().number, EBADF);
}

}  // namespace
}  // namespace crs
