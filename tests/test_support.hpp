#pragma once
// Small helpers shared by the tests: temporary trees, whole files, running the binary.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace crs::test {

// A fresh directory below the system's temporary directory, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

struct RunResult {
  int exitStatus = -1;   // the exit status, or 128 + signal
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs `program` with `arguments` in `directory`, standard input from the null device,
// with `environment` added to (or replacing entries of) the current environment.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::filesystem::path& directory,
                     const std::vector<std::string>& environment = {});

}  // namespace crs::test
