// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command line: what the arguments ask for, and running it.

#include <string>
#include <vector>

#include "common/run_options.hpp"

namespace crs {

enum class Action : unsigned char { kRun, kHelp, kVersion, kUsageError };

struct CommandLine {
  Action action = Action::kRun;
  RunOptions options;
  std::vector<std::string> directories;  // from -C, entered in turn before the run
  std::string complaint;                 // for a usage error: what was wrong
};

// Reads the options with getopt_long, which may reorder `argv`. The first of --help and
// --version wins over whatever follows it; an unknown option or any operand is a usage
// error.
CommandLine ParseCommandLine(int argc, char** argv);

// Parses the arguments and does what they ask; gives the exit status. Help, version and
// usage errors open no file and start no child.
int RunCommandLine(int argc, char** argv);

}  // namespace crs
