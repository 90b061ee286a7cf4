// SPDX-License-Identifier: Apache-2.0
#pragma once
// What this process's CPUs and limits leave beside the run's own needs: the workers that
// read ahead, whether a listing may start ahead of its turn, and the allocator's set-up
// for the workers.

#include <sys/resource.h>

#include <cstddef>

namespace crs {

// What this process's CPUs and limits leave beside the run's own needs.
struct ProcessShare {
  // The workers that the CPUs this process may run on allow: one per CPU beyond the
  // first; none with one, nor under a limit of address space or of data
  // (AllocationLimit), where the run reads each manifest itself when it takes it.
  // Each holds a descriptor at a time, so no more are started than the limit of
  // descriptors leaves beyond the open ones and the run's own.
  std::size_t workers = 0;
  // Whether the limit leaves, beyond those, the two pipe ends of a listing started ahead
  // of its turn, held beside everything the run opens itself.
  bool listsAhead = false;
};
ProcessShare ShareOfThisProcess();

// The lower of the soft limits on address space and on data, or RLIM_INFINITY: what
// binds the process's allocations rather than its resident memory.
rlim_t AllocationLimit();

// Whether threads count against a limit of processes (RLIMIT_NPROC) that the children
// must also fit under.
bool ProcessesLimited();

// Sets the allocator, which binds the whole process, up for `workers` reading ahead
// beside the run; nothing without workers.
void PrepareAllocator(std::size_t workers);

}  // namespace crs
