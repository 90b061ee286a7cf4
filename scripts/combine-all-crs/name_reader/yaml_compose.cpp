// SPDX-License-Identifier: Apache-2.0
// Composes the first YAML document from libyaml's events, without recursion: open
// collections live on an explicit stack, and each mapping is finished when it closes.

#include "name_reader/yaml_compose.hpp"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "name_reader/yaml_position.hpp"
#include "name_reader/yaml_scalar.hpp"

namespace crs {
namespace {

constexpr std::size_t kLargeText = 4096;   // longer scalars stay out of the arena
constexpr std::size_t kSmallMapping = 16;  // sorted by insertion
constexpr std::uint64_t kAliasAllowance = std::uint64_t{8} << 20;
constexpr std::string_view kTooLarge = "document too large";  // past what the tree's 32-bit indexes reach
constexpr std::string_view kExcessiveAliasing = "document contains excessive aliasing";
constexpr std::string_view kBadMergeValue = "map merge requires a mapping or a sequence of mappings as the value";

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

std::uint32_t SaturatedUint32(std::size_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using AnchorMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

struct Frame {
  std::uint32_t node;
  std::size_t firstChild;  // where its children start in Composer::open
};

// A key of the mapping being finished. `order` ranks repeats: the mapping's own
// entries in document order first, then each merged mapping's in merge order.
struct Candidate {
  const char* text;
  std::uint32_t size;
  std::uint32_t order;
  std::uint32_t key;
  std::uint32_t value;
};

struct Composer {
  std::string_view data;
  std::string_view path;
  YamlTree tree;
  std::vector<Frame> frames;
  std::vector<std::uint32_t> open;  // the children of all open collections, in order
  AnchorMap anchors;
  std::uint64_t aliasWeight = 0;
  std::uint64_t aliasBudget = 0;
  std::vector<Candidate> candidates;     // scratch of the mapping being finished
  std::vector<std::uint32_t> errorKeys;  // its key, value pairs that take no part in repeats
  std::vector<std::uint32_t> merges;     // the values of its "<<" entries, in document order
  std::string decoded;                   // the bytes of the !!binary scalar at hand
  std::size_t line = 0;                  // of the event at hand, 1-based
  std::size_t column = 0;
  std::uint32_t at = 0;  // its character index
};

std::unexpected<Error> FailHere(const Composer& c, std::string_view message, ErrorKind kind) {
  return std::unexpected(PositionedError(c.path, c.line, c.column, message, kind));
}

// Puts `text` into the arena, or for a large one keeps what `keep` gives (the same
// bytes, held elsewhere) as one of the large texts, and points `node` at it.
template <class Keep>
Status StoreText(Composer& c, Node& node, std::string_view text, Keep&& keep) {
  YamlTree& tree = c.tree;
  if (text.size() >= kNoIndex) return FailHere(c, kTooLarge, ErrorKind::kTooLarge);
  node.size = static_cast<std::uint32_t>(text.size());
  if (text.size() > kLargeText) {
    node.flags |= kLargeTextFlag;
    node.text = static_cast<std::uint32_t>(tree.largeTexts.size());
    tree.largeTexts.push_back(keep());
    return {};
  }
  if (tree.arena.size() + text.size() >= kNoIndex) return FailHere(c, kTooLarge, ErrorKind::kTooLarge);
  node.text = static_cast<std::uint32_t>(tree.arena.size());
  tree.arena.insert(tree.arena.end(), text.begin(), text.end());
  return {};
}

Status StoreText(Composer& c, Node& node, std::string_view text) {
  return StoreText(c, node, text, [&] {
    auto& copy = c.tree.largeCopies.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
    return std::string_view(static_cast<const char*>(std::memcpy(copy.get(), text.data(), text.size())), text.size());
  });
}

std::unexpected<Error> FailDepth(const Composer& c) { return std::unexpected(DepthExceeded(c.path, c.line, c.column)); }

// Appends `node` and gives its index; kNoIndex once the indices are used up.
std::uint32_t AddNode(YamlTree& tree, const Node& node) {
  if (tree.nodes.size() >= kNoIndex) return kNoIndex;
  tree.nodes.push_back(node);
  return static_cast<std::uint32_t>(tree.nodes.size() - 1);
}

std::uint64_t Weight(const Node& node) { return IsCollection(node) ? node.weight : std::uint64_t{1} + node.size; }

void Attach(Composer& c, std::uint32_t index) {
  if (c.frames.empty()) {
    c.tree.root = index;
  } else {
    c.open.push_back(index);
  }
}

bool AtKey(const Composer& c) {
  if (c.frames.empty()) return false;
  const Frame& frame = c.frames.back();
  return c.tree.nodes[frame.node].kind == NodeKind::kMapping && (c.open.size() - frame.firstChild) % 2 == 0;
}

std::string CollectionKeyProblem(NodeKind kind) {
  return std::string(TypeNoun(ValueTypeOf(kind))) + " cannot be a mapping key";
}

void SetAnchor(Composer& c, const yaml_char_t* anchor, std::uint32_t index) {
  if (anchor == nullptr) return;
  const std::string_view name(reinterpret_cast<const char*>(anchor));
  if (auto found = c.anchors.find(name); found != c.anchors.end()) {
    found->second = index;  // a later anchor of the same name hides the earlier one
  } else {
    c.anchors.emplace(name, index);
  }
}

void AddFailure(Composer& c, std::uint32_t at, std::string message, ErrorKind kind) {
  std::optional<Failure>& first = c.tree.firstFailure;
  if (!first || at < first->at) first = Failure{.at = at, .message = std::move(message), .kind = kind};
}

// Of two key failures (kNoIndex for none) the one that stands first in the document; on
// a tie the one found first.
std::uint32_t EarlierKeyFailure(const YamlTree& tree, std::uint32_t a, std::uint32_t b) {
  if (a == kNoIndex || b == kNoIndex) return a == kNoIndex ? b : a;
  const std::uint32_t x = tree.nodes[tree.keyFailures[a].key].at;
  const std::uint32_t y = tree.nodes[tree.keyFailures[b].key].at;
  return x != y ? (x < y ? a : b) : std::min(a, b);
}

// Weight, height, flags and the earliest surviving key failure, from the collection's
// final children and the key failure of its own entries (`keyFailure`).
void Summarize(Composer& c, std::uint32_t index, std::uint32_t keyFailure) {
  YamlTree& tree = c.tree;
  Node& node = tree.nodes[index];
  const std::size_t count = node.kind == NodeKind::kMapping ? std::size_t{2} * node.size : node.size;
  const std::uint32_t* child = tree.children.data() + node.first;
  std::uint64_t weight = 1;
  std::uint16_t height = 0;
  std::uint8_t flags = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Node& item = tree.nodes[child[i]];
    weight = SaturatingAdd(weight, Weight(item));
    height = std::max(height, item.height);
    flags |= item.flags;
  }
  flags &= kKeyFailureFlag | kNonFiniteFlag;
  if ((flags & kKeyFailureFlag) != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if ((tree.nodes[child[i]].flags & kKeyFailureFlag) != 0) {
        keyFailure = EarlierKeyFailure(tree, keyFailure, tree.keyFailureIn[child[i]]);
      }
    }
  }
  if (keyFailure != kNoIndex) {
    flags |= kKeyFailureFlag;
    tree.keyFailureIn[index] = keyFailure;
  }
  node.weight = weight;
  node.height = static_cast<std::uint16_t>(height + 1);
  node.flags = static_cast<std::uint8_t>((node.flags & ~kOpenFlag) | flags);
}

// Keys that are kept out of the repeated-key rule: their document fails anyway.
bool IsErrorKey(const Node& key) {
  return (key.flags & kUnresolvedFlag) != 0 || key.kind == NodeKind::kNull || key.kind == NodeKind::kUint;
}

// A text node for a number or truth value used as a key.
Result<std::uint32_t> ConvertKey(Composer& c, std::uint32_t key) {
  Node node = c.tree.nodes[key];
  char digits[24];
  std::string converted;
  std::string_view text;
  switch (node.kind) {
    case NodeKind::kInt: {
      const auto written = std::to_chars(digits, digits + sizeof digits, node.integer);
      text = {digits, static_cast<std::size_t>(written.ptr - digits)};
      break;
    }
    case NodeKind::kBool: text = node.boolean ? "true" : "false"; break;
    default:
      converted = FloatKeyText(node.number);
      text = converted;
      break;
  }
  node.kind = NodeKind::kText;
  node.flags = 0;
  if (Status stored = StoreText(c, node, text); !stored) return std::unexpected(stored.error());
  const std::uint32_t index = AddNode(c.tree, node);
  if (index == kNoIndex) return FailHere(c, kTooLarge, ErrorKind::kTooLarge);
  return index;
}

void AddCandidate(Composer& c, std::uint32_t key, std::uint32_t value) {
  c.candidates.push_back({nullptr, 0, static_cast<std::uint32_t>(c.candidates.size()), key, value});
}

// Once the mapping at hand adds no more text to the arena, which adding may move.
void FillCandidateTexts(Composer& c) {
  for (Candidate& candidate : c.candidates) {
    const std::string_view text = TextOf(c.tree, c.tree.nodes[candidate.key]);
    candidate.text = text.data();
    candidate.size = static_cast<std::uint32_t>(text.size());
  }
}

bool SameText(const Candidate& a, const Candidate& b) {
  return a.size == b.size && (a.size == 0 || (a.text[0] == b.text[0] && std::memcmp(a.text, b.text, a.size) == 0));
}

bool CandidateLess(const Candidate& a, const Candidate& b) {
  const std::size_t common = std::min(a.size, b.size);
  if (common != 0) {
    const auto first = static_cast<unsigned char>(a.text[0]);
    const auto other = static_cast<unsigned char>(b.text[0]);
    if (first != other) return first < other;
    if (const int order = std::memcmp(a.text, b.text, common); order != 0) return order < 0;
  }
  if (a.size != b.size) return a.size < b.size;
  return a.order < b.order;
}

void SortCandidates(std::vector<Candidate>& candidates) {
  if (candidates.size() > kSmallMapping) {
    std::ranges::sort(candidates, CandidateLess);
    return;
  }
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Candidate moving = candidates[i];
    std::size_t j = i;
    for (; j > 0 && CandidateLess(moving, candidates[j - 1]); --j) candidates[j] = candidates[j - 1];
    candidates[j] = moving;
  }
}

