// SPDX-License-Identifier: Apache-2.0
// The read-ahead's schedule alone, as the pool drives it, on made directories, listings,
// sizes, budgets and windows: the order in which the workers claim manifests, the early
// ones of each category foreseen, and what the run's last end of a category leaves.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/names.hpp"
#include "read_ahead/schedule.hpp"

namespace crs {
namespace {

using Schedule = ReadAheadSchedule;
using Stage = Schedule::Stage;

constexpr std::size_t kK = std::size_t{1} << 10;
constexpr std::size_t kM = std::size_t{1} << 20;

std::string CategoryPath(std::size_t category) { return "./charts/c" + std::to_string(category); }

// "c0/NAME" for the manifest path "./charts/c0/NAME/experiment.yaml".
std::string Short(std::string_view path) {
  path.remove_prefix(std::string_view("./charts/").size());
  path.remove_suffix(kManifestSuffix.size());
  return std::string(path);
}

// "12K", "3M" or bytes.
std::string Bytes(std::size_t bytes) {
  if (bytes != 0 && bytes % kM == 0) return std::to_string(bytes / kM) + "M";
  if (bytes != 0 && bytes % kK == 0) return std::to_string(bytes / kK) + "K";
  return std::to_string(bytes);
}

// Bytes as Bytes writes them.
std::size_t SizeOf(const std::string& text) {
  const char unit = text.back();
  return std::stoul(text) * (unit == 'M' ? kM : unit == 'K' ? kK : 1);
}

// A directory or a listing, "NAME[:SIZE] ...", 1K unsaid.
std::vector<ForeseenExperiment> Experiments(std::size_t category, std::string_view text) {
  std::vector<ForeseenExperiment> experiments;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) {
    const std::size_t colon = word.find(':');
    const std::size_t size = colon == std::string::npos ? kK : SizeOf(word.substr(colon + 1));
    experiments.push_back({.path = CategoryPath(category) + "/" + word.substr(0, colon), .size = size});
  }
  return experiments;
}

constexpr std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::kQueued: return "queued";
    case Stage::kReading: return "reading";
    case Stage::kReadingListed: return "reading-listed";
    case Stage::kHeld: return "held";
    case Stage::kQueuedForCheck: return "queued-for-check";
    case Stage::kChecking: return "checking";
    case Stage::kLeftInQueue: return "left-in-queue";
    case Stage::kLeftToReader: return "left-to-reader";
  }
  return "?";
}

// The budgets, the window and where the run stops, "window=1 held=10K stop=0:1": the run
// stops once it has taken one manifest of the first category. Unsaid: the pool's budgets,
// a worker's window, the run to its end.
struct Given {
  ReadAheadBudgets budgets;
  std::size_t window = kClaimsPerWorker;
  std::optional<std::pair<std::size_t, std::size_t>> stop;
};

Given Parse(std::string_view text) {
  Given given;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) {
    const std::string value = word.substr(word.find('=') + 1);
    if (word.starts_with("window=")) given.window = std::stoul(value);
    if (word.starts_with("held=")) given.budgets.held = SizeOf(value);
    if (word.starts_with("stop="))
      given.stop = std::pair(std::stoul(value), std::stoul(value.substr(value.find(':') + 1)));
  }
  return given;
}

struct Row {
  std::string_view label;
  // Each category's directory as its reading finds it, in the order read.
  std::vector<std::string_view> directories;
  // Each category's listing, names in its order; none: the directory's.
  std::vector<std::string_view> listings;
  std::string_view given;  // Given's
  // Expected. The claims as they come: a worker's read "c0/a", its check "=c0/a", the
  // run's own read in its turn "!c0/a", and "[c0]" where a category begins.
  std::string_view claims;
  // Of each category foreseen, those that must start before it begins (ForeseenOrder's
  // early ones), "c1: c1/a c1/b": they go ahead of what the category before has left
  // when it is foreseen once that one has begun.
  std::string_view early;
  // Once the run has ended its last category: the entries left with their stages, the
  // queue's length, the bytes held and being read, and the claims.
  std::string_view left;
};

// A run as the pool makes it, with workers that read each manifest at once when the
// budgets have room and, when they have none, wait for room, which every later step
// looks for again.
class Drive {
 public:
  explicit Drive(const Row& row) : row_(row), given_(Parse(row.given)), schedule_(given_.budgets) {
    schedule_.Open(given_.window);
    std::vector<std::string> categories;
    for (std::size_t category = 0; category < row.directories.size(); ++category) {
      categories.push_back(CategoryPath(category));
      for (const ForeseenExperiment& experiment : Experiments(category, row.directories[category])) {
        sizes_[experiment.path + std::string(kManifestSuffix)] = experiment.size;
      }
    }
    schedule_.Plan(std::move(categories), {}, false);
  }

