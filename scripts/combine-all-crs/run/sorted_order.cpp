// SPDX-License-Identifier: Apache-2.0
#include "run/sorted_order.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "read_ahead/manifest_read.hpp"
#include "run/combined_file.hpp"

namespace crs {

// Replays the sorted run against `current` without building its output: experiments that have a
// manifest are sorted by entry, and the first of each name must match the next bytes of `current`.
// A separator comes before the first manifest and after each one. The first mismatch ends the work
// with false. `experiments`, `taken` and `manifestPaths` are parallel, so one index serves all
// three.
Result<bool> InSortedOrder(std::string_view current, std::string_view built,
                           std::span<const std::string* const> experiments, std::span<const TakenExperiment> taken,
                           int root, std::span<const std::string> manifestPaths) {
  try {
    // The experiments with a manifest, in the byte order of their entries, as --sort takes them.
    std::vector<std::size_t> order;
    order.reserve(taken.size());
    for (std::size_t index = 0; index < taken.size(); ++index) {
      if (taken[index].taker != TakenExperiment::kNoName) order.push_back(index);
    }
    std::ranges::sort(order, {}, [&](std::size_t index) -> const std::string& { return *experiments[index]; });

    // The first of each name in that order, compared as it comes with what the file holds.
    const auto consumed = [&](std::string_view bytes) {
      if (!current.starts_with(bytes)) return false;
      current.remove_prefix(bytes.size());
      return true;
    };
    if (!consumed(kSeparator)) return false;
    // Indexed by taker, which stands for the name: with entries "b", "a" and takers 0, 0, the
    // order is 1, 0; index 1 sets named[0] and index 0 is skipped.
    std::vector<bool> named(taken.size(), false);
    for (const std::size_t index : order) {
      const TakenExperiment& experiment = taken[index];
      if (named[experiment.taker]) continue;
      named[experiment.taker] = true;
      // Declared outside the branch because `bytes` may view it until the comparison below.
      std::string read;
      std::string_view bytes;
      // `built` holds only the takers' manifests, so any other one must be read again.
      if (experiment.taker == index) {
        bytes = built.substr(experiment.offset, experiment.size);
      } else {
        ManifestRead again = ReadManifest(root, manifestPaths[index]);
        if (again.error && again.error->outOfMemory) return std::unexpected(std::move(*again.error));
        if (again.error || again.found != ManifestRead::Found::kManifest) return false;
        read = std::move(again.childData);
        bytes = read;
      }
      if (!consumed(bytes) || !consumed(kSeparator)) return false;
    }
    // Bytes left over mean the file holds more than the sorted run writes.
    return current.empty();
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory());
  }
}

}  // namespace crs
