#include "manifest_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "file_error.hpp"
#include "manifest_fields.hpp"
#include "unicode_space.hpp"

namespace crs {
namespace {

// The whole file in one buffer. The size that fstat gives is only a first guess: the
// file may change while it is read, and some files report no size at all.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(FileError("open", path, errno));

  struct stat status {};
  std::size_t expected = 0;
  if (fstat(descriptor, &status) == 0 && status.st_size > 0) {
    expected = static_cast<std::size_t>(status.st_size);
  }

  std::string data;
  // One byte beyond the expected size lets the read that finds the end run without growing.
  std::size_t capacity = expected + 1;
  bool ended = false;
  int readError = 0;
  while (!ended) {
    std::size_t filled = data.size();
    data.resize_and_overwrite(capacity, [&](char* buffer, std::size_t room) noexcept {
      while (filled < room) {
        const ssize_t count = read(descriptor, buffer + filled, room - filled);
        if (count > 0) {
          filled += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
          continue;
        } else {
          if (count < 0) readError = errno;
          ended = true;
          break;
        }
      }
      return filled;
    });
    capacity = std::max(2 * capacity, std::size_t{4096});
  }
  close(descriptor);
  if (readError != 0) return std::unexpected(FileError("read", path, readError));
  return data;
}

// An apiVersion of three or more parts cannot name a kind.
bool IsKindMissing(const ManifestFields& fields) {
  return fields.kind.empty() || std::ranges::count(fields.apiVersion, '/') >= 2;
}

Error KindMissing(std::string_view jsonText) {
  constexpr std::string_view kLead = "Object 'Kind' is missing in '";
  std::string message;
  message.reserve(kLead.size() + jsonText.size() + 1);
  message.append(kLead).append(jsonText).push_back('\'');
  return Error{std::move(message)};
}

}  // namespace

Result<std::string> GetCRName(const std::string& from) {
  auto data = ReadWholeFile(from);
  if (!data) return std::unexpected(std::move(data.error()));
  const std::string_view text = *data;

  const bool isJson = text.substr(LeadingSpaceLength(text)).starts_with('{');
  auto fields = isJson ? ReadJsonManifest(text, from) : ReadYamlManifest(text, from, false);
  if (!fields) return std::unexpected(std::move(fields.error()));

  if (IsKindMissing(*fields)) {
    if (isJson) return std::unexpected(KindMissing(text));
    // The converted text is wanted only here, so it is built only on this path.
    auto converted = ReadYamlManifest(text, from, true);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::unexpected(KindMissing(converted->jsonText));
  }
  return std::move(fields->name);
}

}  // namespace crs
