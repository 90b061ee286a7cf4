// SPDX-License-Identifier: Apache-2.0
#pragma once
// File errors read "OPERATION PATH: reason", the system's reason in lower case,
// e.g. "open ./charts/a/experiments.yaml: no such file or directory".

#include <string_view>

#include "common/error.hpp"

namespace crs {

// ENOMEM gives the out-of-memory error (OutOfMemory), in the same words. The error's kind
// follows the operation: "open" (and "chdir"), "read", "write" (and "truncate"), "cannot start".
Error FileError(std::string_view operation, std::string_view path, int errorNumber);

}  // namespace crs
