// SPDX-License-Identifier: Apache-2.0
// The command runner and lister with real child processes, and the small pieces they
// rest on: white space, the log record, file errors.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unicode_space.hpp"
#include "run/listing.hpp"
#include "system/command_runner.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

namespace fs = std::filesystem;
using test::MaskStamps;
using test::TempDir;

// Runs `action` with descriptor 2 sent to a file and gives what was written there.
template <class Action>
std::string CaptureStandardError(Action action) {
  TempDir directory;
  const fs::path file = directory.path / "stderr";
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(saved, 0);
  EXPECT_GE(target, 0);
  dup2(target, STDERR_FILENO);
  close(target);
  action();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return test::ReadFile(file);
}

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

TEST(UnicodeSpace, LeadingAndTrimmed) {
  struct Case {
    std::string text;
    std::size_t leading;
    std::string trimmed;
  };
  // clang-format off
  const Case cases[] = {
      {"", 0, ""},
      {" \t\n\v\f\r", 6, ""},
      {"  a \n b\t ", 2, "a \n b"},
      {"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", 4, "x"},  // U+0085, U+00A0
      // U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 on both sides
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", 12,
       "x"},
      // Not white space: U+200B, U+180E, U+FEFF.
      {"\xE2\x80\x8Bx\xE1\xA0\x8E", 0, "\xE2\x80\x8Bx\xE1\xA0\x8E"},
      {"\xEF\xBB\xBFx", 0, "\xEF\xBB\xBFx"},
      // Invalid UTF-8 ends a run: overlong blanks, a surrogate, a cut sequence, stray bytes.
      {" \xC0\xA0 x \xE0\x80\xA0 ", 1, "\xC0\xA0 x \xE0\x80\xA0"},
      {"\xED\xA0\x80 x", 0, "\xED\xA0\x80 x"},
      {" \xE3\x80x \xE3\x80", 1, "\xE3\x80x \xE3\x80"},
      {"\x85 x \xA0", 0, "\x85 x \xA0"},
      // Backwards, a broken lead byte before a space stops the trim there, not earlier.
      {"x\xE2\xE3\x80\x80", 0, "x\xE2"},
      {"x\xC2\xC2\x85", 0, "x\xC2"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingSpaceLength(c.text), c.leading) << testing::PrintToString(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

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

// The system's reason, or a rule's words in its place, after the operation and the
// file, each kept as a field of its own, the path that a rule names too.
TEST(FileError, OperationPathAndLowerCaseReason) {
  struct Case {
    Operation operation;
    const char* path;
    int errorNumber;  // 0 for a rule's refusal
    Rule rule;
    const char* message;
    ErrorKind kind;
  };
  constexpr Rule kErrno = Rule::kSystem;
  // clang-format off
  const Case cases[] = {
      {Operation::kOpen, "./charts/a/experiments.yaml", ENOENT, kErrno, "open ./charts/a/experiments.yaml: no such file or directory", ErrorKind::kOpen},
      {Operation::kOpen, "./charts/a/b/experiment.yaml", EACCES, kErrno, "open ./charts/a/b/experiment.yaml: permission denied", ErrorKind::kOpen},
      {Operation::kRead, "./charts/a/b/experiment.yaml", EISDIR, kErrno, "read ./charts/a/b/experiment.yaml: is a directory", ErrorKind::kRead},
      {Operation::kWrite, "./charts/a/experiments.yaml", ENOSPC, kErrno, "write ./charts/a/experiments.yaml: no space left on device", ErrorKind::kWrite},
      {Operation::kWrite, "x", EIO, kErrno, "write x: input/output error", ErrorKind::kWrite},
      {Operation::kRead, "x", 99999, kErrno, "read x: errno 99999", ErrorKind::kRead},
      {Operation::kTruncate, "./charts/a/experiments.yaml", EPERM, kErrno, "truncate ./charts/a/experiments.yaml: operation not permitted", ErrorKind::kWrite},
      {Operation::kWriteOutput, "", ENOSPC, kErrno, "write standard output: no space left on device", ErrorKind::kWrite},
      {Operation::kChdir, "a b", ENOTDIR, kErrno, "chdir a b: not a directory", ErrorKind::kOpen},
      {Operation::kStart, "find", ENOEXEC, kErrno, "cannot start find: exec format error", ErrorKind::kStart},
      {Operation::kRoot, "./charts", ENOTDIR, kErrno, "./charts: not a directory", ErrorKind::kOpen},
      {Operation::kRead, "x", ENOMEM, kErrno, "read x: cannot allocate memory", ErrorKind::kOutOfMemory},
      {Operation::kNone, "./charts/a/b/experiment.yaml", ENOMEM, kErrno, "./charts/a/b/experiment.yaml: cannot allocate memory", ErrorKind::kOutOfMemory},
      {Operation::kOpen, "./charts/a/e/experiment.yaml", 0, Rule::kOutside, "open ./charts/a/e/experiment.yaml: leads outside ./charts", ErrorKind::kOpen},
      {Operation::kOpen, "./charts/.git/experiments.yaml", 0, Rule::kGit, "open ./charts/.git/experiments.yaml: leads outside ./charts", ErrorKind::kGit},
      {Operation::kOpen, "./charts/a/e/experiment.yaml", 0, Rule::kNotRegularFile, "open ./charts/a/e/experiment.yaml: not a regular file", ErrorKind::kOpen},
      {Operation::kOpen, "./charts/a/experiments.yaml", 0, Rule::kNotCombinedFile, "open ./charts/a/experiments.yaml: not a combined file", ErrorKind::kOpen},
      {Operation::kNone, "", 0, Rule::kChanged, "it changed while being printed", ErrorKind::kOther},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Error error =
        c.rule == kErrno ? FileError(c.operation, c.path, c.errorNumber) : FileError(c.operation, c.path, c.rule);
    EXPECT_EQ(MessageOf(error), c.message);
    EXPECT_EQ(error.kind, c.kind) << c.message;
    EXPECT_EQ(error.outOfMemory, c.errorNumber == ENOMEM) << c.message;
    EXPECT_TRUE(IsRefusal(error)) << c.message;
    // The fields stay apart: the file as given, the operation, the errno or the rule, and
    // the path that the rule names.
    const ErrorDetail* detail = error.details.Get();
    EXPECT_EQ(detail != nullptr ? detail->file : "", c.path) << c.message;
    EXPECT_EQ(error.operation, c.operation) << c.message;
    EXPECT_EQ(error.number, c.errorNumber) << c.message;
    EXPECT_EQ(error.rule, c.rule) << c.message;
    const bool namesRoot = c.rule == Rule::kOutside || c.rule == Rule::kGit;
    EXPECT_EQ(detail != nullptr ? detail->rulePath : "", namesRoot ? "./charts" : "") << c.message;
    // A report tells the same words: a refusal's file is among them.
    MessageBuffer buffer;
    std::string words;
    for (const std::string_view part : WordParts(error, buffer)) words += part;
    EXPECT_EQ(words, c.message);
  }
}

// Every errno's reason is the system's description in lower case, whole: the room that
// the message's parts compose it in holds the longest.
TEST(FileError, EveryReasonWhole) {
  for (int number = 1; number < 4096; ++number) {
    const char* description = strerrordesc_np(number);
    std::string reason = description != nullptr ? description : "errno " + std::to_string(number);
    std::ranges::transform(reason, reason.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (number == ENOMEM) continue;  // the one error of running out of memory, in the same words
    EXPECT_EQ(MessageOf(FileError(Operation::kRead, "x", number)), "read x: " + reason) << number;
  }
  EXPECT_EQ(MessageOf(FileError(Operation::kRead, "x", ENOMEM)), "read x: " + std::string(kOutOfMemoryMessage));
}

// A problem in a file opens the log's message with its file and place, which a report
// carries apart; a refusal's words name their file in both.
TEST(ErrorParts, PlaceOfAProblemApartFromTheWords) {
  Error problem = ErrorIn("./charts/a/e/experiment.yaml", {.line = 3, .column = 7}, "bad", ErrorKind::kSyntax);
  problem.details.Set().quoted = "text";
  const Error refusal = FileError(Operation::kOpen, "./charts/a/e/experiment.yaml", EACCES);
  const auto joined = [](std::span<const std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text += part;
    return text;
  };
  MessageBuffer buffer;
  EXPECT_EQ(joined(MessageParts(problem, buffer)), "./charts/a/e/experiment.yaml:3:7: bad 'text'");
  EXPECT_EQ(joined(WordParts(problem, buffer)), "bad");
  EXPECT_FALSE(IsRefusal(problem));
  EXPECT_EQ(joined(MessageParts(refusal, buffer)), "open ./charts/a/e/experiment.yaml: permission denied");
  EXPECT_EQ(joined(WordParts(refusal, buffer)), "open ./charts/a/e/experiment.yaml: permission denied");
  // Running out of memory without a lead allocates nothing, and says so alone.
  const Error outOfMemory = OutOfMemory();
  EXPECT_TRUE(outOfMemory.outOfMemory);
  EXPECT_EQ(outOfMemory.details.Get(), nullptr);
  EXPECT_EQ(MessageOf(outOfMemory), kOutOfMemoryMessage);
  EXPECT_EQ(MessageOf(OutOfMemory("Unable to execute command, err: ")),
            "Unable to execute command, err: cannot allocate memory");
}

TEST(Log, OneStampedRecordEndingInOneLineFeed) {
  struct Case {
    std::string first;
    std::string second;
    std::string record;
  };
  // clang-format off
  const Case cases[] = {
      {"data: ", "a", "@ data: a\n"},
      {"data: ", "\n---\nkind: A\n---\n", "@ data: \n---\nkind: A\n---\n"},
      {"ends here\n", "", "@ ends here\n"},
      {"", "", "@ \n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string written = CaptureStandardError([&] { Log({c.first, c.second}); });
    EXPECT_EQ(MaskStamps(written), c.record);
  }
}

TEST(Log, RecordOfTheMostPartsIsWhole) {
  const std::string written =
      CaptureStandardError([] { Log({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}); });
  EXPECT_EQ(MaskStamps(written), "@ 1234567891011121314\n");
}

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

TEST(Log, StampIsTheLocalTimeOfWriting) {
  const auto localNow = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(text);
  };
  const std::string before = localNow();
  const std::string written = CaptureStandardError([] { Log({"x"}); });
  const std::string after = localNow();
  const std::string stamp = written.substr(0, 19);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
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

TEST(GetAllSubDirectories, DirectChildDirectoriesWithNamesUnchanged) {
  TempDir tree;
  const fs::path root = tree.path / "root";
  for (const char* name : {"plain", "trailing blank ", " leading", ".hidden", "-dash", "line\nfeed", "plain/deeper"}) {
    fs::create_directories(root / name);
  }
  test::WriteFile(root / "file", "");
  fs::create_directory_symlink(root / "plain", root / "link");

  const std::string parent = root.string();
  Result<std::vector<std::string>> listing;
  const std::string log = CaptureStandardError([&] { listing = GetAllSubDirectories(parent); });
  ASSERT_TRUE(listing.has_value()) << MessageOf(listing.error());
  std::vector<std::string> entries = *listing;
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

  const std::string& message = MessageOf(listing.error());
  const std::string prefix = "Unable to execute command, err: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  const std::string report = message.substr(prefix.size());
  EXPECT_NE(report.find(missing), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with('\n')) << report;
  EXPECT_EQ(MaskStamps(log), "@ Error String: " + report);  // logged exactly once
}

}  // namespace
}  // namespace crs