  void Run() {
    Work();
    for (std::size_t category = 0; category < row_.directories.size(); ++category) {
      const std::string_view listed = category < row_.listings.size() && !row_.listings[category].empty()
                                          ? row_.listings[category]
                                          : row_.directories[category];
      std::vector<std::string> paths;
      for (const ForeseenExperiment& experiment : Experiments(category, listed)) {
        paths.push_back(experiment.path + std::string(kManifestSuffix));
        sizes_.try_emplace(paths.back(), experiment.size);  // one that its directory did not show
      }
      Say("[c" + std::to_string(category) + "]");
      (void)schedule_.Begin(category, paths);
      Work();
      const bool stops = given_.stop && given_.stop->first == category;
      const std::size_t taken = stops ? given_.stop->second : paths.size();
      for (std::size_t place = 0; place < taken; ++place) {
        Take(place, paths[place]);
        Work();
      }
      schedule_.End();
      if (stops) break;
      if (category + 1 < row_.directories.size()) Work();
    }
  }

  [[nodiscard]] std::string Claims() const { return claims_; }
  [[nodiscard]] std::string Early() const { return early_; }

  [[nodiscard]] std::string Left() const {
    std::string left;
    for (const auto& [path, entry] : schedule_.Held()) {
      left += Short(path) + " " + std::string(StageName(entry.stage)) + "; ";
    }
    const Schedule::Counts counts = schedule_.Tally();
    return left + "queue " + std::to_string(schedule_.Queued().size()) + ", held " + Bytes(counts.held) + ", reading " +
           Bytes(counts.reading) + ", claims " + std::to_string(counts.claims);
  }

 private:
  void Say(const std::string& claim) { claims_ += (claims_.empty() ? "" : " ") + claim; }

  // What the workers do until none has anything left to do.
  void Work() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto at = waiting_.begin(); at != waiting_.end();) {
        if (TryRead(*at)) {
          at = waiting_.erase(at);
          moved = true;
        } else {
          ++at;
        }
      }
      if (!schedule_.HasWork()) continue;
      moved = true;
      const Schedule::Work work = schedule_.Claim();
      switch (work.kind) {
        case Schedule::Work::Kind::kRead:
          Say(Short(work.entry->first));
          if (!TryRead(work.entry)) waiting_.push_back(work.entry);
          break;
        case Schedule::Work::Kind::kCheck:
          Say("=" + Short(work.entry->first));
          (void)schedule_.Checked(work.entry, true);
          break;
        case Schedule::Work::Kind::kForesee: Foresee(work.category); break;
      }
    }
  }

  void Foresee(std::size_t category) {
    if (schedule_.Foreseeable(category)) {
      Foreseen foreseen =
          ForeseenOrder(Experiments(category, row_.directories[category]), schedule_.Sorted(), schedule_.Budgets());
      if (foreseen.early > 0) {
        early_ += std::string(early_.empty() ? "" : "; ") + "c" + std::to_string(category) + ":";
        for (std::size_t index = 0; index < foreseen.early; ++index) early_ += " " + Short(foreseen.manifests[index]);
      }
      (void)schedule_.Queue(category, std::move(foreseen));
    }
    schedule_.Foresaw();
  }

  // The pool's Admit, read and Hold, the read done at once: whether the claimed entry `at`
  // was read (or, no longer wanted, let go), rather than left waiting for room.
  bool TryRead(Schedule::Handle at) {
    const std::size_t size = sizes_.at(at->first);
    const std::size_t cost = ReadingCost(size);
    if (!schedule_.MayRead(at, size, cost)) return false;
    std::optional<ManifestRead> read;
    if (!Schedule::LeftToReader(at)) {
      schedule_.ReadingStarts(cost);
      read.emplace().found = ManifestRead::Found::kManifest;
      read->childData.assign(size, 'x');
      schedule_.ReadingEnds(cost);
      if (Schedule::ListedWhileRead(at)) Schedule::CheckedWhileRead(at);
    }
    (void)schedule_.Hold(at, std::move(read));
    return true;
  }

  // The pool's Take of the manifest at `place`, whose path is `path`.
  void Take(std::size_t place, const std::string& path) {
    const std::optional<Schedule::Handle> at = schedule_.ToTake(place, path);
    if (!at) {
      Say("!" + Short(path));
      return;
    }
    // Workers that read at once leave the run nothing to read ahead itself while it
    // waits: the window that bounds its reads bounds theirs.
    if (Schedule::Pending(*at)) {
      schedule_.Await(*at);
      Work();
      ASSERT_FALSE(Schedule::Pending(*at)) << path;
    }
    // Workers check at once what was read before the listing, so the run never does.
    const Schedule::Taken taken = schedule_.Take(*at);
    ASSERT_FALSE(taken.check) << path;
    if (!taken.read) Say("!" + Short(path));
  }

  const Row& row_;
  Given given_;
  Schedule schedule_;
  std::map<std::string, std::size_t> sizes_;
  std::vector<Schedule::Handle> waiting_;  // claimed reads waiting for room
  std::string claims_;
  std::string early_;
};