// A "<<" value must be a mapping or a sequence of mappings, else it fails on its own.
bool IsMergeable(const YamlTree& tree, std::uint32_t value) {
  const Node& source = tree.nodes[value];
  if (source.kind == NodeKind::kMapping) return true;
  if (source.kind != NodeKind::kSequence) return false;
  const std::uint32_t* items = tree.children.data() + source.first;
  return std::all_of(items, items + source.size,
                     [&](std::uint32_t item) { return tree.nodes[item].kind == NodeKind::kMapping; });
}

// Takes the final entries of the mapping or mappings that `value`, a mergeable "<<"
// value, names as candidates, the earlier mapping of a sequence first.
Status AddMerged(Composer& c, std::uint32_t value) {
  const YamlTree& tree = c.tree;
  const Node& source = tree.nodes[value];
  const bool sequence = source.kind == NodeKind::kSequence;
  const std::uint32_t* items = sequence ? tree.children.data() + source.first : &value;
  const std::size_t count = sequence ? source.size : 1;
  // Merged values land one level above where they stand in their own mapping, so they
  // never nest deeper than the source already did. Each copied entry adds a key and a
  // value to the expansion: merges nested inline would otherwise grow quadratically.
  for (std::size_t i = 0; i < count; ++i) {
    const Node& from = tree.nodes[items[i]];
    c.aliasWeight = SaturatingAdd(c.aliasWeight, std::uint64_t{2} * from.size);
    if (c.aliasWeight > c.aliasBudget) return FailHere(c, kExcessiveAliasing, ErrorKind::kSyntax);
    const std::uint32_t* entry = tree.children.data() + from.first;
    for (std::size_t j = 0; j < std::size_t{2} * from.size; j += 2) {
      if (IsErrorKey(tree.nodes[entry[j]])) {
        c.errorKeys.insert(c.errorKeys.end(), {entry[j], entry[j + 1]});
      } else {
        AddCandidate(c, entry[j], entry[j + 1]);
      }
    }
  }
  return {};
}

