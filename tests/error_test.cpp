// SPDX-License-Identifier: Apache-2.0
// The error's fields and the words composed from them: an operation, a file, and the
// system's reason or a rule's; a problem's place apart from its words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {
namespace {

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
  problem.details.Set().quoted = Quote{.text = "text"};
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
  // A quote in double quotes, with words after it.
  problem.details.Set().quoted = Quote{.text = "text", .mark = QuoteMark::kDouble, .after = " after"};
  EXPECT_EQ(joined(MessageParts(problem, buffer)), "./charts/a/e/experiment.yaml:3:7: bad \"text\" after");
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

}  // namespace
}  // namespace crs
