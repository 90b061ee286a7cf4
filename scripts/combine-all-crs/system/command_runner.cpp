// SPDX-License-Identifier: Apache-2.0
#include "system/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>

#include "system/file_error.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace crs {

namespace {

constexpr std::string_view kCommandFailed = "Unable to execute command, err: ";

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

// Close-on-exec, so that a child gets only the ends dup2'ed onto its standard streams.
std::optional<Pipe> MakePipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Each stream is read straight into the spare room of its string. The first room is
// small (listings and error texts are), unless the caller expects more; past it the
// string grows geometrically.
constexpr std::size_t kFirstRoom = std::size_t{16} * 1024;

struct Capture {
  std::string text;
  std::size_t firstRoom = kFirstRoom;
};

enum class ReadOutcome : std::uint8_t { kData, kEnd, kError, kNoMemory };

ReadOutcome ReadInto(int descriptor, Capture& capture) {
  std::string& text = capture.text;
  const std::size_t held = text.size();
  std::size_t room = text.capacity();
  if (room < capture.firstRoom) {
    room = capture.firstRoom;
  } else if (held == room) {
    room *= 2;
  }
  ReadOutcome outcome = ReadOutcome::kError;
  try {
    text.resize_and_overwrite(room, [&](char* buffer, std::size_t size) noexcept {
      const ssize_t count = RetryOnInterrupt([&] { return ::read(descriptor, buffer + held, size - held); });
      if (count > 0) {
        outcome = ReadOutcome::kData;
        return held + static_cast<std::size_t>(count);
      }
      if (count == 0) outcome = ReadOutcome::kEnd;
      return held;
    });
  } catch (const std::bad_alloc&) {
    return ReadOutcome::kNoMemory;
  }
  return outcome;
}

enum class DrainOutcome : std::uint8_t { kComplete, kLost, kNoMemory };

// Reads both streams as they fill until each reaches end of file, so the child never
// blocks on a full pipe whatever it writes to which. A stream that fails is closed at
// once, so the child sees a broken pipe rather than waiting on it; when memory runs
// out both are.
DrainOutcome Drain(std::array<FileDescriptor*, 2> streams, std::array<Capture*, 2> captures) {
  std::array<pollfd, 2> watched{{{streams[0]->Get(), POLLIN, 0}, {streams[1]->Get(), POLLIN, 0}}};
  DrainOutcome drained = DrainOutcome::kComplete;
  int open = 2;
  while (open > 0) {
    if (RetryOnInterrupt([&] { return ::poll(watched.data(), watched.size(), -1); }) < 0) {
      return DrainOutcome::kLost;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ReadOutcome outcome = ReadInto(watched[i].fd, *captures[i]);
      if (outcome == ReadOutcome::kData) continue;
      if (outcome == ReadOutcome::kNoMemory) return DrainOutcome::kNoMemory;
      if (outcome == ReadOutcome::kError) drained = DrainOutcome::kLost;
      streams[i]->Close();
      watched[i].fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  return drained;
}

// The most directories climbed from a PATH entry towards the root.
constexpr int kMaxClimb = 4096;

// Whether the directory `entry` is the working directory `here` (device and inode) or
// lies below it, however the entry leads there: a link, "/proc/self/cwd", a bind mount.
bool IsInside(const std::string& entry, const struct stat& here) {
  FileDescriptor directory(RetryOnInterrupt([&] { return ::open(entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  for (int climbed = 0; directory.IsOpen() && climbed < kMaxClimb; ++climbed) {
    struct stat status{};
    if (::fstat(directory.Get(), &status) != 0) return false;
    if (status.st_dev == here.st_dev && status.st_ino == here.st_ino) return true;
    FileDescriptor parent(
        RetryOnInterrupt([&] { return ::openat(directory.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat above{};
    // The root is its own parent.
    if (!parent.IsOpen() || ::fstat(parent.Get(), &above) != 0 ||
        (above.st_dev == status.st_dev && above.st_ino == status.st_ino)) {
      return false;
    }
    directory = std::move(parent);
  }
  return false;
}

// A name holding "/" is used as given. Otherwise only absolute directories of PATH are
// searched, and none that leads into the working directory, so a "find" in the tree
// being processed never runs in place of the utility.
std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* searchPath = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets the environment
  if (searchPath == nullptr) return std::nullopt;
  struct stat here{};
  if (::stat(".", &here) != 0) return std::nullopt;

  std::string_view rest = searchPath;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    if (directory.starts_with('/')) {
      std::string candidate(directory);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      struct stat status{};
      if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &status) == 0 &&
          S_ISREG(status.st_mode) && !IsInside(std::string(directory), here)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

enum class RunStatus : std::uint8_t { kSucceeded, kFailed, kNoMemory };

// What a refusal of the system means for the run: ENOMEM is running out of memory.
RunStatus FailureOf(int answer) { return answer == ENOMEM ? RunStatus::kNoMemory : RunStatus::kFailed; }

// The owner of a spawn attribute set or file action list, as ParserOwner owns libyaml's
// parser: made in the constructor, destroyed in the destructor when it was made;
// `failure` is what making it answered (0 when it worked).
template <class Object, int (*Make)(Object*), int (*Destroy)(Object*)>
struct SpawnObject {
  Object object{};
  int failure = Make(&object);
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (failure == 0) Destroy(&object);
  }
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

// Why a child was not started: what it means for the run, and the reason in words.
struct StartFailure {
  RunStatus status = RunStatus::kFailed;
  std::string cause;
};

// The failure to start `command` of the call that answered `answer` (an errno).
std::unexpected<StartFailure> CannotStart(const Command& command, int answer) {
  return std::unexpected(
      StartFailure{.status = FailureOf(answer), .cause = FileError("cannot start", command.program, answer).message});
}

// A started child and the read ends of its two output streams.
struct Child {
  pid_t pid = -1;
  FileDescriptor out;
  FileDescriptor err;
};

// The first of `answers` that is a failure (not 0), or 0.
int FirstFailure(std::initializer_list<int> answers) {
  for (const int answer : answers) {
    if (answer != 0) return answer;
  }
  return 0;
}

// Starts the program directly (no shell), standard input from the null device, both
// output streams into pipes of which the child alone holds the write ends.
std::expected<Child, StartFailure> StartChild(const Command& command, std::size_t expectedOutput) {
  const std::optional<std::string> path = FindProgram(command.program);
  if (!path) {
    return std::unexpected(StartFailure{.status = RunStatus::kFailed,
                                        .cause = command.program + ": not found in the absolute directories of PATH"});
  }
  std::optional<Pipe> outPipe = MakePipe();
  std::optional<Pipe> errPipe = MakePipe();
  if (!outPipe || !errPipe) return CannotStart(command, errno);
  // A large output goes through in fewer rounds of the child writing and the run
  // reading when the pipe holds more than its default 64 KB. A refusal keeps the default.
  constexpr std::size_t kDefaultPipe = std::size_t{64} * 1024;
  constexpr int kLargePipe = 1024 * 1024;
  if (expectedOutput > kDefaultPipe) ::fcntl(outPipe->read.Get(), F_SETPIPE_SZ, kLargePipe);

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The tool ignores SIGXFSZ for its own writes; a child gets the default back.
  SpawnAttributes attributes;
  if (attributes.failure != 0) return CannotStart(command, attributes.failure);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  SpawnFileActions actions;
  if (actions.failure != 0) return CannotStart(command, actions.failure);
  const int prepared = FirstFailure({
      ::posix_spawnattr_setsigdefault(&attributes.object, &defaults),
      ::posix_spawnattr_setflags(&attributes.object, POSIX_SPAWN_SETSIGDEF),
      ::posix_spawn_file_actions_addopen(&actions.object, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
      ::posix_spawn_file_actions_adddup2(&actions.object, outPipe->write.Get(), STDOUT_FILENO),
      ::posix_spawn_file_actions_adddup2(&actions.object, errPipe->write.Get(), STDERR_FILENO),
  });
  if (prepared != 0) return CannotStart(command, prepared);
  Child child;
  const int started =
      ::posix_spawn(&child.pid, path->c_str(), &actions.object, &attributes.object, argv.data(), environ);
  if (started != 0) return CannotStart(command, started);
  // The write ends close here: only the child may hold them, or the pipes never reach
  // end of file.
  child.out = std::move(outPipe->read);
  child.err = std::move(errPipe->read);
  return child;
}

struct RunOutcome {
  RunStatus status = RunStatus::kFailed;
  std::string out;
  std::string err;
  std::string cause;  // why the child could not be started; empty once it ran
};

// Reads the child's two streams to their end and waits for it. Success is exit status 0
// and nothing else.
RunOutcome Collect(Child& child, std::size_t expectedOutput, std::string spare) {
  RunOutcome outcome;
  spare.clear();
  // One byte beyond the expected output lets the read that finds the end run without growing.
  Capture out{.text = std::move(spare), .firstRoom = std::max(kFirstRoom, expectedOutput + 1)};
  Capture err;
  const DrainOutcome drained = Drain({&child.out, &child.err}, {&out, &err});
  // Closed before the wait: a child still writing gets a broken pipe and ends.
  child.out.Close();
  child.err.Close();
  outcome.out = std::move(out.text);
  outcome.err = std::move(err.text);

  int status = 0;
  if (RetryOnInterrupt([&] { return ::waitpid(child.pid, &status, 0); }) < 0) return outcome;
  if (drained == DrainOutcome::kNoMemory) {
    outcome.status = RunStatus::kNoMemory;
  } else if (drained == DrainOutcome::kComplete && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.status = RunStatus::kSucceeded;
  }
  return outcome;
}

// Runs `command` to completion; one that cannot be started has failed.
RunOutcome Run(const Command& command, std::size_t expectedOutput, std::string spare) {
  std::expected<Child, StartFailure> child = StartChild(command, expectedOutput);
  if (!child) {
    return RunOutcome{.status = child.error().status, .out = {}, .err = {}, .cause = std::move(child.error().cause)};
  }
  return Collect(*child, expectedOutput, std::move(spare));
}

}  // namespace

Error CommandOutOfMemory() { return OutOfMemory({kCommandFailed}); }

Result<std::string> ExecuteCommand(const Command& command, std::size_t expectedSize, std::string spare) {
  // Finding the program and building its arguments allocate; nothing does once the
  // child is started, so a child is never left behind by a failure here.
  try {
    RunOutcome outcome = Run(command, expectedSize, std::move(spare));
    switch (outcome.status) {
      case RunStatus::kSucceeded: return std::move(outcome.out);
      case RunStatus::kNoMemory: return std::unexpected(CommandOutOfMemory());
      case RunStatus::kFailed: break;
    }
    outcome.out = std::string();  // what was captured is dropped; its memory may be needed
    if (command.logFailure) Log({"Error String: ", outcome.err});
    Error error{std::string(kCommandFailed) + outcome.err};
    if (!outcome.cause.empty()) error.details.Set().cause = std::move(outcome.cause);
    return std::unexpected(std::move(error));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandOutOfMemory());
  }
}

}  // namespace crs
