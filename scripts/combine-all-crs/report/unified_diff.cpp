// SPDX-License-Identifier: Apache-2.0
#include "report/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report/quoted_path.hpp"

namespace crs {

namespace {

constexpr std::size_t kContext = 3;

// Beyond this much work for one split (edits times lines), the part is replaced whole
// rather than searched for its fewest changes.
constexpr std::uint64_t kSearchBudget = std::uint64_t{1} << 28;

// The lines of `text`, each with its line feed; the last may have none.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// The two sides as numbers, one per distinct line, and which lines the diff changes.
struct Sides {
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
  std::vector<bool> removed;  // of a
  std::vector<bool> added;    // of b
};

void Replace(Sides& s, std::ptrdiff_t aLow, std::ptrdiff_t aHigh, std::ptrdiff_t bLow, std::ptrdiff_t bHigh) {
  for (std::ptrdiff_t i = aLow; i < aHigh; ++i) s.removed[static_cast<std::size_t>(i)] = true;
  for (std::ptrdiff_t j = bLow; j < bHigh; ++j) s.added[static_cast<std::size_t>(j)] = true;
}

// The part of the two sides being compared: a[aLow, aLow + n) and b[bLow, bLow + m).
struct Part {
  const Sides& s;
  std::ptrdiff_t aLow;
  std::ptrdiff_t bLow;
  std::ptrdiff_t n;
  std::ptrdiff_t m;
  // Whether the lines at (x, y) are equal, counted from the ends when `backward`.
  [[nodiscard]] bool Same(std::ptrdiff_t x, std::ptrdiff_t y, bool backward) const {
    if (backward) {
      x = n - x - 1;
      y = m - y - 1;
    }
    return s.a[static_cast<std::size_t>(aLow + x)] == s.b[static_cast<std::size_t>(bLow + y)];
  }
};

// The furthest reaching paths of one direction: how far each diagonal k got, at
// offset + k, and the diagonals that ran off the grid and are not tried again.
struct Frontier {
  std::vector<std::ptrdiff_t> x;
  std::ptrdiff_t kStart = 0;
  std::ptrdiff_t kEnd = 0;
};

using Split = std::pair<std::ptrdiff_t, std::ptrdiff_t>;

// Where the path of `backward` (or forward) direction that reached `x` on diagonal `k`
// meets the other direction's furthest path on the same diagonal, if it does.
std::optional<Split> Meeting(const Part& part, const Frontier& other, std::ptrdiff_t offset, std::ptrdiff_t k,
                             std::ptrdiff_t x, bool backward) {
  const std::ptrdiff_t otherIndex = offset + (part.n - part.m) - k;
  if (otherIndex < 0 || otherIndex >= static_cast<std::ptrdiff_t>(other.x.size())) return std::nullopt;
  const std::ptrdiff_t reached = other.x[static_cast<std::size_t>(otherIndex)];
  if (reached == -1) return std::nullopt;
  // The split is the forward path's end: its x and its diagonal's y.
  const std::ptrdiff_t x1 = backward ? reached : x;
  const std::ptrdiff_t k1 = backward ? (part.n - part.m) - k : k;
  if (x1 < part.n - (backward ? x : reached)) return std::nullopt;
  return Split{part.aLow + x1, part.bLow + x1 - k1};
}

// Extends every path of one direction by one edit and its snake; gives the split once
// the paths of both directions overlap, which `meet` says this direction looks for.
std::optional<Split> Sweep(const Part& part, Frontier& mine, const Frontier& other, std::ptrdiff_t offset,
                           std::ptrdiff_t d, bool backward, bool meet) {
  const auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return mine.x[static_cast<std::size_t>(offset + k)]; };
  for (std::ptrdiff_t k = -d + mine.kStart; k <= d - mine.kEnd; k += 2) {
    std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
    std::ptrdiff_t y = x - k;
    while (x < part.n && y < part.m && part.Same(x, y, backward)) {
      ++x;
      ++y;
    }
    at(k) = x;
    if (x > part.n) {
      mine.kEnd += 2;
    } else if (y > part.m) {
      mine.kStart += 2;
    } else if (meet) {
      if (const std::optional<Split> split = Meeting(part, other, offset, k, x, backward)) return split;
    }
  }
  return std::nullopt;
}

// Where a shortest edit path of a[aLow, aHigh) into b[bLow, bHigh) crosses the middle
// (Myers' middle snake, searched from both ends at once); nothing when the search would
// take more than the budget. Both parts differ in their first and last lines.
std::optional<Split> MiddleSnake(const Sides& s, std::ptrdiff_t aLow, std::ptrdiff_t aHigh, std::ptrdiff_t bLow,
                                 std::ptrdiff_t bHigh) {
  const Part part{.s = s, .aLow = aLow, .bLow = bLow, .n = aHigh - aLow, .m = bHigh - bLow};
  const std::ptrdiff_t maxD = (part.n + part.m + 1) / 2;
  const std::ptrdiff_t offset = maxD;
  const auto length = static_cast<std::size_t>(2 * maxD + 2);
  Frontier forward{.x = std::vector<std::ptrdiff_t>(length, -1)};
  Frontier backward{.x = std::vector<std::ptrdiff_t>(length, -1)};
  forward.x[static_cast<std::size_t>(offset + 1)] = 0;
  backward.x[static_cast<std::size_t>(offset + 1)] = 0;
  // With an odd difference of lengths the paths meet on a forward step, else on a backward one.
  const bool odd = (part.n - part.m) % 2 != 0;
  for (std::ptrdiff_t d = 0; d < maxD; ++d) {
    if (static_cast<std::uint64_t>(d) * static_cast<std::uint64_t>(part.n + part.m) > kSearchBudget) break;
    if (auto split = Sweep(part, forward, backward, offset, d, false, odd)) return split;
    if (auto split = Sweep(part, backward, forward, offset, d, true, !odd)) return split;
  }
  return std::nullopt;
}

// Marks the fewest lines of a[aLow, aHigh) and b[bLow, bHigh) that turn one into the other.
void Compare(Sides& s, std::ptrdiff_t aLow, std::ptrdiff_t aHigh, std::ptrdiff_t bLow, std::ptrdiff_t bHigh) {
  for (;;) {
    while (aLow < aHigh && bLow < bHigh && s.a[static_cast<std::size_t>(aLow)] == s.b[static_cast<std::size_t>(bLow)]) {
      ++aLow, ++bLow;
    }
    while (aLow < aHigh && bLow < bHigh &&
           s.a[static_cast<std::size_t>(aHigh - 1)] == s.b[static_cast<std::size_t>(bHigh - 1)]) {
      --aHigh, --bHigh;
    }
    if (aLow == aHigh || bLow == bHigh) {
      Replace(s, aLow, aHigh, bLow, bHigh);
      return;
    }
    const auto split = MiddleSnake(s, aLow, aHigh, bLow, bHigh);
    if (!split) {
      Replace(s, aLow, aHigh, bLow, bHigh);
      return;
    }
    // The first part by recursion, the second in this loop: the first holds at most half
    // of the edits (rounded up), so the depth stays within about log2 of their number.
    Compare(s, aLow, split->first, bLow, split->second);
    aLow = split->first;
    bLow = split->second;
  }
}

// "START,COUNT" of a hunk's side, as unified diffs number it: an empty side names the
// line before it, and a count of one is left out.
std::string Range(std::size_t start, std::size_t count) {
  if (count == 0) return std::to_string(start) + ",0";
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(count);
}

void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// The edit script: ' ' keeps a line of both, '-' removes one of a, '+' adds one of b.
struct Step {
  char mark;
  std::size_t i;  // the line of a it stands at
  std::size_t j;  // the line of b it stands at
};

std::vector<Step> StepsOf(const Sides& s) {
  std::vector<Step> steps;
  for (std::size_t i = 0, j = 0; i < s.a.size() || j < s.b.size();) {
    if (i < s.a.size() && s.removed[i]) {
      steps.push_back({'-', i++, j});
    } else if (j < s.b.size() && s.added[j]) {
      steps.push_back({'+', i, j++});
    } else {
      steps.push_back({' ', i++, j++});
    }
  }
  return steps;
}

// The end of the hunk whose first change is `first`: the context after the last change
// that lies within two contexts of the one before.
std::size_t HunkEnd(const std::vector<Step>& steps, std::size_t first) {
  std::size_t last = first;
  for (std::size_t next = first + 1; next < steps.size() && next - last <= 2 * kContext + 1; ++next) {
    if (steps[next].mark != ' ') last = next;
  }
  return std::min(steps.size(), last + kContext + 1);
}

}  // namespace