// Finishes the mapping that closes: converts its keys, lets the last of repeated keys
// win, applies every merge key, and stores the surviving entries sorted by key.
Status FinishMapping(Composer& c, const Frame& frame) {
  c.candidates.clear();
  c.errorKeys.clear();
  c.merges.clear();
  c.candidates.reserve((c.open.size() - frame.firstChild) / 2);
  for (std::size_t i = frame.firstChild; i < c.open.size(); i += 2) {
    std::uint32_t key = c.open[i];
    const std::uint32_t value = c.open[i + 1];
    const Node& node = c.tree.nodes[key];
    if (node.kind == NodeKind::kMerge) {
      c.merges.push_back(value);
      continue;
    }
    if (IsErrorKey(node)) {
      c.errorKeys.insert(c.errorKeys.end(), {key, value});
      continue;
    }
    if (node.kind != NodeKind::kText) {
      auto converted = ConvertKey(c, key);
      if (!converted) return std::unexpected(converted.error());
      key = *converted;
    }
    AddCandidate(c, key, value);
  }
  const std::size_t ownCount = c.candidates.size();
  // A later "<<" beats an earlier one, so its entries come first among the merged.
  for (auto value = c.merges.rbegin(); value != c.merges.rend(); ++value) {
    if (!IsMergeable(c.tree, *value)) {
      AddFailure(c, c.tree.nodes[*value].at, std::string(kBadMergeValue), ErrorKind::kSyntax);
    } else if (Status merged = AddMerged(c, *value); !merged) {
      return merged;
    }
  }
  FillCandidateTexts(c);
  SortCandidates(c.candidates);

  std::vector<std::uint32_t>& children = c.tree.children;
  const std::size_t first = children.size();
  if (first + 2 * c.candidates.size() + c.errorKeys.size() >= kNoIndex) {
    return FailHere(c, kExcessiveAliasing, ErrorKind::kSyntax);
  }
  for (std::size_t run = 0; run < c.candidates.size();) {
    std::size_t end = run + 1;
    while (end < c.candidates.size() && SameText(c.candidates[run], c.candidates[end])) ++end;
    // An own entry beats merged ones, and the last own one wins; else the first merged.
    std::size_t chosen = run;
    while (chosen + 1 < end && c.candidates[chosen + 1].order < ownCount) ++chosen;
    children.insert(children.end(), {c.candidates[chosen].key, c.candidates[chosen].value});
    run = end;
  }
  children.insert(children.end(), c.errorKeys.begin(), c.errorKeys.end());
  std::uint32_t keyFailure = kNoIndex;
  for (std::size_t i = 0; i < c.errorKeys.size(); i += 2) {
    if ((c.tree.nodes[c.errorKeys[i]].flags & kUnresolvedFlag) != 0) continue;
    c.tree.keyFailures.push_back({c.errorKeys[i], c.errorKeys[i + 1]});
    const auto added = static_cast<std::uint32_t>(c.tree.keyFailures.size() - 1);
    keyFailure = EarlierKeyFailure(c.tree, keyFailure, added);
  }
  Node& node = c.tree.nodes[frame.node];
  node.first = static_cast<std::uint32_t>(first);
  node.size = static_cast<std::uint32_t>((children.size() - first) / 2);
  Summarize(c, frame.node, keyFailure);
  return {};
}