void ExpectAll(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Drive drive(row);
    drive.Run();
    EXPECT_EQ(drive.Claims(), row.claims);
    EXPECT_EQ(drive.Early(), row.early);
    EXPECT_EQ(drive.Left(), row.left);
  }
}

TEST(ReadAheadSchedule, OrdersClaimsByWhenTheirReadsMustStart) {
  constexpr std::string_view kNothingLeft = "queue 0, held 0, reading 0, claims 0";
  // clang-format off
  ExpectAll({
      // A manifest goes ahead of those that the run needs before it by eight times its size.
      {"the largest first", {"a b c d:400K"}, {}, "",
       "c0/d c0/a c0/b c0/c [c0] =c0/d =c0/c =c0/b =c0/a", "c0: c0/d c0/a c0/b", kNothingLeft},
      // ...and no further: by size alone z, needed later, would go first.
      {"by when each must start", {"a:300K z:310K"}, {}, "",
       "c0/a c0/z [c0] =c0/z =c0/a", "c0: c0/a c0/z", kNothingLeft},
      // Once c0 begins, c1's directory is read, and x, which must start before c1 begins,
      // goes ahead of what c0 has left, claimed in the window of later categories.
      {"the next category's early ones", {"a b c d e", "x:64K y"}, {}, "window=1",
       "c0/a [c0] =c0/a c0/b c1/x c0/c c0/d c0/e [c1] =c1/x c1/y", "c0: c0/a c0/b; c1: c1/x", kNothingLeft},
      // The early ones take at most a quarter of the held budget: q waits for c0's rest.
      {"the early ones within their bytes", {"a b c d e", "p:200K q:100K r"}, {}, "window=1 held=1M",
       "c0/a [c0] =c0/a c0/b c1/p c0/c c0/d c0/e [c1] =c1/p c1/q c1/r", "c0: c0/a c0/b; c1: c1/p", kNothingLeft},
      // What is still queued of a listed category is queued anew in the listing's order.
      {"queued anew in the listing's order", {"a b c d e"}, {"e d c b a"}, "window=1",
       "c0/a [c0] =c0/a c0/e c0/d c0/c c0/b", "c0: c0/a c0/b", kNothingLeft},
      // c3's large manifest goes behind c0 and c1, ahead of c2, and is read before c3 begins.
      {"large ones of later categories further ahead", {"a b", "a", "a", "a:1M b"}, {}, "window=2",
       "c0/a c0/b [c0] =c0/b =c0/a c1/a c3/a [c1] =c1/a c2/a [c2] =c2/a c3/b [c3] =c3/b =c3/a",
       "c0: c0/a c0/b; c1: c1/a; c2: c2/a; c3: c3/a", kNothingLeft},
      // The listing is the truth: a foreseen a that it lacks goes, the x it adds is read,
      // and the b that it lists twice the run reads itself the second time.
      {"the listing drops and adds", {"a b c", "p"}, {"b c b x"}, "window=1",
       "c0/a [c0] c0/b c0/c c0/x c1/p !c0/b [c1] =c1/p", "c0: c0/a c0/b; c1: c1/p", kNothingLeft},
      // Reads wait for room within 10K held; the run stops after a: what is held goes, what
      // is still read is left to its reader (its claim with it), what is queued to the queue.
      {"what a drop leaves", {"a:4K b:4K c:4K d:4K e f g h i"}, {}, "window=4 held=10K stop=0:1",
       "c0/a c0/b c0/c c0/d [c0] =c0/b =c0/a c0/e c0/f c0/g c0/h", "",
       "c0/d left-to-reader; c0/g left-to-reader; c0/h left-to-reader; c0/i left-in-queue; "
       "queue 1, held 0, reading 0, claims 3"},
  });
  // clang-format on
}

}  // namespace
}  // namespace crs
