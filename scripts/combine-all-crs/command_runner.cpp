#include "command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "log.hpp"
#include "unicode_space.hpp"

extern char** environ;

namespace crs {

namespace {

// Closes the descriptor it owns when it goes out of scope, on every path.
struct OwnedFd {
  int fd = -1;

  explicit OwnedFd(int owned) : fd(owned) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() { Close(); }

  void Close() {
    if (fd >= 0) close(std::exchange(fd, -1));
  }
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// Close-on-exec, so that a child gets only the ends dup2'ed onto its standard streams.
std::optional<Pipe> MakePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// Captured output as fixed-size chunks: growing never copies, and joining once at the
// end into a string of the exact size keeps the peak near the output's size. Chunks are
// mapped directly rather than taken from the heap so that each one goes back to the
// system as soon as it is copied; the kernel commits only the pages that get written.
constexpr std::size_t kChunkSize = 1024 * 1024;

struct Unmap {
  void operator()(char* chunk) const { munmap(chunk, kChunkSize); }
};
using Chunk = std::unique_ptr<char, Unmap>;

struct Capture {
  std::vector<Chunk> chunks;
  std::size_t size = 0;  // bytes held; every chunk but the last is full
};

enum class ReadOutcome { kData, kEnd, kError };

ReadOutcome ReadInto(int fd, Capture& capture) {
  if (capture.size == capture.chunks.size() * kChunkSize) {
    void* chunk = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) return ReadOutcome::kError;
    capture.chunks.emplace_back(static_cast<char*>(chunk));
  }
  const std::size_t used = capture.size % kChunkSize;
  for (;;) {
    const ssize_t count = read(fd, capture.chunks.back().get() + used, kChunkSize - used);
    if (count > 0) {
      capture.size += static_cast<std::size_t>(count);
      return ReadOutcome::kData;
    }
    if (count == 0) return ReadOutcome::kEnd;
    if (errno != EINTR) return ReadOutcome::kError;
  }
}

std::string Join(Capture& capture) {
  std::string text;
  text.reserve(capture.size);
  for (auto& chunk : capture.chunks) {
    text.append(chunk.get(), std::min(kChunkSize, capture.size - text.size()));
    chunk.reset();
  }
  capture.chunks.clear();
  return text;
}

// Reads both streams as they fill until each reaches end of file, so the child never
// blocks on a full pipe whatever it writes to which. A stream that fails is closed at
// once, so the child sees a broken pipe rather than waiting on it. Gives false if
// anything of the output was lost.
bool Drain(OwnedFd& outRead, OwnedFd& errRead, Capture& out, Capture& err) {
  OwnedFd* streams[2] = {&outRead, &errRead};
  Capture* captures[2] = {&out, &err};
  pollfd watched[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
  bool complete = true;
  int open = 2;
  while (open > 0) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ReadOutcome outcome = ReadInto(watched[i].fd, *captures[i]);
      if (outcome == ReadOutcome::kData) continue;
      complete = complete && outcome == ReadOutcome::kEnd;
      streams[i]->Close();
      watched[i].fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  return complete;
}

// A name holding "/" is used as given. Otherwise only absolute directories of PATH are
// searched, so a "find" in the tree being processed never runs in place of the utility.
std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return std::nullopt;

  std::string_view rest = searchPath;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    if (directory.starts_with('/')) {
      std::string candidate(directory);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      struct stat status;
      if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &status) == 0 &&
          S_ISREG(status.st_mode)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

struct RunOutcome {
  bool succeeded = false;
  std::string out;
  std::string err;
};

// Starts the program directly (no shell), standard input from the null device, both
// output streams captured; waits for it. Success is exit status 0 and nothing else.
RunOutcome Run(const Command& command) {
  RunOutcome outcome;
  const std::optional<std::string> path = FindProgram(command.program);
  if (!path) return outcome;
  std::optional<Pipe> outPipe = MakePipe();
  std::optional<Pipe> errPipe = MakePipe();
  if (!outPipe || !errPipe) return outcome;

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return outcome;
  pid_t child = -1;
  const bool prepared = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                        posix_spawn_file_actions_adddup2(&actions, outPipe->write.fd, STDOUT_FILENO) == 0 &&
                        posix_spawn_file_actions_adddup2(&actions, errPipe->write.fd, STDERR_FILENO) == 0;
  const bool started =
      prepared && posix_spawn(&child, path->c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return outcome;

  // Only the child may hold the write ends, or the pipes never reach end of file.
  outPipe->write.Close();
  errPipe->write.Close();
  Capture out;
  Capture err;
  const bool complete = Drain(outPipe->read, errPipe->read, out, err);
  outPipe->read.Close();
  errPipe->read.Close();

  outcome.out = Join(out);
  outcome.err = Join(err);

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return outcome;
  }
  outcome.succeeded = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

// ExecuteCommand without the trimming, for callers that need the output's exact bytes.
Result<std::string> ExecuteCommandRaw(const Command& command) {
  RunOutcome outcome = Run(command);
  if (!outcome.succeeded) {
    Log({"Error String: ", outcome.err});
    return Fail("Unable to execute command, err: " + outcome.err);
  }
  return std::move(outcome.out);
}

}  // namespace

Result<std::string> ExecuteCommand(const Command& command) {
  Result<std::string> output = ExecuteCommandRaw(command);
  if (!output) return output;
  // Trimmed in place: the output can be a combined file of many megabytes.
  const std::string_view trimmed = TrimSpace(*output);
  const auto start = static_cast<std::size_t>(trimmed.data() - output->data());
  output->erase(start + trimmed.size());
  output->erase(0, start);
  return output;
}

Result<std::vector<std::string>> GetAllSubDirectories(const std::string& parent) {
  const Result<std::string> output =
      ExecuteCommandRaw(Command{"find", {parent, "-maxdepth", "1", "-mindepth", "1", "-type", "d"}});
  if (!output) return std::unexpected(output.error());
  return SplitListing(*output);
}

std::vector<std::string> SplitListing(std::string_view output) {
  std::vector<std::string> entries;
  if (output.empty()) return entries;
  if (output.ends_with('\n')) output.remove_suffix(1);
  entries.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  for (;;) {
    const std::size_t lineFeed = output.find('\n');
    entries.emplace_back(output.substr(0, lineFeed));
    if (lineFeed == std::string_view::npos) return entries;
    output.remove_prefix(lineFeed + 1);
  }
}

}  // namespace crs