Status FinishSequence(Composer& c, const Frame& frame) {
  std::vector<std::uint32_t>& children = c.tree.children;
  const std::size_t first = children.size();
  const std::size_t count = c.open.size() - frame.firstChild;
  if (first + count >= kNoIndex) return FailHere(c, kTooLarge, ErrorKind::kTooLarge);
  children.insert(children.end(), c.open.begin() + static_cast<std::ptrdiff_t>(frame.firstChild), c.open.end());
  Node& node = c.tree.nodes[frame.node];
  node.first = static_cast<std::uint32_t>(first);
  node.size = static_cast<std::uint32_t>(count);
  Summarize(c, frame.node, kNoIndex);
  return {};
}

void SetValue(Node& node, const ScalarValue& value) {
  switch (value.type) {
    case ScalarType::kNull: node.kind = NodeKind::kNull; break;
    case ScalarType::kBool:
      node.kind = NodeKind::kBool;
      node.boolean = value.boolean;
      break;
    case ScalarType::kInt:
      node.kind = NodeKind::kInt;
      node.integer = value.integer;
      break;
    case ScalarType::kUint:
      node.kind = NodeKind::kUint;
      node.unsignedInteger = value.unsignedInteger;
      break;
    case ScalarType::kDouble:
      node.kind = NodeKind::kDouble;
      node.number = value.number;
      if (!std::isfinite(value.number)) node.flags = kNonFiniteFlag;
      break;
    case ScalarType::kText: node.kind = NodeKind::kText; break;
    case ScalarType::kMerge: node.kind = NodeKind::kMerge; break;
  }
}

