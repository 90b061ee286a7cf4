// SPDX-License-Identifier: Apache-2.0
#include "run/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Where a shortest edit path of a[aLow, aHigh) into b[bLow, bHigh) crosses the middle
// (Myers' middle snake, searched from both ends at once); nothing when the search would
// take more than the budget. Both parts differ in their first and last lines.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> MiddleSnake(const Sides& s, std::ptrdiff_t aLow,
                                                                      std::ptrdiff_t aHigh, std::ptrdiff_t bLow,
                                                                      std::ptrdiff_t bHigh) {
  const std::ptrdiff_t n = aHigh - aLow;
  const std::ptrdiff_t m = bHigh - bLow;
  const std::ptrdiff_t maxD = (n + m + 1) / 2;
  const std::ptrdiff_t offset = maxD;
  const auto length = static_cast<std::size_t>(2 * maxD + 2);
  std::vector<std::ptrdiff_t> forward(length, -1);
  std::vector<std::ptrdiff_t> backward(length, -1);
  forward[static_cast<std::size_t>(offset + 1)] = 0;
  backward[static_cast<std::size_t>(offset + 1)] = 0;
  const std::ptrdiff_t delta = n - m;
  const bool odd = delta % 2 != 0;
  const auto at = [&](std::ptrdiff_t index) { return static_cast<std::size_t>(index); };
  const auto a = [&](std::ptrdiff_t x) { return s.a[at(aLow + x)]; };
  const auto b = [&](std::ptrdiff_t y) { return s.b[at(bLow + y)]; };
  // Diagonals that ran off the grid are not tried again.
  std::ptrdiff_t k1Start = 0, k1End = 0, k2Start = 0, k2End = 0;
  for (std::ptrdiff_t d = 0; d < maxD; ++d) {
    if (static_cast<std::uint64_t>(d) * static_cast<std::uint64_t>(n + m) > kSearchBudget) return std::nullopt;
    for (std::ptrdiff_t k1 = -d + k1Start; k1 <= d - k1End; k1 += 2) {
      const std::ptrdiff_t k1Offset = offset + k1;
      std::ptrdiff_t x1 = (k1 == -d || (k1 != d && forward[at(k1Offset - 1)] < forward[at(k1Offset + 1)]))
                              ? forward[at(k1Offset + 1)]
                              : forward[at(k1Offset - 1)] + 1;
      std::ptrdiff_t y1 = x1 - k1;
      while (x1 < n && y1 < m && a(x1) == b(y1)) ++x1, ++y1;
      forward[at(k1Offset)] = x1;
      if (x1 > n) {
        k1End += 2;
      } else if (y1 > m) {
        k1Start += 2;
      } else if (odd) {
        const std::ptrdiff_t k2Offset = offset + delta - k1;
        if (k2Offset >= 0 && k2Offset < static_cast<std::ptrdiff_t>(length) && backward[at(k2Offset)] != -1 &&
            x1 >= n - backward[at(k2Offset)]) {
          return std::pair{aLow + x1, bLow + y1};
        }
      }
    }
    for (std::ptrdiff_t k2 = -d + k2Start; k2 <= d - k2End; k2 += 2) {
      const std::ptrdiff_t k2Offset = offset + k2;
      std::ptrdiff_t x2 = (k2 == -d || (k2 != d && backward[at(k2Offset - 1)] < backward[at(k2Offset + 1)]))
                              ? backward[at(k2Offset + 1)]
                              : backward[at(k2Offset - 1)] + 1;
      std::ptrdiff_t y2 = x2 - k2;
      while (x2 < n && y2 < m && a(n - x2 - 1) == b(m - y2 - 1)) ++x2, ++y2;
      backward[at(k2Offset)] = x2;
      if (x2 > n) {
        k2End += 2;
      } else if (y2 > m) {
        k2Start += 2;
      } else if (!odd) {
        const std::ptrdiff_t k1Offset = offset + delta - k2;
        if (k1Offset >= 0 && k1Offset < static_cast<std::ptrdiff_t>(length) && forward[at(k1Offset)] != -1) {
          const std::ptrdiff_t x1 = forward[at(k1Offset)];
          const std::ptrdiff_t y1 = offset + x1 - k1Offset;
          if (x1 >= n - x2) return std::pair{aLow + x1, bLow + y1};
        }
      }
    }
  }
  return std::nullopt;  // nothing in common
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
    // The first part by recursion, the second in this loop: the depth stays logarithmic
    // in the common case.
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

  // The edit script: ' ' keeps a line of both, '-' removes one of a, '+' adds one of b.
  struct Step {
    char mark;
    std::size_t i;  // the line of a it stands at
    std::size_t j;  // the line of b it stands at
  };
  std::vector<Step> steps;
  for (std::size_t i = 0, j = 0; i < aLines.size() || j < bLines.size();) {
    if (i < aLines.size() && s.removed[i]) {
      steps.push_back({'-', i++, j});
    } else if (j < bLines.size() && s.added[j]) {
      steps.push_back({'+', i, j++});
    } else {
      steps.push_back({' ', i++, j++});
    }
  }

  std::string out = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  for (std::size_t first = 0; first < steps.size();) {
    if (steps[first].mark == ' ') {
      ++first;
      continue;
    }
    // A hunk: from the context before this change to that after the last change that
    // lies within two contexts of the one before.
    std::size_t last = first;
    for (std::size_t next = first + 1; next < steps.size() && next - last <= 2 * kContext + 1; ++next) {
      if (steps[next].mark != ' ') last = next;
    }
    const std::size_t begin = first >= kContext ? first - kContext : 0;
    const std::size_t end = std::min(steps.size(), last + kContext + 1);
    std::size_t aCount = 0;
    std::size_t bCount = 0;
    for (std::size_t k = begin; k < end; ++k) {
      aCount += steps[k].mark != '+' ? std::size_t{1} : std::size_t{0};
      bCount += steps[k].mark != '-' ? std::size_t{1} : std::size_t{0};
    }
    out += "@@ -" + Range(steps[begin].i, aCount) + " +" + Range(steps[begin].j, bCount) + " @@\n";
    for (std::size_t k = begin; k < end; ++k) {
      const Step& step = steps[k];
      AppendLine(out, step.mark, step.mark == '+' ? bLines[step.j] : aLines[step.i]);
    }
    first = end;
  }
  return out;
}

}  // namespace crs
