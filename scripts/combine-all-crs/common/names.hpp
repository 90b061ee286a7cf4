// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fixed names of the tool and of the repository it works on, in one place.

#include <string_view>

namespace crs {

// The program's name, as its messages, annotations and rebuild command give it.
inline constexpr std::string_view kProgram = "combine-all-crs";

// The directory that every file of the run lies beneath, as the run names it; the
// array, for the system calls that take a C string.
inline constexpr char kChartsRootPath[] = "./charts";
inline constexpr std::string_view kChartsRoot = kChartsRootPath;

// A category's combined file and an experiment's manifest, after their directory.
inline constexpr std::string_view kCombinedFileSuffix = "/experiments.yaml";
inline constexpr std::string_view kManifestSuffix = "/experiment.yaml";

}  // namespace crs
