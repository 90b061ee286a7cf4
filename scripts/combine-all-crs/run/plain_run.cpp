// SPDX-License-Identifier: Apache-2.0
#include "run/plain_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/names.hpp"
#include "read_ahead/manifest_read.hpp"
#include "report/problems.hpp"
#include "run/combine_run.hpp"
#include "run/combined_file.hpp"
#include "run/combined_print.hpp"
#include "run/digest.hpp"
#include "run/listing.hpp"
#include "system/file_io.hpp"
#include "system/log.hpp"
#include "system/system_calls.hpp"

namespace crs {

namespace {

// Each lead is followed by the error's own words. The categories lead serves whatever fails before
// the first category is begun: opening the working directory, locking and listing.
constexpr std::string_view kCategoriesLead = "unable to get chart categories details, err: ";
constexpr std::string_view kExperimentsLead = "unable to get experiment details, err: ";
constexpr std::string_view kNameLead = "unable to extract the CR name, err: ";

// Appends `manifest` and the separator to the combined file `file` at `filePath`, both
// counted in `written`.
Status Append(int file, const std::string& filePath, Digest& written, std::string_view manifest) {
  // Manifest and separator go out in one call, and the digest takes them in the same order only
  // once that call succeeded, so it never counts bytes of a failed write.
  if (const Written appended = WriteParts(file, {manifest, kSeparator}); !appended) {
    return std::unexpected(FileError(Operation::kWrite, filePath, appended.error().number));
  }
  Update(written, manifest);
  Update(written, kSeparator);
  return {};
}

// Rebuilds the category `directory` beneath ./charts (`root`) and prints its combined
// file; gives whether the run goes on, the failure told.
bool CombineCategory(Reporter& reporter, int root, const std::string& directory) {
  const std::string filePath = directory + std::string(kCombinedFileSuffix);
  const Words initializing[] = {"unable to initialize ", PathWords(filePath), " file, err: "};
  // Dropping the root and its slash leaves the bare name: "./charts/generic" gives "generic". A
  // ".git" arrives here as a taken line and is refused before its combined file is opened.
  if (IsGitName(std::string_view(directory).substr(kChartsRoot.size() + 1))) {
    (void)ReportFailure(reporter, filePath, initializing, FileError(Operation::kOpen, filePath, Rule::kGit));
    return false;
  }
  // Emptied once the open's checks hold, never at the open, then appended to.
  Opened file = OpenCombinedFile(root, filePath, O_WRONLY);
  if (!file) {
    (void)ReportFailure(reporter, filePath, initializing, OpenError(filePath, file.error()));
    return false;
  }
  Digest written;
  if (RetryOnInterrupt([&] { return ::ftruncate(file->Get(), 0); }) != 0) {
    (void)ReportFailure(reporter, filePath, initializing, FileError(Operation::kTruncate, filePath, errno));
    return false;
  }
  // An empty manifest writes the separator alone, so the file opens with one. Two manifests of 100
  // and 50 bytes thus make 150 bytes plus three separators, and a category without manifests keeps
  // just the first.
  if (const Status started = Append(file->Get(), filePath, written, {}); !started) {
    (void)ReportFailure(reporter, filePath, initializing, started.error());
    return false;
  }

  // The file is already emptied by now: a failure from here on leaves it with only what was
  // appended so far.
  const Result<std::vector<std::string>> listing = GetAllSubDirectories(directory);
  if (!listing) {
    (void)ReportFailure(reporter, directory, {kExperimentsLead}, listing.error());
    return false;
  }
  // The opened category is a temporary that lives until this statement ends, long enough for the
  // entries to be checked through it. A negative descriptor makes every line kStray, and the loop
  // then takes none.
  const std::vector<ListedLine> uses = UsesOfListing(*listing, directory, OpenCategory(root, directory).Get());
  // Names are compared within one category only; the same name may appear again in another.
  std::unordered_set<std::string> names;
  for (std::size_t line = 0; line < listing->size(); ++line) {
    // The text log tells nothing of a line not taken, a near miss or a skipped duplicate.
    if (uses[line].use != LineUse::kTaken) continue;
    const std::string& experiment = (*listing)[line];
    const std::string manifestPath = experiment + std::string(kManifestSuffix);
    const ManifestRead read = ReadManifest(root, manifestPath);
    if (read.error) {
      (void)ReportFailure(reporter, manifestPath, {kNameLead}, *read.error);
      return false;
    }
    // An experiment without a manifest is passed over, while an unreadable or nameless one ends
    // the run.
    if (read.found == ManifestRead::Found::kNone) continue;
    if (read.name.text.empty()) {
      (void)ReportFailure(reporter, manifestPath, {kNameLead}, NoName(), read.name.position);
      return false;
    }
    // The first manifest of a name wins, in the order "find" printed them, as the listing is not
    // sorted here.
    if (!names.insert(read.name.text).second) continue;
    if (const Status appended = Append(file->Get(), filePath, written, read.childData); !appended) {
      (void)ReportFailure(reporter, filePath, {"unable to copy data for ", PathWords(experiment), " experiment, err: "},
                          appended.error());
      return false;
    }
  }

  // Printed as on one CPU: "cat" of the file written, waited for through a pipe.
  CombinedTarget target = TargetOf(root, filePath, false);
  // The identity comes from the open descriptor, so it has to be read before the close below.
  if (const auto identity = IdentityOf(file->Get())) target.file = *identity;
  file->Close();
  const std::array<std::string_view, 3> shown = ShownPathParts(reporter.options, directory);
  Log({"validating combined charts for: ", shown[0], shown[1], shown[2]});
  // Finish leaves the digest as it is, so it can give the length here and the whole value for the
  // comparison below.
  CombinedPrint print = StartPrint(target, Finish(written).length, nullptr, {});
  return TellPrinted(reporter, filePath, Finish(written), FinishPrint(print));
}

int CombineAll(Reporter& reporter) {
  PrepareSignals();
  const FileDescriptor root(RetryOnInterrupt([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.IsOpen()) {
    (void)ReportFailure(reporter, ".", {kCategoriesLead}, FileError(Operation::kOpen, ".", errno));
    return 1;
  }
  // Held until this function returns, so the same directory serves the listing's checks and every
  // category's opens.
  const Result<FileDescriptor> charts = LockChartsRoot(root.Get(), reporter.options);
  if (!charts) {
    (void)ReportFailure(reporter, kChartsRoot, {kCategoriesLead}, charts.error());
    return 1;
  }
  const std::string chartsRoot(kChartsRoot);
  const Result<std::vector<std::string>> categories = GetAllSubDirectories(chartsRoot);
  if (!categories) {
    (void)ReportFailure(reporter, kChartsRoot, {kCategoriesLead}, categories.error());
    return 1;
  }
  const std::vector<ListedLine> uses = UsesOfListing(*categories, chartsRoot, charts->Get());
  for (std::size_t line = 0; line < categories->size(); ++line) {
    // The first category that fails ends the run with 1: earlier ones stay rebuilt, later ones are
    // not touched.
    if (uses[line].use == LineUse::kTaken && !CombineCategory(reporter, charts->Get(), (*categories)[line])) return 1;
  }
  return 0;
}

}  // namespace

int PlainRun() {
  const RunOptions options;
  Reporter reporter{.options = options};
  // The reporter is made outside the try so that the handler can still use it. By then unwinding
  // has closed the descriptors that the run held.
  try {
    return CombineAll(reporter);
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(reporter, kChartsRoot);
    return 1;
  }
}

}  // namespace crs
