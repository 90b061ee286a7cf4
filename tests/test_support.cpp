// SPDX-License-Identifier: Apache-2.0
#include "test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

// POSIX leaves this declaration to the program. RunProgram walks the array up to its null entry to
// build a child's environment.
extern char** environ;

namespace crs::test {

namespace fs = std::filesystem;

namespace {

// Unprivileged passes the same number to setpriv. The two must stay equal, or the program under
// test would not own the tree that Build hands over.
constexpr uid_t kNobody = 65534;

// What a sandbox holds outside its repository's ./charts.
constexpr std::string_view kSecret = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: token\n";
// Credentials without a kind, which a failed name reading would quote.
constexpr std::string_view kCredentials = "{\"token\": \"s3cr3t\"}\n";
constexpr std::string_view kHook = "#!/bin/sh\nexit 0\n";

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so the pattern has to be a string of our own that can
  // be written to.
  std::string pattern = (fs::temp_directory_path() / "crs-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Set once the directory exists. After a throw above, the destructor does not run, so nothing is
  // removed by mistake.
  path = pattern;
}

TempDir::~TempDir() {
  // Tests take rights away inside the tree; give them back so it can be removed.
  std::error_code ignored;
  // The body sees a directory before the increment descends into it, so one that a test left
  // without rights is opened up just in time for its children to be visited.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, and so does fs::permissions. Without the second test, a link to
    // a directory outside the tree would have that directory's rights changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  // The overload with an error code, since an exception leaving a destructor would end the whole
  // test program.
  fs::remove_all(path, ignored);
}

// Bytes go out as they are, line feeds and zero bytes included. An existing file is emptied first
// but stays the same file, so its other hard links see the new content too.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check serves both steps: a failed open leaves the stream failed, and the write then does
  // nothing.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  // For an empty file this inserts nothing and marks `content` as failed. That does no harm, as
  // the string is taken without asking the stream's state, and the result is "".
  content << file.rdbuf();
  return std::move(content).str();
}

// Without a mode, Build leaves the file with whatever rights it got at its creation.
Node File(std::string path, std::string content, std::optional<fs::perms> mode) {
  return {Node::kFile, std::move(path), std::move(content), mode};
}

Node Dir(std::string path, std::optional<fs::perms> mode) { return {Node::kDirectory, std::move(path), "", mode}; }

// The target is stored in `content` just as the link will hold it: relative to the link's own
// directory, and free to point at nothing.
Node Link(std::string path, std::string target) { return {Node::kLink, std::move(path), std::move(target)}; }

// Unlike a symbolic link's target, `existing` is relative to the root given to Build, and its node
// must come earlier in the list, because the file has to be there when the link is made.
Node HardLink(std::string path, std::string existing) {
  return {Node::kHardLink, std::move(path), std::move(existing)};
}

// Works in three passes: make everything, hand it to nobody if asked and running as root, then set
// the modes. A mode set any earlier could shut Build itself out of a directory it still has to
// fill.
void Build(const fs::path& root, const std::vector<Node>& nodes, bool unprivileged) {
  for (const Node& node : nodes) {
    const fs::path path = root / node.path;
    // Parents appear by themselves, so "charts/net/a/experiment.yaml" needs no directory nodes
    // before it.
    fs::create_directories(path.parent_path());
    switch (node.kind) {
      case Node::kFile: WriteFile(path, node.content); break;
      // A directory that already exists is no error here, so a node may come after the files
      // inside it just to carry a mode.
      case Node::kDirectory: fs::create_directories(path); break;
      case Node::kLink: fs::create_symlink(node.content, path); break;
      case Node::kHardLink: fs::create_hard_link(root / node.content, path); break;
    }
  }
  if (unprivileged && AsNobody()) {
    // lchown changes a symbolic link itself and not what it points to. A failed assertion leaves
    // only Build, and the caller goes on with the test marked as failed.
    ASSERT_EQ(::lchown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }
  // Backwards, so that a directory listed before its children is closed after their modes are set.
  // A child with a mode of its own should therefore come after its directory in the list.
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    if (node->mode) fs::permissions(root / node->path, *node->mode);
  }
}

void BackdateFiles(const fs::path& root) {
  // Taken once, so that all files get the same time. With a day in between, a file written again
  // afterwards stands out however coarse the file system's clock is.
  const fs::file_time_type past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), past);
  }
}

// Lays out a repository with an empty ./charts for the test to fill, and files around it that must
// not change. Untouchable reads the same files back, so a file added here belongs in its list too.
Sandbox::Sandbox() {
  Build(scratch.path,
        {File("outside/experiments.yaml", std::string(kSecret)), File("outside/experiment.yaml", std::string(kSecret)),
         File("creds.json", std::string(kCredentials)), File("repo/experiments.yaml", std::string(kSecret)),
         File("repo/creds.json", std::string(kCredentials)),
         File("repo/.git/hooks/pre-commit", std::string(kHook), kExecutable),
         File("repo/.git/config", "[core]\n\tbare = false\n"), Dir("repo/charts")});
}

// Gives one string for each file, its path, a line feed and its bytes, so that a test can compare
// the lists from before and after a run, and a mismatch shows which file it was. A file that has
// gone makes ReadFile throw.
std::vector<std::string> Sandbox::Untouchable() const {
  std::vector<std::string> files;
  for (const fs::path& file :
       {outside / "experiments.yaml", outside / "experiment.yaml", scratch.path / "creds.json",
        repo / "experiments.yaml", repo / "creds.json", repo / ".git/hooks/pre-commit", repo / ".git/config"}) {
    files.push_back(file.string() + "\n" + ReadFile(file));
  }
  return files;
}