std::string UnifiedDiff(std::string_view path, std::string_view before, std::string_view after) {
  if (before == after) return {};
  const std::vector<std::string_view> aLines = LinesOf(before);
  const std::vector<std::string_view> bLines = LinesOf(after);
  Sides s;
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  const auto number = [&](std::string_view line) {
    return numbers.try_emplace(line, static_cast<std::uint32_t>(numbers.size())).first->second;
  };
  for (const std::string_view line : aLines) s.a.push_back(number(line));
  for (const std::string_view line : bLines) s.b.push_back(number(line));
  s.removed.assign(aLines.size(), false);
  s.added.assign(bLines.size(), false);
  Compare(s, 0, static_cast<std::ptrdiff_t>(aLines.size()), 0, static_cast<std::ptrdiff_t>(bLines.size()));
  const std::vector<Step> steps = StepsOf(s);

  std::string out = "--- " + QuotedPath("a/" + std::string(path), QuoteBlanks::kYes) + "\n+++ " +
                    QuotedPath("b/" + std::string(path), QuoteBlanks::kYes) + "\n";
  for (std::size_t first = 0; first < steps.size();) {
    if (steps[first].mark == ' ') {
      ++first;
      continue;
    }
    const std::size_t begin = first >= kContext ? first - kContext : 0;
    const std::size_t end = HunkEnd(steps, first);
    const auto removals = static_cast<std::size_t>(std::count_if(steps.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                 steps.begin() + static_cast<std::ptrdiff_t>(end),
                                                                 [](const Step& step) { return step.mark == '-'; }));
    const auto additions = static_cast<std::size_t>(std::count_if(steps.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                  steps.begin() + static_cast<std::ptrdiff_t>(end),
                                                                  [](const Step& step) { return step.mark == '+'; }));
    const std::size_t kept = end - begin - removals - additions;
    out += "@@ -" + Range(steps[begin].i, kept + removals) + " +" + Range(steps[begin].j, kept + additions) + " @@\n";
    for (std::size_t k = begin; k < end; ++k) {
      const Step& step = steps[k];
      AppendLine(out, step.mark, step.mark == '+' ? bLines[step.j] : aLines[step.i]);
    }
    first = end;
  }
  return out;
}

}  // namespace crs
