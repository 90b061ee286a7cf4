// SPDX-License-Identifier: Apache-2.0
#pragma once
// The combine run: every category of the repository, in turn.

#include "run/run_options.hpp"

namespace crs {

// Rebuilds the combined file of every category below "./charts" of the working
// directory, which it keeps locked meanwhile, or with `options.check` compares each
// with what it would become; gives the exit status.
int RunCombine(const RunOptions& options = {});

}  // namespace crs
