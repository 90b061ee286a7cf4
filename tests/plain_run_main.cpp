// SPDX-License-Identifier: Apache-2.0
// The plain run (run/plain_run) in the working directory, as a process of its own, so
// that a test runs it exactly as it runs the tool.
#include "run/plain_run.hpp"

int main() { return crs::PlainRun(); }