RenameChurn::RenameChurn() {
  // The file must exist before the thread starts, or the first renames would find nothing to move.
  WriteFile(directory.path / "a", "");
  churn = std::thread([this] {
    const fs::path a = directory.path / "a";
    const fs::path b = directory.path / "b";
    // The flag is read between pairs of renames, so the loop ends with the file back under the
    // name "a".
    while (!stop.load()) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
}

RenameChurn::~RenameChurn() {
  stop.store(true);
  // The thread uses `directory` and `stop`, so it has to end before the members are destroyed.
  // Destroying a thread that was not joined would also terminate the program.
  churn.join();
}

Choices SeededChoices(std::uint64_t seed) {
  // The generator's own numbers, not a distribution's, which differ from one standard
  // library to the next: a seed draws the same tree everywhere.
  auto generator = std::make_shared<std::mt19937_64>(seed);
  // Both functions hold the same generator, so calls to either advance one sequence, and a copy of
  // the result goes on with that sequence instead of starting it again. `pick` divides by `count`,
  // which must not be 0.
  return Choices{
      .pick = [generator](std::size_t count) { return static_cast<std::size_t>((*generator)() % count); },
      .bytes =
          [generator](std::size_t maxLength) {
            // The remainder by maxLength + 1 makes both ends possible: for 12, the length is 0 to
            // 12.
            std::string bytes(static_cast<std::size_t>((*generator)() % (maxLength + 1)), '\0');
            for (char& byte : bytes) byte = static_cast<char>((*generator)() & 0xff);
            return bytes;
          },
  };
}

// Starts from all features and takes away those named in the variable, separated by commas; "all"
// takes away the lot. Names that match nothing are appended to `unknown`, each with a space after
// it, unless that pointer is null.
std::uint32_t TreeFeaturesFromEnvironment(std::string* unknown) {
  const char* const without = std::getenv("CRS_TREE_WITHOUT");
  std::uint32_t features = kAllTreeFeatures;
  // An unset variable counts as an empty one, and both leave every feature on.
  for (std::string_view rest = without != nullptr ? without : ""; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    // After the last name there is no comma, and the empty rest ends the loop. For "a,,b" the
    // names are "a", "" and "b", and the empty one is passed over without complaint.
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    bool known = name == "all";
    if (known) features = 0;
    for (const TreeFeatureName& feature : kTreeFeatureNames) {
      if (feature.name != name) continue;
      features &= ~feature.feature;
      known = true;
    }
    if (!known && !name.empty() && unknown != nullptr) unknown->append(name).append(" ");
  }
  return features;
}

namespace {

// A tree on its way: what it may hold, its nodes so far, and what later nodes may link to.
struct Drawing {
  // Held by reference, so a Drawing must not outlive the choices given to DrawTree.
  const Choices& choices;
  std::uint32_t features;
  // In an order that Build can follow: directories before what they hold, and a hard link after
  // the file it shares.
  std::vector<Node> nodes;
  // How often the tree's own faults stop a run: never (0) to often (2), so that many
  // trees are checked to their end.
  std::size_t trouble = 0;
  std::size_t resources = 0;                 // resource names drawn, so that each is new
  std::vector<std::string> categories;       // the categories' paths, "charts/NAME"
  std::vector<std::string> regularCombined;  // the combined files that are regular files
  std::vector<std::string> manifests;        // the manifests' paths so far, whatever stands there
  // Manifests drawn as plain files. Hard links are drawn from this list alone, because a path in
  // `manifests` may have nothing behind it.
  std::vector<std::string> regularManifests;
  [[nodiscard]] bool Has(TreeFeature feature) const { return (features & feature) != 0; }
  // `weight` when the tree may hold `feature`, else 0: an option never drawn.
  [[nodiscard]] std::size_t With(TreeFeature feature, std::size_t weight) const { return Has(feature) ? weight : 0; }
  // ...and of an option that fails the run, as often as the tree's trouble says.
  [[nodiscard]] std::size_t Failing(TreeFeature feature, std::size_t weight) const {
    // With a trouble of 0 the weight is 0 and the option is out; with 2 it is twice as likely as
    // with 1.
    return With(feature, weight * trouble);
  }
};

// The index of the option drawn among options of `weights`, the first never 0.
std::size_t Weighted(const Choices& choices, std::initializer_list<std::size_t> weights) {
  std::size_t total = 0;
  for (const std::size_t weight : weights) total += weight;
  // With weights 4, 3 and 1 the total is 8. A draw of 5 is not below 4, so it becomes 1 at the
  // second option, which is below 3, and index 1 is returned. An option of weight 0 can't be hit
  // but still counts, so the indexes keep matching the callers' case labels.
  std::size_t drawn = choices.pick(total);
  std::size_t index = 0;
  for (const std::size_t weight : weights) {
    if (drawn < weight) return index;
    drawn -= weight;
    ++index;
  }
  return 0;
}

template <std::size_t Count>
std::string_view OneOf(const Choices& choices, const std::array<std::string_view, Count>& options) {
  // The view points at the characters and not into the array, so the result outlives an array of
  // literals made just for the call.
  return options[choices.pick(Count)];
}

constexpr std::array<std::string_view, 8> kPlainEntryNames = {"a", "b", "c", "d", "e", "f", "net", "pods"};
// Names that break naive scripts and listings: a line feed splits a name into pieces
// that may name other directories ("a\nb" beside "a"), which the run must not take.
constexpr std::array<std::string_view, 24> kOddEntryNames = {
    " lead",    "trail ",          "sp ace",      "tab\t",   "cr\r",
    "crlf\r\n", "two\nlines",      "\n",          "a\nb",    "b\n",
    "\na",      "\xff\xfe",        "caf\xc3\xa9", "*",       "$(touch pwned)",
    "'q'",      "\"dq\"",          "back\\slash", ".hidden", "-rf",
    "--help",   "experiment.yaml", ".git",        ".GIT"};

// A directory entry's name that none of `taken` has, which it joins.
std::string DrawName(Drawing& drawing, std::set<std::string>& taken) {
  std::string name;
  // Up to four draws for a name that is free. After that the loop gives up, and the underscores
  // below settle it, so that choices which keep repeating themselves can't hold the drawing up
  // forever.
  for (int attempt = 0; attempt < 4 && (name.empty() || taken.contains(name)); ++attempt) {
    switch (Weighted(drawing.choices, {4, drawing.With(kOddNames, 3), drawing.With(kOddNames, 1)})) {
      case 0: name = OneOf(drawing.choices, kPlainEntryNames); break;
      case 1: name = OneOf(drawing.choices, kOddEntryNames); break;
      default:
        name = drawing.choices.bytes(12);
        for (char& c : name) {
          // The two bytes that a name within a directory can't contain.
          if (c == '/' || c == '\0') c = '_';
        }
        // Both names already stand in every directory. Cleared, the name counts as not drawn, and
        // another attempt follows.
        if (name == "." || name == "..") name.clear();
    }
  }
  while (name.empty() || taken.contains(name)) name += "_";
  // A name still taken has grown by underscores until it is free: with "a" and "a_" taken, "a"
  // ends as "a__".
  taken.insert(name);
  return name;
}

// A manifest's bytes: good ones in several forms, and with kBadManifests those that
// stop the run. A name is new each time, unless kDuplicates draws one of a few.
std::string DrawManifest(Drawing& drawing) {
  // The choice is made only when the tree may hold duplicates, so without that feature nothing is
  // drawn here and the same seed goes on differently.
  const std::string name = drawing.Has(kDuplicates) && drawing.choices.pick(2) == 0
                               ? std::string(OneOf(drawing.choices, std::array<std::string_view, 2>{"alpha", "x y"}))
                               : "m" + std::to_string(++drawing.resources);
  // Each of the five bad forms gets this weight. The good ones add up to 28, so with a trouble of
  // 2 a manifest is bad in 10 of 38 draws, and with 0 in none.
  const std::size_t bad = drawing.Failing(kBadManifests, 1);
  switch (Weighted(drawing.choices, {16, 4, 2, 2, 2, 2, bad, bad, bad, bad, bad})) {
    case 0: return Manifest(name);
    case 1: return "{\"kind\": \"Pod\", \"metadata\": {\"name\": \"" + name + "\"}}";
    case 2: return "kind: Pod\nmetadata: {name: " + name + "}\n---\nkind: [\n";  // the first document counts
    case 3: return "kind: Pod\r\nmetadata:\r\n  name: " + name + "\r\n";
    case 4: return "kind: Pod\nmetadata:\n  name: " + name;  // no line feed at its end
    // Blank lines on both sides, the last of them holding a space.
    case 5: return "\n\n" + Manifest(name) + "\n \n";
    case 6: return "metadata:\n  name: " + name + "\n";  // no kind
    case 7: return "kind: Pod\nmetadata:\n  name: \"\"\n";
    case 8: return "kind: Pod\nmetadata: [\n";
    case 9: return "- kind\n- metadata\n";
    default: return drawing.choices.bytes(512);
  }
}

// What a combined file holds before the run: little, a manifest, or many lines that
// must not survive after the new ones.
std::string OldCombined(const Choices& choices) {
  const std::string separator(kSep);
  switch (choices.pick(5)) {
    case 0: return "stale\n";
    case 1: return "";
    case 2: return separator;
    case 3: return separator + Manifest("old") + separator;
    default: {
      std::string old = separator;
      // Laid out as CombinedFileOf does it, a separator first and one after each manifest, here
      // for old-0 to old-11.
      for (int i = 0; i < 12; ++i) old.append(Manifest("old-" + std::to_string(i))).append(separator);
      return old;
    }
  }
}

// A combined file's path, "charts/NAME/experiments.yaml", seen from a file of `depth`
// directories below ./charts.
std::string FromBelow(std::size_t depth, const std::string& path) {
  // From charts/x/experiments.yaml, at depth 1, "charts/net/experiments.yaml" becomes
  // "../net/experiments.yaml"; from a manifest, at depth 2, "../../net/experiments.yaml". The path
  // must begin with "charts/", whose length is cut off unchecked.
  std::string up;
  for (std::size_t i = 0; i < depth; ++i) up += "../";
  return up + path.substr(std::string_view("charts/").size());
}

// The category `path`'s combined file, and what stands beside it.
void DrawCombined(Drawing& drawing, const std::string& path) {
  const std::string file = path + "/experiments.yaml";
  // While no regular combined file exists the weight is 0, which keeps the link cases from picking
  // out of an empty list.
  const std::size_t earlier = drawing.regularCombined.empty() ? 0 : 2;
  const std::size_t broken = drawing.Failing(kBrokenFiles, 1);
  switch (Weighted(drawing.choices, {16, broken, broken, broken, broken, drawing.With(kSharedCombinedFiles, earlier),
                                     drawing.With(kSharedCombinedFiles, earlier)})) {
    case 0:
      drawing.nodes.push_back(File(file, OldCombined(drawing.choices)));
      drawing.regularCombined.push_back(file);
      break;
    case 1: break;  // missing
    case 2: drawing.nodes.push_back(Dir(file)); break;
    case 3: drawing.nodes.push_back(Link(file, "missing.yaml")); break;
    // The link names itself, so opening it fails with a loop instead of a missing file.
    case 4: drawing.nodes.push_back(Link(file, "experiments.yaml")); break;
    case 5:
      // A symbolic link is not added to regularCombined, while a hard link below is: it is a
      // regular file in its own right, and later links may share it as well.
      drawing.nodes.push_back(
          Link(file, FromBelow(1, drawing.regularCombined[drawing.choices.pick(drawing.regularCombined.size())])));
      break;
    default:
      drawing.nodes.push_back(
          HardLink(file, drawing.regularCombined[drawing.choices.pick(drawing.regularCombined.size())]));
      drawing.regularCombined.push_back(file);
  }
  // DrawTree keeps this name out of the experiments' names, so no directory is drawn in its place.
  if (drawing.choices.pick(3) == 0) drawing.nodes.push_back(File(path + "/README.md", "not a directory\n"));
}

// The manifest of the experiment `path`, of the category `category`.
void DrawExperimentManifest(Drawing& drawing, const std::string& category, const std::string& path) {
  const std::string file = path + "/experiment.yaml";
  // A missing manifest, a dangling link or a near miss is passed over; a directory or a
  // loop fails the run.
  const std::size_t skipped = drawing.With(kBrokenFiles, 1);
  const std::size_t broken = drawing.Failing(kBrokenFiles, 1);
  // This weight and the next two are 0 while their list is empty, since `any` would otherwise pick
  // among no paths.
  const std::size_t linked = drawing.manifests.empty() ? 0 : drawing.With(kManifestLinks, 2);
  const std::size_t hardLinked = drawing.regularManifests.empty() ? 0 : drawing.With(kManifestLinks, 1);
  const std::size_t toCombined = drawing.regularCombined.empty() ? 0 : drawing.With(kCombinedHardLinks, 3);
  const auto any = [&](const std::vector<std::string>& paths) { return paths[drawing.choices.pick(paths.size())]; };
  // Twelve weights for cases 0 to 10 and the default. Their order is the cases' order, so a weight
  // put in or taken out has to move the labels with it.
  switch (Weighted(drawing.choices, {24, skipped, broken, skipped, broken, skipped, linked, hardLinked,
                                     drawing.Failing(kManifestLinks, 1), drawing.With(kCombinedSymlinks, 2),
                                     drawing.With(kCombinedSymlinks, 2), toCombined})) {
    case 0: {
      drawing.nodes.push_back(File(file, DrawManifest(drawing)));
      drawing.regularManifests.push_back(file);
      break;
    }
    case 1: break;  // none: the experiment is passed over
    case 2: drawing.nodes.push_back(Dir(file)); break;
    case 3: drawing.nodes.push_back(Link(file, "nowhere.yaml")); break;
    case 4:
      // Two links that point at each other: experiment.yaml to loop, and loop back to
      // experiment.yaml.
      drawing.nodes.push_back(Link(file, "loop"));
      drawing.nodes.push_back(Link(path + "/loop", "experiment.yaml"));
      break;
    case 5: drawing.nodes.push_back(File(path + "/experiment.yml", DrawManifest(drawing))); break;  // a near miss
    // The earlier path may hold a file, a directory, another link or nothing, so chains and
    // dangling links come up here too.
    case 6: drawing.nodes.push_back(Link(file, FromBelow(2, any(drawing.manifests)))); break;
    case 7: drawing.nodes.push_back(HardLink(file, any(drawing.regularManifests))); break;
    case 8: {
      // Refused: out of ./charts, absolute, or through a ".git" component.
      const std::string through = "../.git/../" + path.substr(category.size() + 1) + "/experiment.yaml";
      // Seen from charts/net/a, three steps up is the repository's root, where DrawTree puts
      // "keep" and ".git/config". For that experiment `through` is "../.git/../a/experiment.yaml",
      // which on paper leads back to the link itself but passes ".git" on the way.
      const std::array<std::string_view, 4> targets = {"../../../keep", "/etc/hostname", "../../../.git/config",
                                                       through};
      drawing.nodes.push_back(Link(file, std::string(OneOf(drawing.choices, targets))));
      break;
    }
    case 9: drawing.nodes.push_back(Link(file, "../experiments.yaml")); break;  // its own combined file
    // Any category may come up, this one included, and its combined file may itself be missing, a
    // directory or a link.
    case 10: drawing.nodes.push_back(Link(file, FromBelow(2, any(drawing.categories) + "/experiments.yaml"))); break;
    default: drawing.nodes.push_back(HardLink(file, any(drawing.regularCombined))); break;
  }
  // Added after the switch, so that case 6 can't draw the path it is just making.
  drawing.manifests.push_back(file);
  if (drawing.choices.pick(8) == 0) drawing.nodes.push_back(Dir(path + "/deeper"));
}

}  // namespace

// Draws in the order Build needs: the files around ./charts, the categories with their combined
// files, then the experiments. The result depends on the choices and features alone, so the same
// seed and features give the same tree.
std::vector<Node> DrawTree(const Choices& choices, std::uint32_t features) {
  Drawing drawing{.choices = choices,
                  .features = features,
                  .nodes = {},
                  .trouble = choices.pick(3),
                  .resources = 0,
                  .categories = {},
                  .regularCombined = {},
                  .manifests = {},
                  .regularManifests = {}};
  // What a run that leaves ./charts might write or read: the same bytes must stay.
  for (const char* name : {"experiments.yaml", "experiment.yaml", "keep", ".git/config"}) {
    drawing.nodes.push_back(File(name, "keep\n"));
  }
  // One tree in twenty, and only where failing runs are wanted, has no proper ./charts: none at
  // all, a file, or a link to a directory.
  if (drawing.Failing(kBrokenFiles, 1) != 0 && choices.pick(20) == 0) {
    switch (choices.pick(3)) {
      case 0: break;  // no ./charts
      case 1: drawing.nodes.push_back(File("charts", "not a directory\n")); break;
      default: drawing.nodes.push_back(Dir("elsewhere/a")); drawing.nodes.push_back(Link("charts", "elsewhere"));
    }
    // The nodes are a member of a local object, which a plain return would copy.
    return std::move(drawing.nodes);
  }
  drawing.nodes.push_back(Dir("charts"));
  std::set<std::string> categoryNames;
  // One tree in ten has no category, and the others have one to four.
  const std::size_t categories = choices.pick(10) == 0 ? 0 : 1 + choices.pick(4);
  for (std::size_t i = 0; i < categories; ++i) {
    drawing.categories.push_back("charts/" + DrawName(drawing, categoryNames));
    drawing.nodes.push_back(Dir(drawing.categories.back()));
    DrawCombined(drawing, drawing.categories.back());
  }
  // The experiments once every combined file is there, so that a manifest may be a hard
  // link to any of them.
  for (const std::string& category : std::vector<std::string>(drawing.categories)) {
    // The combined file and the README may stand in the category already, and an experiment's
    // directory can't share their names.
    std::set<std::string> names = {"experiments.yaml", "README.md"};
    const std::size_t experiments = choices.pick(6);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < experiments; ++i) {
      made.push_back(category + "/" + DrawName(drawing, names));
      drawing.nodes.push_back(Dir(made.back()));
      DrawExperimentManifest(drawing, category, made.back());
    }
    // A link where an experiment's directory belongs, which "find" does not list.
    if (!made.empty() && drawing.Has(kBrokenFiles) && choices.pick(6) == 0) {
      // The target is the first experiment's bare name: for "charts/net/a" it is "a", which
      // resolves beside the link.
      drawing.nodes.push_back(
          Link(category + "/" + DrawName(drawing, names), made.front().substr(category.size() + 1)));
    }
  }
  // Likewise a link in place of a category, leading to the first one. Its target is again a bare
  // name, since the link stands directly in ./charts.
  if (!drawing.categories.empty() && drawing.Has(kBrokenFiles) && choices.pick(6) == 0) {
    drawing.nodes.push_back(Link("charts/" + DrawName(drawing, categoryNames),
                                 drawing.categories.front().substr(std::string_view("charts/").size())));
  }
  return std::move(drawing.nodes);
}

namespace {

// `bytes` with every byte outside printable ASCII, a backslash and a quote escaped.
std::string Escaped(std::string_view bytes) {
  std::string escaped;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xff would be negative and count as a control character
    // by accident; unsigned, it compares as 255.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      escaped.append("\\").push_back(c);
    } else if (c == '\n') {
      escaped.append("\\n");
    } else if (byte < 0x20 || byte >= 0x7f) {
      // A backslash, three digits and the closing zero take five of the eight bytes. The digits
      // are always three, so a digit that follows in the text can't be read as part of the escape.
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      escaped.append(octal);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// `bytes` escaped and quoted, cut short: enough to tell them apart, as a seed draws the
// tree again for the rest.
std::string Excerpt(std::string_view bytes) {
  // Counted before escaping, so the cut never splits an escape, though the text shown may be
  // longer than this.
  constexpr std::size_t kShown = 400;
  std::string excerpt = "\"" + Escaped(bytes.substr(0, kShown)) + "\"";
  if (bytes.size() > kShown) excerpt.append("... (").append(std::to_string(bytes.size())).append(" bytes)");
  return excerpt;
}

// How a tree's state is taken: whether the times of last change count.
enum class Times : std::uint8_t { kLeftOut, kKept };

// Adds `relative` and everything below it to `state`. The root itself gets no entry, and the paths
// are relative to it, so that trees in different directories can be compared.
void AddStates(const fs::path& root, const std::string& relative, Times times, TreeState& state,
               std::map<std::pair<dev_t, ino_t>, std::string>& names) {
  const std::string path = relative.empty() ? root.string() : (root / relative).string();
  struct stat status{};
  // lstat looks at a link itself, so links are recorded and not followed, and a loop of links
  // can't trap the recursion. A path that can't be looked at leaves no entry.
  if (::lstat(path.c_str(), &status) != 0) return;
  if (!relative.empty()) {
    Entry& entry = state[relative];
    entry.mode = status.st_mode;
    if (S_ISLNK(status.st_mode)) {
      entry.content = fs::read_symlink(path).string();
    } else if (S_ISREG(status.st_mode)) {
      entry.content = ReadFile(path);
      // `names` remembers the first path seen for each device and inode. Files that share one all
      // get that first path, the first file included, so that a link broken into a copy shows up
      // as a difference.
      if (status.st_nlink > 1)
        entry.sameFileAs = names.try_emplace({status.st_dev, status.st_ino}, relative).first->second;
      // In nanoseconds since the epoch. When times are left out the field stays as it was made,
      // and Shown takes 0 to mean no time.
      if (times == Times::kKept) entry.changed = status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec;
    }
  }
  if (!S_ISDIR(status.st_mode)) return;
  // Collected and sorted before going down. The fixed order makes the first path in `names` the
  // same for equal trees, and the directory is closed before the next one is opened.
  std::set<std::string> children;
  // A directory that can't be opened keeps its own entry and adds no children.
  if (DIR* const directory = ::opendir(path.c_str())) {
    while (const dirent* const child = ::readdir(directory)) {
      const std::string_view name = child->d_name;
      if (name != "." && name != "..") children.emplace(name);
    }
    ::closedir(directory);
  }
  for (const std::string& child : children)
    AddStates(root, relative.empty() ? child : relative + "/" + child, times, state, names);
}

std::string Shown(const Entry& entry) {
  // The mode is printed in decimal with the type bits in it: a regular file with rights 0644 shows
  // as 33188.
  std::string shown = std::to_string(entry.mode) + " " + Excerpt(entry.content);
  if (!entry.sameFileAs.empty()) shown.append(" = \"").append(Escaped(entry.sameFileAs)).append("\"");
  if (entry.changed != 0) shown.append(" changed at ").append(std::to_string(entry.changed));
  return shown;
}

std::string Shown(const TreeState& state, const std::string& path) {
  const auto found = state.find(path);
  return found == state.end() ? "(none)" : Shown(found->second);
}

TreeState TakeState(const fs::path& root, Times times) {
  TreeState state;
  // Shared by the whole walk, because hard links may stand in different directories.
  std::map<std::pair<dev_t, ino_t>, std::string> names;
  AddStates(root, "", times, state, names);
  return state;
}

}  // namespace

std::string Described(const std::vector<Node>& nodes) {
  std::string described;
  for (const Node& node : nodes) {
    // Indexed by the node's kind, so the words must follow the order of that enumeration's values.
    constexpr std::array<std::string_view, 4> kKinds = {"file", "dir ", "link", "hard"};
    described.append(kKinds[node.kind]).append(" \"").append(Escaped(node.path)).append("\"");
    if (node.kind != Node::kDirectory) described.append(" ").append(Excerpt(node.content));
    described.append("\n");
  }
  return described;
}

TreeState StateOf(const fs::path& root) { return TakeState(root, Times::kLeftOut); }

TreeState StateWithTimesOf(const fs::path& root) { return TakeState(root, Times::kKept); }

// For trees that should hold the same things but may differ in rights or in how files are shared.
// Just the type bits of the mode stay, so files with 0600 and 0644 compare equal, while a file and
// a link still differ.
TreeState ContentsOf(const fs::path& root) {
  TreeState contents = StateOf(root);
  for (auto& [path, entry] : contents) {
    entry.mode &= S_IFMT;
    entry.sameFileAs.clear();
  }
  return contents;
}

// GoogleTest finds this by its name and the namespace of Entry, and uses it to print the values of
// a failed comparison.
void PrintTo(const Entry& entry, std::ostream* out) { *out << Shown(entry); }

// Goes through the paths of both states together, so that a path found on one side alone is
// reported with "(none)" for the other. Equal states give an empty string.
std::string Differences(const TreeState& expected, const TreeState& actual) {
  std::set<std::string> paths;
  for (const auto& [path, entry] : expected) paths.insert(path);
  for (const auto& [path, entry] : actual) paths.insert(path);
  std::string differences;
  for (const std::string& path : paths) {
    const auto was = expected.find(path);
    const auto is = actual.find(path);
    if (was != expected.end() && is != actual.end() && was->second == is->second) continue;
    differences.append("\"").append(Escaped(path)).append("\": expected ").append(Shown(expected, path));
    differences.append(", got ").append(Shown(actual, path)).append("\n");
  }
  return differences;
}

FileDescriptor OpenRoot(const fs::path& path) {
  // O_PATH needs no right to read the directory. The descriptor marks a place from which other
  // paths are resolved, and O_DIRECTORY makes the open fail on anything else than a directory.
  FileDescriptor root(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.IsOpen()) throw std::runtime_error("cannot open " + path.string());
  return root;
}

// Runs the program to its end and then reads what it wrote. The output goes to files, since a pipe
// that nobody empties during the wait would block a program that writes a lot. `environment` adds
// to this process's variables or replaces them.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments, const fs::path& directory,
                     const std::vector<std::string>& environment) {
  TempDir capture;
  const fs::path outPath = capture.path / "out";
  const fs::path errPath = capture.path / "err";

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    // The equals sign is part of the name compared, so a setting "PATH=/x" replaces PATH but
    // leaves a variable such as PATHS alone.
    const auto name = current.substr(0, current.find('=') + 1);
    bool replaced = false;
    for (const auto& setting : environment) replaced = replaced || setting.starts_with(name);
    if (!replaced) env.emplace_back(current);
  }
  env.insert(env.end(), environment.begin(), environment.end());

  // posix_spawnp asks for pointers to writable characters but does not change them, which is what
  // makes the casts permissible.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, which must not grow or change from here until the
  // program has started.
  for (auto& setting : env) envp.push_back(setting.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input meets the end at once and can't hang on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the child in this order, so the directory changes there after the files are
  // open, and the tests' own working directory stays as it is.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The call returns the error number itself. The actions are released before the check, so the
  // throw leaks nothing.
  if (spawned != 0) throw std::runtime_error("cannot start " + program);

  // Only an interruption is worth waiting again for; any other failure would repeat.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + program + ": " + std::strerror(errno));
  }
  RunResult result;
  // A program ended by a signal is reported as a shell does it: signal 9 gives 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// Root passes over the permission bits that tests rely on, so as root the tree and the program go
// to nobody. Any other user runs the program directly, with an empty wrapper.
bool AsNobody() { return ::geteuid() == 0; }

Wrapper Unprivileged() {
  if (!AsNobody()) return {};
  // The extra groups are dropped as well, or a right that root's groups give would still reach the
  // program.
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

Wrapper OneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t first = 0;
  // The first CPU this process may use, which need not be 0: where 4 and 5 are allowed, the result
  // is "4". If the call fails, 0 is tried.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  }
  return {Which("taskset"), "-c", std::to_string(first)};
}

RunResult RunWrapped(const Wrapper& wrapper, const std::string& program, std::vector<std::string> arguments,
                     const fs::path& directory, std::vector<std::string> environment) {
  // Keeps the messages of programs that translate theirs in one language, so that tests can
  // compare them.
  environment.emplace_back("LC_ALL=C");
  if (wrapper.empty()) return RunProgram(program, arguments, directory, environment);
  // The wrapper's first word becomes the program to start, and its other words go before the
  // wrapped one: {"taskset", "-c", "0"} around a tool gives "taskset -c 0 tool ...".
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  all.push_back(program);
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(wrapper.front(), all, directory, environment);
}

RunResult RunToolWith(const fs::path& directory, std::vector<std::string> arguments, const Wrapper& wrapper,
                      std::vector<std::string> environment) {
  return RunWrapped(wrapper, CRS_BINARY, std::move(arguments), directory, std::move(environment));
}

RunResult RunTool(const fs::path& root, const std::vector<std::string>& environment, const Wrapper& wrapper) {
  return RunToolWith(root, {}, wrapper, environment);
}

// Works out by its own calls to git what the tool should print. In a checkout that is the version,
// "+g" with twelve digits of the commit, and "+dirty" when tracked files are changed; elsewhere it
// is the version with the configured suffix, if there is one.
std::string ExpectedVersion() {
  const std::string version = CRS_PROJECT_VERSION;
  const std::string suffix = CRS_VERSION_SUFFIX;
  const auto git = [](std::vector<std::string> arguments) {
    // Without optional locks, "git status" does not write the index, so tests that run side by
    // side don't get in each other's way.
    arguments.insert(arguments.begin(), {"--no-optional-locks", "-C", CRS_SOURCE_DIR});
    RunResult run = RunProgram("git", arguments, CRS_SOURCE_DIR);
    while (run.out.ends_with('\n')) run.out.pop_back();
    return run;
  };
  const RunResult top = git({"rev-parse", "--show-toplevel"});
  std::error_code ignored;
  // Sources unpacked inside some other repository would get that one's commit from git. They count
  // as a checkout only when the top directory is their own.
  if (top.exitStatus != 0 || fs::canonical(top.out, ignored) != fs::canonical(CRS_SOURCE_DIR, ignored)) {
    return suffix.empty() ? version : version + "+" + suffix;
  }
  const RunResult head = git({"rev-parse", "HEAD"});
  const RunResult changes = git({"status", "--porcelain", "--untracked-files=no"});
  EXPECT_EQ(head.exitStatus, 0) << head.err;
  return version + "+g" + head.out.substr(0, 12) + (changes.out.empty() ? "" : "+dirty");
}

std::string CaptureStandardError(const std::function<void()>& action) {
  TempDir directory;
  const fs::path file = directory.path / "stderr";
  // A number of 3 or more keeps the copy off the standard descriptors, and closing on exec keeps
  // it out of programs that `action` starts.
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(saved, 0);
  EXPECT_GE(target, 0);
  // Swapping the descriptor itself also catches what is written past std::cerr. dup2 does not
  // carry the close-on-exec flag over, so programs started by `action` write to the file too.
  dup2(target, STDERR_FILENO);
  close(target);
  action();
  dup2(saved, STDERR_FILENO);
  close(saved);
  return ReadFile(file);
}

std::string Which(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/bin:/bin";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const fs::path candidate = fs::path(entries.substr(0, colon)) / program;
    // An empty or relative entry of PATH is passed over, because its result would mean another
    // file once a program runs in a different directory.
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    entries = colon == std::string_view::npos ? "" : entries.substr(colon + 1);
  }
  // Marks the test as failed without stopping it, and the caller gets the bare name to go on with.
  ADD_FAILURE() << program << " is not on PATH";
  return std::string(program);
}

