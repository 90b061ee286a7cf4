// SPDX-License-Identifier: Apache-2.0
#include "read_ahead/process_share.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "common/c_owner.hpp"

namespace crs {

namespace {

// The descriptors that the run needs at once beyond those open when it starts the
// workers: a combined file, a manifest, the two pipes of a child and the child's copy
// of the null device, two for a walk of one component at a time, and the file in
// memory and error pipe of a print that runs on meanwhile; and the second one that the
// worker reading a category's directory holds while it asks a manifest's size.
constexpr std::size_t kRunDescriptors = 11;

// The descriptors of a listing started ahead of its turn that the run holds beside its
// own: the read ends of the child's two streams (its start takes no more than a child
// in its turn, whose place it has while it starts).
constexpr std::size_t kListingAheadDescriptors = 2;

// Buffers from this size on are mapped of their own when workers read ahead.
constexpr int kMmapThreshold = 1 << 20;

// The descriptors beyond the open ones and the run's own that the soft limit leaves.
std::size_t DescriptorsToSpare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t open = 0;
  if (const COwner<DIR, ::closedir> descriptors(::opendir("/proc/self/fd")); descriptors != nullptr) {
    while (const dirent* entry = ::readdir(descriptors.get())) {
      if (entry->d_name[0] != '.') ++open;
    }
    --open;  // the listing's own
  } else {
    // Without /proc (or at the limit already): test the first descriptors one by one.
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
      if (::fcntl(descriptor, F_GETFD) != -1) ++open;
    }
  }
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  return allowed > open + kRunDescriptors ? allowed - open - kRunDescriptors : 0;
}

}  // namespace

ProcessShare ShareOfThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const std::size_t cpus =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<std::size_t>(CPU_COUNT(&allowed)) : 0;
  // The run's own thread does the children, the writes and what no worker has begun;
  // the others read. From two CPUs on one worker beside it wins (it parses while the run
  // does the rest, and the run reads itself what it finds still queued), and on three and
  // four a worker per CPU beyond the first beats one alone. None starts under a limit of
  // address space or of data: what the workers hold within their budgets would fail the
  // run's own allocations where one CPU's run goes on.
  const std::size_t wanted = cpus > 1 && AllocationLimit() == RLIM_INFINITY ? cpus - 1 : 0;
  // Each worker holds one descriptor at a time; the run keeps what it needs itself, and
  // a listing ahead takes only what is left then, so that under a tight limit the run
  // fails only where it would without it.
  const std::size_t spare = DescriptorsToSpare();
  const std::size_t workers = std::min(wanted, spare);
  return ProcessShare{.workers = workers, .listsAhead = spare - workers >= kListingAheadDescriptors};
}

rlim_t AllocationLimit() {
  rlim_t limited = RLIM_INFINITY;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      limited = std::min(limited, limit.rlim_cur);
  }
  return limited;
}

bool ProcessesLimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

void PrepareAllocator(std::size_t workers) {
  if (workers == 0) return;
  // Each worker's heap would keep the pages of the largest scratch it ever held; a fixed
  // threshold sends large buffers to mmap, which returns them when they are freed.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // A heap of a worker's own hands its freed top back to the system past the trim
  // threshold, 128 KiB by default: with a manifest freed at a time, hundreds of times a
  // run. Each return flushes the TLB of every CPU that runs one of the process's threads,
  // interrupting the run and the other workers alike; a megabyte kept per heap keeps
  // nearly all of them away.
  ::mallopt(M_TRIM_THRESHOLD, kMmapThreshold);
}

}  // namespace crs
