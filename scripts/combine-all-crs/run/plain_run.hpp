// SPDX-License-Identifier: Apache-2.0
#pragma once
// The run with no arguments done plainly, for the test and fuzz builds only, which the
// run's fast paths must answer to: every manifest read in its turn, every listing in
// its turn, each combined file emptied and appended to, each print waited for.

namespace crs {

// Rebuilds the combined file of every category below "./charts" of the working
// directory as the run with no arguments does, with the same records, files and exit
// status, through the run's own units but none of its speed steps: no manifest read
// ahead, no listing ahead, no "cat" beside the next category, no file written over.
int PlainRun();

}  // namespace crs