void WriteProgramAhead(const fs::path& directory, std::string_view program, std::string_view before) {
  const fs::path ahead = directory / program;
  // The real program is written with the full path found now, so the script does not call itself
  // when its directory comes first on PATH. `before` is shell text and needs its own line end, as
  // "exec" follows directly.
  WriteFile(ahead, "#!/bin/sh\n" + std::string(before) + "exec " + Which(program) + " \"$@\"\n");
  fs::permissions(ahead, kExecutable);
}

// Started through env, which looks for "find" on the PATH given to the child, so a script from
// WriteProgramAhead can take its place. Links to directories are not listed, as -type d looks at
// the link itself.
RunResult Find(const fs::path& root, const std::string& directory, const Wrapper& wrapper) {
  return RunWrapped(wrapper, "/usr/bin/env", {"find", directory, "-maxdepth", "1", "-mindepth", "1", "-type", "d"},
                    root);
}

// Splits at each line feed as a simple script would, so a directory named "two\nlines" comes back
// as two entries. The order is the one find printed.
std::vector<std::string> Listed(const fs::path& root, const std::string& directory) {
  const RunResult found = Find(root, directory);
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  std::vector<std::string> entries;
  std::string_view rest = found.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    entries.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return entries;
}

// `fields` goes below "fault:" unchanged, so its lines must bring their own indentation and line
// feeds. The name is not quoted either, and a caller that needs quotes has to pass them.
std::string Manifest(std::string_view name, std::string_view fields) {
  std::string manifest = "apiVersion: faults.example.org/v1alpha1\nkind: PodFault\nmetadata:\n  name: ";
  manifest.append(name).append("\n");
  if (!fields.empty()) manifest.append("fault:\n").append(fields);
  return manifest;
}

