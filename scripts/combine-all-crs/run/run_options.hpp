// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the command line's options change in a run: the order in which listings are
// taken, what is logged, and where a category's combined bytes go.

namespace crs {

struct RunOptions {
  bool check = false;  // build every combined file in memory and compare; write nothing
  bool sort = false;   // take categories and experiments in ascending byte order
  bool quiet = false;  // log failures only, and print no combined file
};

}  // namespace crs
