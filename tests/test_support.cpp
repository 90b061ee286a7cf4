// SPDX-License-Identifier: Apache-2.0
#include "test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace crs::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "crs-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // Tests take rights away inside the tree; give them back so it can be removed.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  return std::move(content).str();
}

Node File(std::string path, std::string content, std::optional<fs::perms> mode) {
  return {Node::kFile, std::move(path), std::move(content), mode};
}

Node Dir(std::string path, std::optional<fs::perms> mode) { return {Node::kDirectory, std::move(path), "", mode}; }

Node Link(std::string path, std::string target) { return {Node::kLink, std::move(path), std::move(target)}; }

void Build(const fs::path& root, const std::vector<Node>& nodes, bool unprivileged) {
  for (const Node& node : nodes) {
    const fs::path path = root / node.path;
    fs::create_directories(path.parent_path());
    switch (node.kind) {
      case Node::kFile: WriteFile(path, node.content); break;
      case Node::kDirectory: fs::create_directories(path); break;
      case Node::kLink: fs::create_symlink(node.content, path); break;
    }
  }
  if (unprivileged && AsNobody()) {
    ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    if (node->mode) fs::permissions(root / node->path, *node->mode);
  }
}

FileDescriptor OpenRoot(const fs::path& path) {
  FileDescriptor root(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.IsOpen()) throw std::runtime_error("cannot open " + path.string());
  return root;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments, const fs::path& directory,
                     const std::vector<std::string>& environment) {
  TempDir capture;
  const fs::path outPath = capture.path / "out";
  const fs::path errPath = capture.path / "err";

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const auto name = current.substr(0, current.find('=') + 1);
    bool replaced = false;
    for (const auto& setting : environment) replaced = replaced || setting.starts_with(name);
    if (!replaced) env.emplace_back(current);
  }
  env.insert(env.end(), environment.begin(), environment.end());

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& setting : env) envp.push_back(setting.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);

  // Only an interruption is worth waiting again for; any other failure would repeat.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + program + ": " + std::strerror(errno));
  }
  RunResult result;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

bool AsNobody() { return ::geteuid() == 0; }

Wrapper Unprivileged() {
  if (!AsNobody()) return {};
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

Wrapper OneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t first = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  }
  return {Which("taskset"), "-c", std::to_string(first)};
}

RunResult RunWrapped(const Wrapper& wrapper, const std::string& program, std::vector<std::string> arguments,
                     const fs::path& directory, std::vector<std::string> environment) {
  environment.emplace_back("LC_ALL=C");
  if (wrapper.empty()) return RunProgram(program, arguments, directory, environment);
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  all.push_back(program);
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(wrapper.front(), all, directory, environment);
}

RunResult RunTool(const fs::path& root, const std::vector<std::string>& environment, const Wrapper& wrapper) {
  return RunWrapped(wrapper, CRS_BINARY, {}, root, environment);
}

std::string Which(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/bin:/bin";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const fs::path candidate = fs::path(entries.substr(0, colon)) / program;
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    entries = colon == std::string_view::npos ? "" : entries.substr(colon + 1);
  }
  ADD_FAILURE() << program << " is not on PATH";
  return std::string(program);
}

void WriteProgramAhead(const fs::path& directory, std::string_view program, std::string_view before) {
  const fs::path ahead = directory / program;
  WriteFile(ahead, "#!/bin/sh\n" + std::string(before) + "exec " + Which(program) + " \"$@\"\n");
  fs::permissions(ahead, kExecutable);
}

RunResult Find(const fs::path& root, const std::string& directory, const Wrapper& wrapper) {
  return RunWrapped(wrapper, "/usr/bin/env", {"find", directory, "-maxdepth", "1", "-mindepth", "1", "-type", "d"},
                    root);
}

std::vector<std::string> Listed(const fs::path& root, const std::string& directory) {
  const RunResult found = Find(root, directory);
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  std::vector<std::string> entries;
  std::string_view rest = found.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    entries.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return entries;
}

std::string Manifest(std::string_view name, std::string_view fields) {
  std::string manifest = "apiVersion: faults.example.org/v1alpha1\nkind: PodFault\nmetadata:\n  name: ";
  manifest.append(name).append("\n");
  if (!fields.empty()) manifest.append("fault:\n").append(fields);
  return manifest;
}

std::string Printed(std::string_view directory, std::string_view combined) {
  const std::size_t first = combined.find_first_not_of(" \t\n");
  const std::size_t last = combined.find_last_not_of(" \t\n");
  const std::string_view trimmed = first == std::string_view::npos ? "" : combined.substr(first, last - first + 1);
  std::string records = "@ validating combined charts for: ";
  records.append(directory).append("\n@ data: ").append(trimmed).append("\n");
  return records;
}

std::string MaskStamps(std::string_view log) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  const auto stamped = [&](std::size_t at) {
    if (log.size() - at < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const char c = log[at + i];
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  };
  std::string masked;
  masked.reserve(log.size());
  for (std::size_t at = 0; at < log.size();) {
    if (stamped(at)) {
      masked += "@ ";
      at += kShape.size();
    }
    const std::size_t end = log.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? log.size() : end + 1;
    masked.append(log.substr(at, next - at));
    at = next;
  }
  return masked;
}

void ReplaceAll(std::string& text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

}  // namespace crs::test
