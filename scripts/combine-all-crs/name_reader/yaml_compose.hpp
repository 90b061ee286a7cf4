// SPDX-License-Identifier: Apache-2.0
#pragma once
// The first document of a YAML stream as a compact tree composed from libyaml's events.
// Aliases stay shared (the tree is a DAG); every mapping is finished when it closes, so
// its entries are the ones that survive repeated keys and merges, sorted by key text.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/c_owner.hpp"
#include "common/error.hpp"
#include "name_reader/messages.hpp"

namespace crs {

// No node, no failure; also the limit that indices stay below.
inline constexpr std::uint32_t kNoIndex = UINT32_MAX;

enum class NodeKind : std::uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kText,
  kMerge,  // the merge key "<<"; as a value it is the text "<<"
  kMapping,
  kSequence,
};

enum NodeFlag : std::uint8_t {
  kKeyFailureFlag = 1,   // a null or out-of-range key survives in it or below it
  kNonFiniteFlag = 2,    // a NaN or an infinity survives in it
  kBinaryFlag = 4,       // text decoded from !!binary, so maybe not UTF-8
  kOpenFlag = 8,         // a collection whose end has not arrived yet
  kUnresolvedFlag = 16,  // a scalar that does not fit its tag (kept as text)
  kLargeTextFlag = 32,   // its text is one of YamlTree::largeTexts, not in the arena
  kInputFlag = 64,       // its text lies in the document's own bytes, YamlTree::input
};

// One for every scalar and collection, so the tree's size and speed rest on its 24 bytes.
struct Node {
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsignedInteger;
    double number;
    std::uint64_t weight;  // collections: nodes plus scalar bytes once expanded, saturating
  };
  std::uint32_t at;  // where it starts: libyaml's character index
  union {
    std::uint32_t text;   // scalars: offset in the arena or the input, or index in largeTexts
    std::uint32_t first;  // collections: index of the first child in YamlTree::children
  };
  std::uint32_t size;    // scalars: bytes of text; collections: entries or items
  std::uint16_t height;  // scalars 0; collections 1 + the greatest height below
  NodeKind kind;
  std::uint8_t flags;
};
static_assert(sizeof(Node) == 24);

// A scalar that does not fit its tag, or a merge value that is not a mapping or a
// sequence of mappings: reported if the document parses, wherever the node stands, for
// decoding reads every value, also one that a later key replaces.
struct Failure {
  std::uint32_t at;
  std::string message;  // without the position
  ErrorKind kind;
};

// A null or out-of-range key with its value; the key gives the position. Reported only
// where it survives, for it fails the conversion of the final tree.
struct KeyFailure {
  std::uint32_t key;
  std::uint32_t value;
};

struct YamlTree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> children;                       // mappings: key, value pairs; sequences: items
  std::uint32_t root = kNoIndex;                             // kNoIndex: the stream holds no document
  SourcePosition start{.line = 1, .column = 1};              // of the first document: its "---" or first node
  std::string_view input;                                    // the document's bytes, which outlive the tree
  std::vector<char> arena;                                   // texts that differ from how they are written
  std::vector<std::string_view> largeTexts;                  // scalars too long for the arena, kept whole
  std::vector<COwner<unsigned char, ::free>> parserBuffers;  // libyaml's, holding large texts
  std::vector<std::unique_ptr<char[]>> largeCopies;          // the large texts that no parser buffer holds
  std::optional<Failure> firstFailure;  // the earliest in the document; on a tie the one found first
  std::vector<KeyFailure> keyFailures;
  // For each node with kKeyFailureFlag, the earliest key failure that survives in it.
  std::unordered_map<std::uint32_t, std::uint32_t> keyFailureIn;
};

// Parses `data` up to the end of its first document. Gives the errors that stop the
// parse at once: libyaml's, unknown or recursive aliases, collections as keys, nesting
// beyond kMaxDepth and excessive aliasing. `path` prefixes the messages. The tree
// points into `data`, which must outlive it.
Result<YamlTree> ComposeFirstDocument(std::string_view data, std::string_view path);

inline bool IsCollection(const Node& node) {
  return node.kind == NodeKind::kMapping || node.kind == NodeKind::kSequence;
}

// The type that messages name for a node of this kind.
inline ValueType ValueTypeOf(NodeKind kind) {
  switch (kind) {
    case NodeKind::kNull: return ValueType::kNull;
    case NodeKind::kBool: return ValueType::kBoolean;
    case NodeKind::kInt:
    case NodeKind::kUint:
    case NodeKind::kDouble: return ValueType::kNumber;
    case NodeKind::kText:
    case NodeKind::kMerge: return ValueType::kString;
    case NodeKind::kMapping: return ValueType::kMapping;
    case NodeKind::kSequence: break;
  }
  return ValueType::kSequence;
}

inline std::string_view TextOf(const YamlTree& tree, const Node& node) {
  if ((node.flags & kInputFlag) != 0) return {tree.input.data() + node.text, node.size};
  if ((node.flags & kLargeTextFlag) != 0) return tree.largeTexts[node.text];
  return {tree.arena.data() + node.text, node.size};
}

}  // namespace crs
