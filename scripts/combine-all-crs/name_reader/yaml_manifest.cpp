// SPDX-License-Identifier: Apache-2.0
// The YAML form of the name reader: the fields of the first document as decoding its
// compact JSON text would give them, with the errors in the order that converting,
// writing and decoding that text would meet them.

#include "name_reader/yaml_manifest.hpp"

#include <cerrno>
#include <cmath>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "name_reader/messages.hpp"
#include "name_reader/yaml_compose.hpp"
#include "name_reader/yaml_position.hpp"

namespace crs {
namespace {

using Json = nlohmann::json;

std::string KeyFailureMessage(const YamlTree& tree, const KeyFailure& failure) {
  const Node& key = tree.nodes[failure.key];
  const Node& value = tree.nodes[failure.value];
  std::string message = "unsupported mapping key of type ";
  message += key.kind == NodeKind::kNull ? "null" : "uint64";
  message += ": " + ShortenedScalar(TextOf(tree, key)) + ", value: ";
  if (IsCollection(value)) {
    message += TypeNoun(ValueTypeOf(value.kind));
  } else {
    message += ShortenedScalar(TextOf(tree, value));
  }
  return message;
}

// The place, counted from 1, where `at` (a character index) lies.
SourcePosition PlaceOf(std::string_view data, std::uint32_t at) {
  const TextPosition position = PositionOfCharacter(data, at);
  return PositionAt(position.line + 1, position.column + 1);
}

// "PATH:LINE:COLUMN: MESSAGE" at the place where `at` (a character index) lies.
std::unexpected<Error> MessageAt(std::string_view data, std::string_view path, std::uint32_t at,
                                 std::string_view message, ErrorKind kind) {
  return std::unexpected(ErrorIn(path, PlaceOf(data, at), std::string(message), kind));
}

// The first NaN or infinity in the order of the JSON text: keys sorted, items in order.
std::uint32_t FirstNonFinite(const YamlTree& tree) {
  struct Step {
    std::uint32_t node;
    std::uint32_t next;
  };
  std::vector<Step> path{{tree.root, 0}};
  while (!path.empty()) {
    const Step step = path.back();
    const Node& node = tree.nodes[step.node];
    if (!IsCollection(node)) return step.node;
    const bool mapping = node.kind == NodeKind::kMapping;
    std::uint32_t child = kNoIndex;
    std::uint32_t i = step.next;
    for (; i < node.size; ++i) {
      const std::uint32_t candidate = tree.children[node.first + (mapping ? 2 * i + 1 : i)];
      if ((tree.nodes[candidate].flags & kNonFiniteFlag) != 0) {
        child = candidate;
        break;
      }
    }
    if (child == kNoIndex) {
      path.pop_back();
    } else {
      path.back().next = i + 1;
      path.push_back({child, 0});
    }
  }
  return kNoIndex;
}

// The key and value nodes of an entry of a mapping, or kNoIndex for both.
struct Entry {
  std::uint32_t key = kNoIndex;
  std::uint32_t value = kNoIndex;
};

// The entry of `key` in a final mapping (entries sorted by key text).
Entry Lookup(const YamlTree& tree, const Node& mapping, std::string_view key) {
  std::uint32_t low = 0;
  std::uint32_t high = mapping.size;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    const std::uint32_t* entry = tree.children.data() + mapping.first + std::size_t{2} * middle;
    const int order = TextOf(tree, tree.nodes[entry[0]]).compare(key);
    if (order == 0) return {.key = entry[0], .value = entry[1]};
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return {};
}

// A text that is not valid UTF-8 reads back as the JSON writer's replacement made it.
std::string ThroughJson(std::string_view text) {
  const std::string written = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(written).get<std::string>();
}

std::string TextField(const YamlTree& tree, std::uint32_t index) {
  if (index == kNoIndex) return {};
  const Node& node = tree.nodes[index];
  if (node.kind != NodeKind::kText && node.kind != NodeKind::kMerge) return {};
  return (node.flags & kBinaryFlag) != 0 ? ThroughJson(TextOf(tree, node)) : std::string(TextOf(tree, node));
}

// One scalar or key as the JSON writer writes it: escapes and number notation are the library's.
void AppendScalar(std::string& out, const Json& scalar) {
  out += scalar.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A scalar node as the JSON writer writes it; collections are left to AppendJson.
void AppendScalarNode(const YamlTree& tree, const Node& node, std::string& out) {
  switch (node.kind) {
    case NodeKind::kNull: out += "null"; return;
    case NodeKind::kBool: out += node.boolean ? "true" : "false"; return;
    case NodeKind::kInt: AppendScalar(out, node.integer); return;
    case NodeKind::kUint: AppendScalar(out, node.unsignedInteger); return;
    case NodeKind::kDouble: AppendScalar(out, node.number); return;
    case NodeKind::kText:
    case NodeKind::kMerge:
    case NodeKind::kMapping:
    case NodeKind::kSequence: break;
  }
  AppendScalar(out, std::string(TextOf(tree, node)));
}

// A collection whose JSON text is being written.
struct OpenCollection {
  const Node* node;
  std::uint32_t next;  // the entry or item written next
};

// What follows a value just written: the closing brackets of the collections that it
// completes, then the comma, and in a mapping the key, before the next value, which it
// gives; kNoIndex once the outermost collection is closed.
std::uint32_t AdvanceJson(const YamlTree& tree, std::vector<OpenCollection>& open, std::string& out) {
  while (!open.empty()) {
    OpenCollection& top = open.back();
    const bool mapping = top.node->kind == NodeKind::kMapping;
    if (top.next == top.node->size) {
      out += mapping ? '}' : ']';
      open.pop_back();
      continue;
    }
    const std::uint32_t i = top.next++;
    if (i > 0) out += ',';
    const std::uint32_t* children = tree.children.data() + top.node->first;
    if (!mapping) return children[i];
    const std::uint32_t* entry = children + std::size_t{2} * i;
    AppendScalar(out, std::string(TextOf(tree, tree.nodes[entry[0]])));
    out += ':';
    return entry[1];
  }
  return kNoIndex;
}

// The compact JSON text of the node. The final tree's mappings hold their keys sorted and
// unique, as the library's objects would. The open collections live on a stack of their
// own, not the call stack: a document may nest kMaxDepth levels, more than a small
// thread stack holds frames for.
void AppendJson(const YamlTree& tree, std::uint32_t index, std::string& out) {
  std::vector<OpenCollection> open;
  open.reserve(tree.nodes[index].height);
  for (; index != kNoIndex; index = AdvanceJson(tree, open, out)) {
    const Node& node = tree.nodes[index];
    if (IsCollection(node)) {
      out += node.kind == NodeKind::kMapping ? '{' : '[';
      open.push_back({&node, 0});
    } else {
      AppendScalarNode(tree, node, out);
    }
  }
}

Result<ManifestFields> ReadFields(std::string_view data, std::string_view path) {
  auto composed = ComposeFirstDocument(data, path);
  if (!composed) return std::unexpected(composed.error());
  const YamlTree& tree = *composed;
  ManifestFields fields;
  fields.start = tree.start;
  fields.namePosition = tree.start;
  if (tree.root == kNoIndex) {
    fields.jsonText = "null";  // no kind: the text is always wanted
    return fields;
  }
  if (tree.firstFailure) {
    return MessageAt(data, path, tree.firstFailure->at, tree.firstFailure->message, tree.firstFailure->kind);
  }
  const Node& root = tree.nodes[tree.root];
  if ((root.flags & kKeyFailureFlag) != 0) {
    const KeyFailure& failure = tree.keyFailures[tree.keyFailureIn.at(tree.root)];
    return MessageAt(data, path, tree.nodes[failure.key].at, KeyFailureMessage(tree, failure),
                     ErrorKind::kUnsupportedKey);
  }
  if ((root.flags & kNonFiniteFlag) != 0) {
    const Node& value = tree.nodes[FirstNonFinite(tree)];
    const char* shown = std::isnan(value.number) ? "NaN" : value.number > 0 ? "+Inf" : "-Inf";
    return MessageAt(data, path, value.at, std::string("unsupported value: ") + shown, ErrorKind::kUnsupportedValue);
  }
  if (root.kind == NodeKind::kNull) {
    fields.jsonText = "null";  // no kind: the text is always wanted
    return fields;
  }
  if (root.kind != NodeKind::kMapping) {
    const std::string type(TypeNoun(ValueTypeOf(root.kind)));
    return MessageAt(data, path, root.at, "cannot decode " + type + " into an object", ErrorKind::kNotAMapping);
  }
  fields.apiVersion = TextField(tree, Lookup(tree, root, "apiVersion").value);
  fields.kind = TextField(tree, Lookup(tree, root, "kind").value);
  if (const Entry metadata = Lookup(tree, root, "metadata"); metadata.key != kNoIndex) {
    std::uint32_t placed = metadata.key;
    if (const Node& value = tree.nodes[metadata.value]; value.kind == NodeKind::kMapping) {
      if (const Entry name = Lookup(tree, value, "name"); name.key != kNoIndex) {
        fields.name = TextField(tree, name.value);
        placed = name.value;
      }
    }
    fields.namePosition = PlaceOf(data, tree.nodes[placed].at);
  }
  if (IsKindMissing(fields)) AppendJson(tree, tree.root, fields.jsonText);
  return fields;
}

}  // namespace

Result<ManifestFields> ReadYamlManifest(std::string_view data, std::string_view path) {
  try {
    return ReadFields(data, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FileError(Operation::kNone, path, ENOMEM));
  } catch (const std::exception& problem) {
    return std::unexpected(ErrorIn(path, {}, problem.what()));
  }
}

}  // namespace crs
