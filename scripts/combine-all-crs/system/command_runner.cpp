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
#include <tuple>
#include <utility>

#include "common/c_owner.hpp"
#include "system/file_io.hpp"
#include "system/interruption.hpp"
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
std::expected<Pipe, SystemError> MakePipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(SystemError{errno});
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

// Where a stream stands after a read.
enum class Stream : std::uint8_t { kMore, kEnded };

// Reads what `descriptor` holds now into `capture`; ENOMEM when its room cannot grow.
std::expected<Stream, SystemError> ReadInto(int descriptor, Capture& capture) {
  std::string& text = capture.text;
  const std::size_t held = text.size();
  std::size_t room = text.capacity();
  if (room < capture.firstRoom) {
    room = capture.firstRoom;
  } else if (held == room) {
    room *= 2;
  }
  ssize_t count = 0;
  int failure = 0;
  try {
    text.resize_and_overwrite(room, [&](char* buffer, std::size_t size) noexcept {
      count = RetryOnInterrupt([&] { return ::read(descriptor, buffer + held, size - held); });
      if (count < 0) failure = errno;
      return count > 0 ? held + static_cast<std::size_t>(count) : held;
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(SystemError{ENOMEM});
  }
  if (count < 0) return std::unexpected(SystemError{failure});
  return count > 0 ? Stream::kMore : Stream::kEnded;
}

// Reads both streams as they fill until each reaches end of file, so the child never
// blocks on a full pipe whatever it writes to which. A stream that fails is closed at
// once, so the child sees a broken pipe rather than waiting on it, and the first such
// failure is given; when memory runs out (ENOMEM) both are left at once.
std::expected<void, SystemError> Drain(std::array<FileDescriptor*, 2> streams, std::array<Capture*, 2> captures) {
  // The third: a caught signal, which stops the run however long the child takes.
  std::array<pollfd, 3> watched{
      {{streams[0]->Get(), POLLIN, 0}, {streams[1]->Get(), POLLIN, 0}, {InterruptionDescriptor(), POLLIN, 0}}};
  std::expected<void, SystemError> drained;
  int open = static_cast<int>(streams[0]->IsOpen()) + static_cast<int>(streams[1]->IsOpen());
  while (open > 0) {
    if (RetryOnInterrupt([&] { return ::poll(watched.data(), watched.size(), -1); }) < 0) {
      return std::unexpected(SystemError{errno});
    }
    if (Interruption() != 0) return std::unexpected(SystemError{EINTR});
    for (std::size_t i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const std::expected<Stream, SystemError> read = ReadInto(watched[i].fd, *captures[i]);
      if (read && *read == Stream::kMore) continue;
      if (!read && read.error().number == ENOMEM) return std::unexpected(read.error());
      if (!read && drained) drained = std::unexpected(read.error());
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
    if (IdentityOf(status) == IdentityOf(here)) return true;
    FileDescriptor parent(
        RetryOnInterrupt([&] { return ::openat(directory.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat above{};
    // The root is its own parent.
    if (!parent.IsOpen() || ::fstat(parent.Get(), &above) != 0 || IdentityOf(above) == IdentityOf(status)) {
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

// The failure of a command that could not be started for `cause`: its complaint is
// empty, so that the log shows what a child that said nothing shows, and a report says
// why instead. Running out of memory is not told so: it is the one error of that
// (CommandOutOfMemory).
Error StartError(std::string_view cause) {
  Error error{std::string(kCommandFailed)};
  error.kind = ErrorKind::kStart;
  error.details.Set().report = std::string(kCommandFailed).append(cause);
  return error;
}

// The failure to start `command` of the call that answered `answer` (an errno).
Error CannotStart(const Command& command, int answer) {
  if (answer == ENOMEM) return CommandOutOfMemory();
  return StartError(MessageOf(FileError(Operation::kStart, command.program, answer)));
}

// The child's standard input.
constexpr const char* kNullDevice = "/dev/null";

// The failure to start `command`, whose standard input is the null device, of a spawn
// that answered `answer`. The spawn answers the child's failure to open the null device
// as it answers one of the exec, with the same errno (a missing /dev/null gives the
// ENOENT of a missing program): the device is opened again here, and when that fails it
// is what the cause names.
Error CannotStartWithNullInput(const Command& command, int answer) {
  const int opened = RetryOnInterrupt([] { return ::open(kNullDevice, O_RDONLY | O_CLOEXEC); });
  const int opening = errno;
  const FileDescriptor null(opened);
  if (opened >= 0) return CannotStart(command, answer);
  if (opening == ENOMEM) return CommandOutOfMemory();
  return StartError("cannot start " + command.program + ": cannot " +
                    MessageOf(FileError(Operation::kOpen, kNullDevice, opening)));
}

// The first of `answers` that is a failure (not 0), or 0.
int FirstFailure(std::initializer_list<int> answers) {
  for (const int answer : answers) {
    if (answer != 0) return answer;
  }
  return 0;
}

}  // namespace

Child::~Child() { End(); }

void Child::End() noexcept {
  if (pid_ <= 0) return;
  // Our own child, not yet reaped, so its pid cannot have gone to another process.
  (void)::kill(pid_, SIGKILL);
  out.Close();
  err.Close();
  std::ignore = Wait();
}

std::expected<int, SystemError> Child::Wait() {
  int status = 0;
  const pid_t waited = RetryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
  pid_ = -1;
  if (waited < 0) return std::unexpected(SystemError{errno});
  return status;
}

namespace {

// StartChild, but for its failure to allocate (finding the program, building its
// arguments), which it throws; nothing allocates once the child is started.
Result<Child> Spawn(const Command& command, std::size_t expectedOutput) {
  const std::optional<std::string> path = FindProgram(command.program);
  if (!path) {
    return std::unexpected(StartError(command.program + ": not found in the absolute directories of PATH"));
  }
  std::expected<Pipe, SystemError> outPipe = Pipe{};
  if (command.output < 0) outPipe = MakePipe();
  if (!outPipe) return std::unexpected(CannotStart(command, outPipe.error().number));
  std::expected<Pipe, SystemError> errPipe = MakePipe();
  if (!errPipe) return std::unexpected(CannotStart(command, errPipe.error().number));
  // A large output goes through in fewer rounds of the child writing and the run
  // reading when the pipe holds more than its default 64 KB. A refusal keeps the default.
  constexpr std::size_t kDefaultPipe = std::size_t{64} * 1024;
  constexpr int kLargePipe = 1024 * 1024;
  if (command.output < 0 && expectedOutput > kDefaultPipe) ::fcntl(outPipe->read.Get(), F_SETPIPE_SZ, kLargePipe);

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The tool ignores SIGXFSZ for its own writes; a child gets the default back.
  posix_spawnattr_t attributes;
  if (const int failed = ::posix_spawnattr_init(&attributes); failed != 0) {
    return std::unexpected(CannotStart(command, failed));
  }
  const COwner<posix_spawnattr_t, ::posix_spawnattr_destroy> attributesOwner(&attributes);
  posix_spawn_file_actions_t actions;
  if (const int failed = ::posix_spawn_file_actions_init(&actions); failed != 0) {
    return std::unexpected(CannotStart(command, failed));
  }
  const COwner<posix_spawn_file_actions_t, ::posix_spawn_file_actions_destroy> actionsOwner(&actions);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  const int prepared = FirstFailure({
      ::posix_spawnattr_setsigdefault(&attributes, &defaults),
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF),
      command.input >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, command.input, STDIN_FILENO)
                         : ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0),
      ::posix_spawn_file_actions_adddup2(&actions, command.output >= 0 ? command.output : outPipe->write.Get(),
                                         STDOUT_FILENO),
      ::posix_spawn_file_actions_adddup2(&actions, errPipe->write.Get(), STDERR_FILENO),
  });
  if (prepared != 0) return std::unexpected(CannotStart(command, prepared));
  pid_t pid = -1;
  if (const int started = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), environ);
      started != 0) {
    return std::unexpected(command.input >= 0 ? CannotStart(command, started)
                                              : CannotStartWithNullInput(command, started));
  }
  // The write ends close when the pipes go, here: only the child may hold them, or the
  // pipes never reach end of file.
  return Result<Child>(std::in_place, pid, std::move(outPipe->read), std::move(errPipe->read));
}

}  // namespace

Result<Child> StartChild(const Command& command, std::size_t expectedOutput) {
  try {
    return Spawn(command, expectedOutput);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandOutOfMemory());
  }
}

Result<std::string> Collect(Child& child, std::size_t expectedOutput, bool logFailure, std::string spare) {
  spare.clear();
  // One byte beyond the expected output lets the read that finds the end run without growing.
  Capture out{.text = std::move(spare), .firstRoom = std::max(kFirstRoom, expectedOutput + 1)};
  Capture err;
  const std::expected<void, SystemError> drained = Drain({&child.out, &child.err}, {&out, &err});
  // Closed before the wait: a child still writing gets a broken pipe and ends.
  child.out.Close();
  child.err.Close();
  if (Interruption() != 0) {
    // The run stops: the child, which may hang, is not waited for but ended, and what it
    // said is no failure of the run's.
    child.End();
    return std::unexpected(Interrupted());
  }
  const std::expected<int, SystemError> status = child.Wait();
  if (!drained && drained.error().number == ENOMEM) return std::unexpected(CommandOutOfMemory());
  if (drained && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::move(out.text);
  out.text = std::string();  // what was captured is dropped; its memory may be needed
  if (logFailure) Log({"Error String: ", err.text});
  try {
    return std::unexpected(Error{std::string(kCommandFailed) + err.text});
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommandOutOfMemory());
  }
}

Error CommandOutOfMemory() { return OutOfMemory(kCommandFailed); }

namespace {

// The start `child` of `command` as StartInTurn gives it.
Result<Child> Started(const Command& command, Result<Child> child) {
  // One that could not start said nothing: its record shows that.
  if (!child && command.logFailure && !child.error().outOfMemory) Log({"Error String: "});
  return child;
}

}  // namespace

Result<Child> StartInTurn(const Command& command, std::size_t expectedOutput) {
  Result<Child> child = StartChild(command, expectedOutput);
  if (!child && !child.error().outOfMemory && OwesOutput()) {
    SettleOwed();
    return Started(command, StartChild(command, expectedOutput));
  }
  return Started(command, std::move(child));
}

Result<std::string> ExecuteCommand(const Command& command, std::size_t expectedSize, std::string spare) {
  Result<Child> child = StartInTurn(command, expectedSize);
  if (!child) return std::unexpected(std::move(child.error()));
  return Collect(*child, expectedSize, command.logFailure, std::move(spare));
}

}  // namespace crs
