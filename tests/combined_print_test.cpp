// SPDX-License-Identifier: Apache-2.0
// A category's print, end to end: told in its place while the next category is
// combined, and of the bytes the run wrote alone, whatever the tree's owner does to the
// combined file before "cat" reads it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace crs::test {
namespace {

namespace fs = std::filesystem;

// A category's "cat" may still run while the next category is combined: its print is
// told before anything the next one says, a combined file that both share is not
// emptied under the earlier print, and a shorter print after a longer one shows only
// its own bytes.
TEST(Print, KeepsItsPlaceWhileTheNextCategoryIsCombined) {
  const std::string longer = Manifest("a", "  text: " + std::string(300, 'x') + "\n");
  const std::string a = std::string(kSep) + longer + std::string(kSep);
  const std::string b = std::string(kSep) + Manifest("b") + std::string(kSep);
  const struct {
    std::string label;
    std::vector<Node> b;  // the category after "a"
    int exitStatus;
    std::string after;  // the records after a's print
  } rows[] = {
      {"a combined file shared with the earlier category",
       {Link("charts/b/experiments.yaml", "../a/experiments.yaml"), File("charts/b/e/experiment.yaml", Manifest("b"))},
       0,
       Printed("./charts/b", b)},
      {"a shorter print after a longer one",
       {File("charts/b/experiments.yaml", ""), File("charts/b/e/experiment.yaml", Manifest("b"))},
       0,
       Printed("./charts/b", b)},
      {"a failure in the next category",
       {File("charts/b/experiments.yaml", ""), File("charts/b/e/experiment.yaml", "kind: Nameless\n")},
       1,
       "@ unable to extract the CR name, err: <nil>\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 20; ++round) {
      TempDir tree;
      Build(tree.path, {File("charts/a/experiments.yaml", ""), File("charts/a/e/experiment.yaml", longer)});
      Build(tree.path, row.b);
      const RunResult run = RunToolWith(tree.path, {"--sort"});
      ASSERT_EQ(run.exitStatus, row.exitStatus) << run.err;
      ASSERT_EQ(MaskStamps(run.err), Printed("./charts/a", a) + row.after);
    }
  }
}

// Someone who owns the tree swaps the combined file, between the run's last write and
// "cat", for a link to a file only root may read, to a FIFO outside that nobody writes,
// or for other bytes: the run logs only bytes it wrote, and ends. A "cat" ahead on PATH
// does the swap, as the tree's owner, before the real one runs, so that the race is
// lost every time: "cat" reads the file the run handed it, whatever its name leads to
// by then, and a change of that file's bytes is told.
TEST(Print, LogsOnlyWhatTheRunWrote) {
  const std::string good = Manifest("good");
  const std::string combined = std::string(kSep) + good + std::string(kSep);
  std::string sameLength = combined;
  sameLength.back() = '#';
  const std::string changed =
      "@ validating combined charts for: ./charts/c\n"
      "@ unable to print ./charts/c/experiments.yaml file, err: it changed while being printed\n"
      "@ data: \n";
  const struct {
    std::string label;
    std::string swap;  // shell commands on "$1", the combined file's path; @SECRET@ is the secret file
    std::string log;
    // clang-format off
  } rows[] = {
      {"swapped for a link to a file only root may read", "rm -f \"$1\" && ln -s @SECRET@ \"$1\"",
       Printed("./charts/c", combined)},
      {"swapped for a link to a FIFO outside", "rm -f \"$1\" && ln -s @FIFO@ \"$1\"", Printed("./charts/c", combined)},
      {"swapped for other bytes of the same length", "printf '%s' '" + sameLength + "' > \"$1.new\" && mv \"$1.new\" \"$1\"",
       Printed("./charts/c", combined)},
      {"overwritten with other bytes of the same length", "printf '%s' '" + sameLength + "' > \"$1\"", changed},
      {"appended to", "echo more >> \"$1\"", changed},
      {"swapped for the same bytes", "cp \"$1\" \"$1.new\" && mv \"$1.new\" \"$1\"", Printed("./charts/c", combined)},
      {"left alone", "true", Printed("./charts/c", combined)},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Sandbox sandbox;
    const fs::path secret = sandbox.scratch.path / "secret";
    WriteFile(secret, "root's own secret\n");
    fs::permissions(secret, static_cast<fs::perms>(0600));
    const fs::path fifo = sandbox.scratch.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", good)}, true);
    TempDir tools;
    fs::permissions(tools.path, kExecutable);
    std::string swap = row.swap;
    ReplaceAll(swap, "@SECRET@", secret.string());
    ReplaceAll(swap, "@FIFO@", fifo.string());
    std::string owner;
    for (const std::string& word : Unprivileged()) owner += word + " ";
    WriteFile(
        tools.path / "cat", "#!/bin/sh\n" + owner + "sh -c '" +
                                [&] {
                                  std::string quoted = swap;
                                  ReplaceAll(quoted, "'", "'\\''");
                                  return quoted;
                                }() +
                                "' sh ./charts/c/experiments.yaml\nexec " + Which("cat") + " \"$@\"\n");
    fs::permissions(tools.path / "cat", kExecutable);

    // A "cat" blocked on the FIFO would keep the run from ending: "timeout" ends it then.
    const RunResult run =
        RunTool(sandbox.repo, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"}, {Which("timeout"), "-k", "5", "60"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(MaskStamps(run.err), row.log);
    EXPECT_EQ(run.err.find("secret"), std::string::npos);
  }
}

// Someone who may write the combined file rewrites two of its bytes between the run's
// last write and "cat", so that its XXH3 hash with the library's public default secret
// stays the same: a lane of the input that equals the secret's bytes there multiplies to
// nothing whatever the lane's other half holds, and that half is added once more, into
// a sum that a change of the same lane of another stripe takes back. With the run's own
// secret the change is told. A "cat" ahead on PATH rewrites the bytes in place.
TEST(Print, IsNotFooledByAChosenCollision) {
  // Bytes 8 to 11 and 16 to 19 of xxHash's public default secret (XXH3_kSecret), which
  // the first lane of the second and of the third stripe of 64 bytes meet.
  constexpr std::string_view kSecretAt8 = "\x7c\x01\x81\x2c";
  constexpr std::string_view kSecretAt16 = "\xde\xd4\x6d\xe9";
  // A JSON manifest, whose reader reads its first value only, and bytes of its choice.
  std::string combined = std::string(kSep) + R"({"kind":"K","metadata":{"name":"collide"}})" + "\n";
  combined.resize(64, '#');
  combined.append(kSecretAt8).append("a");
  combined.resize(128, '#');
  combined.append(kSecretAt16).append("b");
  combined.resize(300 - kSep.size(), '#');
  const std::string manifest = combined.substr(kSep.size());
  combined += kSep;
  std::string forged = combined;
  forged[68] = 'b';
  forged[132] = 'a';
  ASSERT_NE(forged, combined);
  ASSERT_EQ(XXH3_64bits(forged.data(), forged.size()), XXH3_64bits(combined.data(), combined.size()));

  Sandbox sandbox;
  Build(sandbox.repo, {File("charts/c/experiments.yaml", ""), File("charts/c/e/experiment.yaml", manifest)});
  TempDir tools;
  WriteProgramAhead(tools.path, "cat",
                    "printf b | dd of=./charts/c/experiments.yaml bs=1 seek=68 conv=notrunc 2>/dev/null\n"
                    "printf a | dd of=./charts/c/experiments.yaml bs=1 seek=132 conv=notrunc 2>/dev/null\n");
  for (const Wrapper& cpus : {Wrapper{}, OneCpu()}) {
    SCOPED_TRACE(cpus.empty() ? "all CPUs" : "one CPU");
    WriteFile(sandbox.repo / "charts/c/experiments.yaml", "");
    const RunResult run = RunTool(sandbox.repo, {"PATH=" + tools.path.string() + ":/usr/bin:/bin"}, cpus);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(ReadFile(sandbox.repo / "charts/c/experiments.yaml"), forged);
    EXPECT_EQ(MaskStamps(run.err),
              "@ validating combined charts for: ./charts/c\n"
              "@ unable to print ./charts/c/experiments.yaml file, err: it changed while being printed\n"
              "@ data: \n");
  }
}

}  // namespace
}  // namespace crs::test