std::string CombinedFileOf(const std::vector<std::string>& manifests) {
  // The separator comes first and again after each manifest, so an empty list gives a single
  // separator and two manifests give three.
  std::string combined(kSep);
  for (const std::string& manifest : manifests) combined.append(manifest).append(kSep);
  return combined;
}

std::string Printed(std::string_view directory, std::string_view combined) {
  const std::size_t first = combined.find_first_not_of(" \t\n");
  const std::size_t last = combined.find_last_not_of(" \t\n");
  // Text of blanks alone has no first character, and the test keeps that case away from the
  // subtraction. Blanks inside the text stay.
  const std::string_view trimmed = first == std::string_view::npos ? "" : combined.substr(first, last - first + 1);
  // Starts its records with "@ ", which is what MaskStamps leaves in place of a time stamp, so the
  // result can be compared with a masked log.
  std::string records = "@ validating combined charts for: ";
  records.append(directory).append("\n@ data: ").append(trimmed).append("\n");
  return records;
}

// Replaces a stamp at the start of a line with "@ " and copies everything else, so "1234/56/78
// 90:12:34 ready" becomes "@ ready". The shape alone counts, not whether the digits make a real
// time, and a stamp further along a line stays.
std::string MaskStamps(std::string_view log) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  const auto stamped = [&](std::size_t at) {
    // A rest shorter than a stamp can't be one, and the check keeps the loop from reading past the
    // end of the log.
    if (log.size() - at < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const char c = log[at + i];
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  };
  std::string masked;
  masked.reserve(log.size());
  for (std::size_t at = 0; at < log.size();) {
    if (stamped(at)) {
      masked += "@ ";
      at += kShape.size();
    }
    const std::size_t end = log.find('\n', at);
    // The line feed is copied along with its line, and a last line without one ends the loop.
    const std::size_t next = end == std::string_view::npos ? log.size() : end + 1;
    masked.append(log.substr(at, next - at));
    at = next;
  }
  return masked;
}

