// SPDX-License-Identifier: Apache-2.0
// Preloaded into the tool by the allocation sweep: counts the process's allocations
// from its start and fails one of them. glibc lets a preloaded library interpose its
// allocator; operator new goes through malloc, so C++ allocations are counted too.
//   CRS_FAIL_ALLOCATION=N        the Nth allocation (from 1) returns null with ENOMEM
//   CRS_FAIL_ALLOCATIONS_FROM=N  ...and so does every one after it: memory has run out
//   CRS_COUNT_ALLOCATIONS=FILE   the count is written to FILE when the process exits
//   CRS_DESCRIPTORS_AT_EXIT=FILE what the descriptors still open when the process exits
//                                lead to, one a line, is written to FILE
// The shim takes LD_PRELOAD out of the environment as it loads: the children that the
// tool starts with its environment (find, cat) then run without it and never fail.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
// glibc's own allocator, which the interposed functions hand on to.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<unsigned long> allocations{0};
unsigned long failing = 0;  // 0: none
bool failingOn = false;     // every allocation from `failing` on fails
const char* countFile = nullptr;
const char* descriptorsFile = nullptr;

// Counts one allocation; true when it is the one to fail.
bool Fails() {
  if (!counting.load(std::memory_order_relaxed)) return false;
  const unsigned long index = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failing == 0 || index < failing || (index > failing && !failingOn)) return false;
  errno = ENOMEM;
  return true;
}

__attribute__((constructor)) void Start() {
  ::unsetenv("LD_PRELOAD");
  if (const char* failed = std::getenv("CRS_FAIL_ALLOCATION")) failing = std::strtoul(failed, nullptr, 10);
  if (const char* failed = std::getenv("CRS_FAIL_ALLOCATIONS_FROM")) {
    failing = std::strtoul(failed, nullptr, 10);
    failingOn = true;
  }
  countFile = std::getenv("CRS_COUNT_ALLOCATIONS");
  descriptorsFile = std::getenv("CRS_DESCRIPTORS_AT_EXIT");
  counting.store(true);
}

// Writes where each descriptor open now leads, but for those that the listing and `file` hold.
void WriteDescriptors(int file) {
  DIR* const listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::atoi(entry->d_name);
    if (descriptor == ::dirfd(listing) || descriptor == file) continue;
    char target[4096];
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\n';
    (void)!::write(file, target, static_cast<std::size_t>(length) + 1);
  }
  ::closedir(listing);
}

__attribute__((destructor)) void Stop() {
  counting.store(false);
  if (descriptorsFile != nullptr) {
    const int file = ::open(descriptorsFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file >= 0) {
      WriteDescriptors(file);
      ::close(file);
    }
  }
  if (countFile == nullptr) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%lu\n", allocations.load());
  const int file = ::open(countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return;
  if (length > 0) (void)!::write(file, text, static_cast<std::size_t>(length));
  ::close(file);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return Fails() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) { return Fails() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* block, std::size_t size) {
  // realloc(p, 0) frees and allocates nothing.
  if (block != nullptr && size == 0) return __libc_realloc(block, size);
  return Fails() ? nullptr : __libc_realloc(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) { return Fails() ? nullptr : __libc_memalign(alignment, size); }

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size); }

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0) return EINVAL;
  const int saved = errno;
  void* allocated = memalign(alignment, size);
  if (allocated == nullptr) {
    errno = saved;
    return ENOMEM;
  }
  *block = allocated;
  return 0;
}

}  // extern "C"