// Points `node` at the document's own bytes where the scalar reads as it is written,
// as most plain and quoted ones do. libyaml's marks count characters, which are the
// bytes' offsets until a wider character comes; comparing confirms the place.
bool PointIntoInput(const Composer& c, Node& node, const yaml_event_t& event, std::string_view text) {
  const auto& scalar = event.data.scalar;
  const bool quoted =
      scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  if (!quoted && scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::size_t start = event.start_mark.index + (quoted ? 1 : 0);
  if (text.empty() || start > c.data.size() || c.data.size() - start < text.size() || start + text.size() >= kNoIndex ||
      std::memcmp(c.data.data() + start, text.data(), text.size()) != 0) {
    return false;
  }
  node.flags |= kInputFlag;
  node.text = static_cast<std::uint32_t>(start);
  node.size = static_cast<std::uint32_t>(text.size());
  return true;
}

Status AddScalar(Composer& c, yaml_event_t& event) {
  auto& scalar = event.data.scalar;
  const std::string_view written(reinterpret_cast<const char*>(scalar.value), scalar.length);
  Node node{};
  node.at = c.at;
  const ScalarTag tag =
      ClassifyScalarTag(reinterpret_cast<const char*>(scalar.tag), scalar.style == YAML_PLAIN_SCALAR_STYLE);
  auto value = ResolveScalar(written, tag, &c.decoded);
  if (value) {
    SetValue(node, *value);
  } else {
    // Kept as its text, so that composing goes on to the end of the document.
    node.kind = NodeKind::kText;
    node.flags = kUnresolvedFlag;
    AddFailure(c, node.at, std::move(value.error().what), ErrorKind::kBadValue);
  }
  Status stored;
  if (value && tag == ScalarTag::kBinary) {
    node.flags |= kBinaryFlag;
    stored = StoreText(c, node, c.decoded);
  } else if (!PointIntoInput(c, node, event, written)) {
    // A large text stays in libyaml's buffer, which the tree takes from the event.
    stored = StoreText(c, node, written, [&] {
      c.tree.parserBuffers.emplace_back(scalar.value);
      scalar.value = nullptr;
      return written;
    });
  }
  if (!stored) return stored;
  const std::uint32_t index = AddNode(c.tree, node);
  if (index == kNoIndex) return FailHere(c, kTooLarge, ErrorKind::kTooLarge);
  SetAnchor(c, scalar.anchor, index);
  Attach(c, index);
  return {};
}

Status StartCollection(Composer& c, NodeKind kind, const yaml_char_t* anchor) {
  if (AtKey(c)) return FailHere(c, CollectionKeyProblem(kind), ErrorKind::kSyntax);
  if (c.frames.size() > kMaxDepth) return FailDepth(c);
  Node node{};
  node.at = c.at;
  node.kind = kind;
  node.flags = kOpenFlag;
  const std::uint32_t index = AddNode(c.tree, node);
  if (index == kNoIndex) return FailHere(c, kTooLarge, ErrorKind::kTooLarge);
  SetAnchor(c, anchor, index);
  c.frames.push_back({index, c.open.size()});
  return {};
}

Status EndCollection(Composer& c) {
  const Frame frame = c.frames.back();
  const Status finished =
      c.tree.nodes[frame.node].kind == NodeKind::kMapping ? FinishMapping(c, frame) : FinishSequence(c, frame);
  if (!finished) return finished;
  c.open.resize(frame.firstChild);
  c.frames.pop_back();
  Attach(c, frame.node);
  return {};
}

Status AddAlias(Composer& c, const yaml_char_t* anchor) {
  const std::string_view name(reinterpret_cast<const char*>(anchor));
  const auto found = c.anchors.find(name);
  // The anchor's name is the manifest's text, which the error keeps apart.
  const auto failNamed = [&](std::string_view before, std::string after) {
    return std::unexpected(Quoting(PositionedError(c.path, c.line, c.column, before, ErrorKind::kSyntax),
                                   std::string(name), std::move(after)));
  };
  if (found == c.anchors.end()) return failNamed("unknown anchor", " referenced");
  const Node& target = c.tree.nodes[found->second];
  if ((target.flags & kOpenFlag) != 0) return failNamed("anchor", " value contains itself");
  if (IsCollection(target)) {
    if (AtKey(c)) return FailHere(c, CollectionKeyProblem(target.kind), ErrorKind::kSyntax);
    if (c.frames.size() + target.height - 1 > kMaxDepth) return FailDepth(c);
  }
  c.aliasWeight = SaturatingAdd(c.aliasWeight, Weight(target));
  if (c.aliasWeight > c.aliasBudget) return FailHere(c, kExcessiveAliasing, ErrorKind::kSyntax);
  Attach(c, found->second);
  return {};
}

// Handles one event; gives true once the first document (or the stream) has ended.
Result<bool> Handle(Composer& c, yaml_event_t& event) {
  c.line = event.start_mark.line + 1;
  c.column = event.start_mark.column + 1;
  c.at = SaturatedUint32(event.start_mark.index);
  Status status;
  switch (event.type) {
    case YAML_SCALAR_EVENT: status = AddScalar(c, event); break;
    case YAML_SEQUENCE_START_EVENT:
      status = StartCollection(c, NodeKind::kSequence, event.data.sequence_start.anchor);
      break;
    case YAML_MAPPING_START_EVENT:
      status = StartCollection(c, NodeKind::kMapping, event.data.mapping_start.anchor);
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: status = EndCollection(c); break;
    case YAML_ALIAS_EVENT: status = AddAlias(c, event.data.alias.anchor); break;
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
    case YAML_NO_EVENT: return true;
    case YAML_DOCUMENT_START_EVENT: {
      // An explicit document starts at its "---", which stands at the line's start and
      // which the event ends with; an implicit one at its first node, where the event is.
      const bool implicit = event.data.document_start.implicit != 0;
      c.tree.start = {.line = SaturatedUint32(event.end_mark.line + 1),
                      .column = implicit ? SaturatedUint32(event.end_mark.column + 1) : 1};
      break;
    }
    case YAML_STREAM_START_EVENT: break;
  }
  if (!status) return std::unexpected(status.error());
  return false;
}

std::string HexValue(int value) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
  // At most eight digits: the whole text always fits, and the length is never negative.
  return {text, static_cast<std::size_t>(std::max(length, 0))};
}

