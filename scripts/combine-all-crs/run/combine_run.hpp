// SPDX-License-Identifier: Apache-2.0
#pragma once
// The combine run: every category of the repository, in turn.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/run_options.hpp"
#include "report/problems.hpp"
#include "run/digest.hpp"
#include "system/system_calls.hpp"

namespace crs {

// Rebuilds the combined file of every category below "./charts" of the working
// directory, which it keeps locked meanwhile, or with `options.check` compares each
// with what it would become; gives the exit status.
int RunCombine(const RunOptions& options = {});

// Steps of the run that are no speed step, exposed as they are for the plain run of the
// test builds (run/plain_run), so that its records are the run's own.

// Ignores SIGXFSZ (a write beyond a file-size limit fails as a write) and restores
// SIGCHLD's default (a wait finds every child).
void PrepareSignals();

// Checks that "./charts", beneath the directory `root`, is a directory of its own and
// locks it, a lock held elsewhere waited for and said once; gives its descriptor, none
// when it is missing or cannot be opened, an error when it is no directory.
Result<FileDescriptor> LockChartsRoot(int root, const RunOptions& options);

// The error of a manifest without a usable name.
Error NoName();

// The category `directory`, "./charts/NAME", opened beneath ./charts (`root`) as a path
// to ask of its entries, without following a link; none when it is no directory.
FileDescriptor OpenCategory(int root, const std::string& directory);

// Logs what the print of the combined file `filePath`, of which the bytes `written` were
// written, printed; gives whether the run goes on (only running out of memory stops it).
bool TellPrinted(Reporter& reporter, std::string_view filePath, const DigestValue& written,
                 const Result<std::string_view>& printed);

}  // namespace crs
