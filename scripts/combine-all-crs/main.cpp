// SPDX-License-Identifier: Apache-2.0
#include "cli/command_line.hpp"

// RunCommandLine's result becomes the exit status; an exception escaping it terminates the
// process.
int main(int argc, char** argv) { return crs::RunCommandLine(argc, argv); }