Error ParserError(const yaml_parser_t& parser, std::string_view data, std::string_view path) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "unknown problem";
  switch (parser.error) {
    case YAML_MEMORY_ERROR: return FileError(Operation::kNone, path, ENOMEM);  // where it ran out tells nothing
    case YAML_READER_ERROR: {
      const TextPosition at = PositionOfByte(data, parser.problem_offset);
      std::string message = problem;
      if (parser.problem_value != -1) message += " (#x" + HexValue(parser.problem_value) + ")";
      return PositionedError(path, at.line + 1, at.column + 1, message, ErrorKind::kSyntax);
    }
    default: {
      Error error = PositionedError(path, parser.problem_mark.line + 1, parser.problem_mark.column + 1, problem,
                                    ErrorKind::kSyntax);
      // The context where the construct began, apart from the problem: its mark moves with
      // every line added above it.
      if (parser.context != nullptr) {
        ErrorDetail& detail = error.details.Set();
        detail.context = parser.context;
        detail.contextMark = {.line = SaturatedUint32(parser.context_mark.line + 1),
                              .column = SaturatedUint32(parser.context_mark.column + 1)};
      }
      return error;
    }
  }
}

}  // namespace

Result<YamlTree> ComposeFirstDocument(std::string_view data, std::string_view path) {
  Composer c;
  c.data = data;
  c.path = path;
  c.tree.input = data;
  c.aliasBudget = SaturatingAdd(kAliasAllowance, std::uint64_t{4} * data.size());
  c.tree.nodes.reserve(data.size() / 4 + 8);
  c.tree.children.reserve(data.size() / 4 + 8);
  c.tree.arena.reserve(data.size() + 64);
  c.frames.reserve(32);
  c.open.reserve(128);
  c.candidates.reserve(32);

  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::unexpected(FileError(Operation::kNone, path, ENOMEM));
  const COwner<yaml_parser_t, yaml_parser_delete> parserOwner(&parser);
  static constexpr unsigned char kEmpty[] = "";
  yaml_parser_set_input_string(&parser, data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data()),
                               data.size());
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return std::unexpected(ParserError(parser, data, path));
    const COwner<yaml_event_t, yaml_event_delete> eventOwner(&event);
    auto ended = Handle(c, event);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) break;
  }
  return std::move(c.tree);
}

}  // namespace crs
