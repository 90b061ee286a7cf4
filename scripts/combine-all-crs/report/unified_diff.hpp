// SPDX-License-Identifier: Apache-2.0
#pragma once
// A unified diff of two texts, line by line, as "patch -p1" and "git apply" take it.

#include <string>
#include <string_view>

namespace crs {

// The unified diff, three lines of context, that turns `before` into `after`, both the
// file `path` ("--- a/PATH", "+++ b/PATH", each name quoted by QuotedPath, a blank
// too, which patch and git apply both read back); a last line without a line feed is
// marked "\ No newline at end of file". Empty when the texts are equal. The changes
// are the fewest that Myers' algorithm finds, unless a pair of very long and very
// different texts would take too long: a part of them is then replaced whole.
std::string UnifiedDiff(std::string_view path, std::string_view before, std::string_view after);

}  // namespace crs
