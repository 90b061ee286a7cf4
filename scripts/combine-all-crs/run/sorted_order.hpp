// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether a stale combined file is what a run with --sort writes: a repository written
// with --sort and checked without it finds every category stale, and the rebuild that
// the check's last line names would write the listing order that a sorted check, as CI
// runs it, then rejects. A check without --sort tells so instead.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// How a check took an experiment of its category.
struct TakenExperiment {
  static constexpr std::size_t kNoName = SIZE_MAX;
  // The experiment that took its manifest's name first, itself when it did; kNoName for
  // an experiment without a manifest.
  std::size_t taker = kNoName;
  // Where the taker's manifest lies in the bytes the check built.
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Whether `current` is what a run with --sort writes for a category whose experiments,
// the listing entries `experiments` with their manifests at `manifestPaths` beneath
// `root`, a check without --sort took as `taken` says, building `built`. A name that the
// sorted order gives to another manifest than the listing order did is read again from
// that manifest; a failure to read it gives false. Gives an error only when memory ran
// out.
Result<bool> InSortedOrder(std::string_view current, std::string_view built,
                           std::span<const std::string* const> experiments, std::span<const TakenExperiment> taken,
                           int root, std::span<const std::string> manifestPaths);

}  // namespace crs
