// SPDX-License-Identifier: Apache-2.0
// The command runner with real child processes: the output whole, the failure and its
// record, what a child is given, and where a program is looked up.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "run/listing.hpp"
#include "system/command_runner.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

namespace fs = std::filesystem;
using test::CaptureStandardError;
using test::MaskStamps;
using test::TempDir;

Command Shell(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

// What "seq 1 N" prints.
std::string Sequence(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text.append(std::to_string(i)).push_back('\n');
  return text;
}

// Sets PATH and the working directory for one test and puts both back afterwards.
struct ScopedSearch {
  ScopedSearch(const std::optional<std::string>& path, const fs::path& directory) : savedDirectory(fs::current_path()) {
    if (const char* current = std::getenv("PATH")) savedPath = current;
    if (path) {
      setenv("PATH", path->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    fs::current_path(directory);
  }
  ~ScopedSearch() {
    fs::current_path(savedDirectory);
    if (savedPath) {
      setenv("PATH", savedPath->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  ScopedSearch(const ScopedSearch&) = delete;
  ScopedSearch& operator=(const ScopedSearch&) = delete;

  fs::path savedDirectory;
  std::optional<std::string> savedPath;
};

// A "find" that would betray itself by leaving `marker` behind.
void WriteFakeFind(const fs::path& file, const fs::path& marker) {
  test::WriteFile(file, "#!/bin/sh\ntouch '" + marker.string() + "'\necho fake\n");
  fs::permissions(file, fs::perms::owner_all);
}
TEST(ExecuteCommand, OutcomesAndTheirLogRecords) {
  struct Case {
    const char* name;
    Command command;
    bool succeeds;
    std::string value;       // the output as printed, or the error message
    std::string log;         // the record, its stamp masked; empty for none
    std::string cause = {};  // why it could not start, for the one-line formats
  };
  // clang-format off
  const Case cases[] = {
      {"the output as printed, error output dropped",
       Shell("printf ' \\t\\n hello\\n world \\343\\200\\200\\n'; echo noise >&2"), true,
       " \t\n hello\n world \xE3\x80\x80\n", ""},
      {"arguments reach the program unchanged", Command{"printf", {"%s|", "a b", "'q'", "$HOME", "-x", ""}}, true,
       "a b|'q'|$HOME|-x||", ""},
      {"empty output", Shell("true"), true, "", ""},
      {"standard input is empty", Shell("cat"), true, "", ""},
      {"non-zero status", Shell("echo printed; echo 'bad thing' >&2; exit 3"), false,
       "Unable to execute command, err: bad thing\n", "@ Error String: bad thing\n"},
      {"error output without a final line feed", Shell("printf bad >&2; exit 1"), false,
       "Unable to execute command, err: bad", "@ Error String: bad\n"},
      {"status 1 and no error output", Shell("exit 1"), false, "Unable to execute command, err: ",
       "@ Error String: \n"},
      {"killed by a signal", Shell("echo dying >&2; kill -KILL $$"), false, "Unable to execute command, err: dying\n",
       "@ Error String: dying\n"},
      {"program not on the search path", Command{"crs-no-such-program", {}}, false,
       "Unable to execute command, err: ", "@ Error String: \n",
       "crs-no-such-program: not found in the absolute directories of PATH"},
      {"a path that cannot be run", Command{"/dev/null", {}}, false, "Unable to execute command, err: ",
       "@ Error String: \n", "cannot start /dev/null: permission denied"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> result;
    const std::string log = CaptureStandardError([&] { result = ExecuteCommand(c.command); });
    ASSERT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(c.succeeds ? *result : MessageOf(result.error()), c.value);
    EXPECT_EQ(MaskStamps(log), c.log);
    if (!c.succeeds) {
      const ErrorDetail* detail = result.error().details.Get();
      // A one-line report says why the child did not start in place of its empty complaint.
      EXPECT_EQ(detail != nullptr ? detail->report : "",
                c.cause.empty() ? "" : "Unable to execute command, err: " + c.cause);
    }
  }
}

TEST(ExecuteCommand, ManyMegabytesOnBothStreamsAtOnce) {
  constexpr int kLast = 600'000;  // about 4 MB per stream, far more than a pipe holds
  const std::string printed = Sequence(kLast);

  const std::string seq = "seq 1 " + std::to_string(kLast);

  const Result<std::string> output = ExecuteCommand(Shell(seq + " >&2 & " + seq + "; wait"));
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(*output == printed) << output->size() << " bytes";

  Result<std::string> failed;
  const std::string log =
      CaptureStandardError([&] { failed = ExecuteCommand(Shell(seq + " & " + seq + " >&2; wait; exit 1")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(MessageOf(failed.error()) == "Unable to execute command, err: " + printed);
  EXPECT_TRUE(MaskStamps(log) == "@ Error String: " + printed);
}

// The room taken up front is only a guess: output shorter, as long or longer than it
// (past the first room and past a doubled one) arrives whole and unchanged.
TEST(ExecuteCommand, OutputIsTheSameWhateverRoomIsExpected) {
  constexpr int kLast = 20'000;
  const std::string printed = Sequence(kLast);
  const std::size_t size = printed.size();
  for (const std::size_t expected : {std::size_t{0}, std::size_t{1}, size / 3, size - 1, size, size + 1, 4 * size}) {
    SCOPED_TRACE(expected);
    const Result<std::string> output = ExecuteCommand(Command{"seq", {"1", std::to_string(kLast)}}, expected);
    ASSERT_TRUE(output.has_value()) << MessageOf(output.error());
    EXPECT_TRUE(*output == printed) << output->size() << " bytes";
  }
}

TEST(ExecuteCommand, ChildGetsNullInputAndNoDescriptorOfTheTool) {
  std::set<std::string> expected = {"0", "1", "2"};
  // Descriptors that the test's own harness left inheritable are not the runner's.
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(directory)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(directory) && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
        expected.insert(entry->d_name);
      }
    }
    closedir(directory);
  }

  const Result<std::string> output = ExecuteCommand(Shell("readlink /proc/$$/fd/0; ls /proc/$$/fd; true"));
  ASSERT_TRUE(output.has_value());
  std::istringstream lines(*output);
  std::string input;
  std::getline(lines, input);
  EXPECT_EQ(input, "/dev/null");
  std::set<std::string> open;
  for (std::string fd; std::getline(lines, fd);) open.insert(fd);
  EXPECT_EQ(open, expected);
}

TEST(ExecuteCommand, SearchesOnlyAbsoluteDirectoriesOfPath) {
  TempDir tree;
  const fs::path marker = tree.path / "fake find ran";
  fs::create_directories(tree.path / "bin");
  fs::create_directories(tree.path / "listed" / "sub");
  WriteFakeFind(tree.path / "find", marker);
  WriteFakeFind(tree.path / "bin" / "find", marker);
  const std::string systemPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

  {
    const ScopedSearch search(":.:bin:" + systemPath + ":", tree.path);
    const Result<std::vector<std::string>> listing = GetAllSubDirectories("listed");
    ASSERT_TRUE(listing.has_value()) << MessageOf(listing.error());
    EXPECT_EQ(*listing, std::vector<std::string>{"listed/sub"});
  }

  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case notFound[] = {{"only empty and relative entries", ":.:bin:"}, {"PATH unset", std::nullopt}};
  for (const Case& c : notFound) {
    SCOPED_TRACE(c.name);
    const ScopedSearch search(c.path, tree.path);
    Result<std::vector<std::string>> listing;
    const std::string log = CaptureStandardError([&] { listing = GetAllSubDirectories("listed"); });
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(MessageOf(listing.error()), "Unable to execute command, err: ");
    EXPECT_EQ(MaskStamps(log), "@ Error String: \n");
  }
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace crs
