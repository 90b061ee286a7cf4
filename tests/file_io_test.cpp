// SPDX-License-Identifier: Apache-2.0
// Files opened beneath a directory: through ".." while renames race elsewhere, and by
// the walk that stands in for openat2 on older kernels, which resolves as the kernel does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

#include "common/error.hpp"
#include "system/file_io.hpp"
#include "test_support.hpp"

namespace crs::test {
namespace {

// A rename anywhere on the machine that races with a lookup through ".." makes openat2
// answer EAGAIN: an open through ".." under renames never fails for it.
TEST(OpenInRepository, RenamesElsewhereAreNoFailure) {
  TempDir scratch;
  Build(scratch.path,
        {File("charts/c/e/experiment.yaml", "x"), Link("charts/c/l/experiment.yaml", "../e/experiment.yaml")});
  const FileDescriptor charts = OpenRoot(scratch.path / "charts");
  const RenameChurn churn;
  for (int i = 0; i < 20000; ++i) {
    for (const std::string path : {"./charts/c/e/../e/experiment.yaml", "./charts/c/l/experiment.yaml"}) {
      const Opened opened = OpenInRepository(charts.Get(), path, O_RDONLY);
      ASSERT_TRUE(opened) << path << ": " << MessageOf(OpenError(path, opened.error()));
    }
  }
}

// The walk that stands in for openat2 on older kernels resolves every path as the kernel does.
// The kernel's own resolution beneath `root`, with no rule of the tool's on top. A lookup
// through ".." answers "try again" while a rename races with it anywhere on the machine
// (the churn of the tests beside this one): it is asked again until it answers.
Opened OpenBeneathByKernel(int root, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long opened = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (opened >= 0) return FileDescriptor(static_cast<int>(opened));
    // The kernel says EXDEV where the way leads outside, which the walk names as a rule.
    if (errno == EXDEV) return std::unexpected(OpenFailure{.rule = Rule::kOutside, .number = 0});
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(Refusal(errno));
  }
}

TEST(OpenBeneathByWalk, AgreesWithTheKernel) {
  if (const Opened probe = OpenBeneathByKernel(AT_FDCWD, "."); !probe && probe.error() == Refusal(ENOSYS)) {
    GTEST_SKIP() << "no openat2 on this kernel";
  }
  TempDir scratch;
  Build(scratch.path, {File("outside.txt", "x"), File("repo/a/file", "a"), Dir("repo/b"), Link("repo/a/inside", "file"),
                       Link("repo/a/chain", "inside"), Link("repo/a/here", "."), Link("repo/a/dir", "../b"),
                       Link("repo/a/climb", "../../outside.txt"), Link("repo/a/absolute", "/etc/hostname"),
                       Link("repo/a/dangling", "missing"), Link("repo/a/loop", "loop"), Link("repo/a/top", "..")});
  const FileDescriptor root(::open((scratch.path / "repo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.IsOpen());
  for (const std::string path : {"a/file", "./a/./file", "a/inside", "a/chain", "a/here/file", "a/dir", "a/../a/file",
                                 "a/top/a/file", "a/top", "a/climb", "a/absolute", "a/dangling", "a/loop", "a/file/x",
                                 "a/missing", "../outside.txt", "a/../../outside.txt", "/etc/hostname"}) {
    SCOPED_TRACE(path);
    const Opened byWalk = OpenBeneathByWalk(root.Get(), path, O_RDONLY | O_CLOEXEC);
    const Opened byKernel = OpenBeneathByKernel(root.Get(), path);
    ASSERT_EQ(byWalk.has_value(), byKernel.has_value());
    if (!byWalk) {
      EXPECT_EQ(byWalk.error(), byKernel.error());
      continue;
    }
    struct stat walked{};
    struct stat resolved{};
    ASSERT_EQ(::fstat(byWalk->Get(), &walked), 0);
    ASSERT_EQ(::fstat(byKernel->Get(), &resolved), 0);
    EXPECT_EQ(walked.st_ino, resolved.st_ino);
  }
}

}  // namespace
}  // namespace crs::test