void ReplaceAll(std::string& text, std::string_view token, std::string_view value) {
  // The search goes on behind the value just put in, so a value that contains the token is not
  // replaced again. The token must not be empty, as an empty one is found at every position.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

std::string LongJsonWithoutKind() {
  std::string json = "{\"metadata\": {\"name\": \"j\"},\n \"note\": \"100% ";
  // Pads the text to 199 bytes, so the two bytes of the next character are the 200th and the
  // 201st, and a cut after 200 bytes would fall between them.
  json += std::string(199 - json.size(), 'x');
  json += "\xC3\xA9 and more\"}\n";
  return json;
}

// Only "pods" has a combined file that already matches its manifest. The two manifests of "net"
// share the name pod-kill, and "locked" loses its rights after its files are made, since Build
// sets modes last.
std::vector<Node> RepositoryOfBrokenCategories() {
  const std::string podKill = Manifest("pod-kill");
  return {
      File("charts/bad/experiments.yaml", "stale\n"),
      File("charts/bad/broken/experiment.yaml", "kind: PodFault\nmetadata:\n  name: x\n bad: [\n"),
      File("charts/bad/empty/experiment.yaml", "kind: PodFault\nmetadata:\n  name: \"\"\n"),
      File("charts/bad/json/experiment.yaml", LongJsonWithoutKind()),
      File("charts/locked/experiments.yaml", CombinedFileOf({})),
      File("charts/locked/e/experiment.yaml", Manifest("locked")),
      Dir("charts/locked", fs::perms::none),
      File("charts/net/experiments.yaml", "stale\n"),
      File("charts/net/a/experiment.yaml", podKill),
      File("charts/net/b/experiment.yaml", Manifest("pod-kill", "  note: again\n")),
      File("charts/pods/experiments.yaml", CombinedFileOf({Manifest("kill")})),
      File("charts/pods/kill/experiment.yaml", Manifest("kill")),
  };
}

std::vector<Node> RepositoryOfEveryKind() {
  const std::string podKill = Manifest("pod-kill");
  std::string netCombined = CombinedFileOf({podKill});
  // Drops one letter, so the old file differs from the first manifest's text in the name alone:
  // "pod-kil" for "pod-kill".
  ReplaceAll(netCombined, "name: pod-kill", "name: pod-kil");
  // Adds to the broken categories a manifest with a wrong file extension in "net", and "tail",
  // whose combined file lacks the closing separator that CombinedFileOf would write.
  return {
      File("charts/bad/experiments.yaml", "stale\n"),
      File("charts/bad/broken/experiment.yaml", "kind: PodFault\nmetadata:\n  name: x\n bad: [\n"),
      File("charts/bad/empty/experiment.yaml", "kind: PodFault\nmetadata:\n  name: \"\"\n"),
      // Its empty name's column counts the characters before it, not their bytes.
      File("charts/bad/jname/experiment.yaml", "{\"kind\": \"Pod\xc3\xa9\xc3\xa9\", \"metadata\": {\"name\": \"\"}}\n"),
      File("charts/bad/json/experiment.yaml", "{\"metadata\": {\"name\": \"j\"}}\n"),
      File("charts/bad/list/experiment.yaml", "- a\n- b\n"),
      File("charts/locked/experiments.yaml", CombinedFileOf({})),
      File("charts/locked/e/experiment.yaml", Manifest("locked")),
      Dir("charts/locked", fs::perms::none),
      File("charts/net/experiments.yaml", netCombined),
      File("charts/net/a/experiment.yaml", podKill),
      File("charts/net/b/experiment.yaml", Manifest("pod-kill", "  note: again\n")),
      File("charts/net/c/experiment.yml", Manifest("misnamed")),
      File("charts/pods/experiments.yaml", CombinedFileOf({Manifest("kill")})),
      File("charts/pods/kill/experiment.yaml", Manifest("kill")),
      File("charts/tail/experiments.yaml", std::string(kSep) + Manifest("tail")),
      File("charts/tail/t/experiment.yaml", Manifest("tail")),
  };
}

}  // namespace crs::test
