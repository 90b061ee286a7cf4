// SPDX-License-Identifier: Apache-2.0
// The parsing that any combiner must do on a charts tree: libyaml's event loop over the
// first document of every experiment manifest, in one process, each file read once into
// one reused buffer. Together with the floor script it bounds the whole run from below.
//
//   bare_parse [charts directory, "./charts" by default]
//
// Prints the number of manifests, bytes and events; exits 1 at the first file that
// cannot be read or whose first document does not parse.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Totals {
  std::size_t manifests = 0;
  std::size_t bytes = 0;
  std::size_t events = 0;
};

// Reads the whole file into `buffer`; false with errno set when it cannot, ENOENT
// included, which the caller takes as an experiment without a manifest.
bool ReadFile(const char* path, std::vector<unsigned char>& buffer) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status{};
  if (fstat(fd, &status) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  buffer.resize(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  buffer.resize(done);
  return true;
}

// Pulls events up to the end of the first document; false on a parse error.
bool ParseFirstDocument(const std::vector<unsigned char>& bytes, std::size_t& events) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, bytes.data(), bytes.size());
  bool ok = true;
  for (bool more = true; more;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ok = false;
      break;
    }
    ++events;
    more = event.type != YAML_DOCUMENT_END_EVENT && event.type != YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  if (!ok) std::fprintf(stderr, "line %zu: %s\n", parser.problem_mark.line + 1, parser.problem);
  yaml_parser_delete(&parser);
  return ok;
}

// Subdirectories of `parent`, symbolic links not followed, as the lister sees them.
std::vector<fs::path> Subdirectories(const fs::path& parent, std::error_code& error) {
  std::vector<fs::path> directories;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (it->symlink_status(error).type() == fs::file_type::directory) directories.push_back(it->path());
  }
  return directories;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path charts = argc > 1 ? argv[1] : "./charts";
  std::error_code error;
  Totals totals;
  std::vector<unsigned char> buffer;
  for (const fs::path& category : Subdirectories(charts, error)) {
    for (const fs::path& experiment : Subdirectories(category, error)) {
      const std::string manifest = (experiment / "experiment.yaml").string();
      if (!ReadFile(manifest.c_str(), buffer)) {
        if (errno == ENOENT) continue;
        std::fprintf(stderr, "%s: %s\n", manifest.c_str(), std::strerror(errno));
        return 1;
      }
      if (!ParseFirstDocument(buffer, totals.events)) {
        std::fprintf(stderr, "in %s\n", manifest.c_str());
        return 1;
      }
      ++totals.manifests;
      totals.bytes += buffer.size();
    }
    if (error) break;
  }
  if (error) {
    std::fprintf(stderr, "listing below %s: %s\n", charts.c_str(), error.message().c_str());
    return 1;
  }
  std::printf("%zu manifests, %zu bytes, %zu events\n", totals.manifests, totals.bytes, totals.events);
  return 0;
}
