// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "name_reader/yaml_manifest.hpp"
#include "name_reader/yaml_scalar.hpp"

namespace crs {
namespace {

using namespace std::string_view_literals;

// Each read gets its YAML as a string and this path as a label. Expected messages begin with it,
// except the nesting-depth error, which is compared without any path.
constexpr std::string_view kPath = "./charts/net/latency/experiment.yaml";
// Expected at the position of the whole merge value. For `m: {<<: [{a: 1}, 2]}` that is column 9,
// where the sequence opens, even though the number inside it is what fails.
constexpr std::string_view kBadMerge = "map merge requires a mapping or a sequence of mappings as the value";

// Builds the full expected message, so At(3, 15, "x") gives the path followed by ":3:15: x". Lines
// and columns count from 1, and a column counts characters rather than bytes: in `b: é` followed
// by a bad byte, that byte stands at column 5 although é takes two bytes.
std::string At(int line, int column, std::string_view message) {
  return std::string(kPath) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(message);
}

// The message that the scalar resolver gives for `text` under `tag`.
std::string ResolveProblem(std::string_view text, ScalarTag tag) {
  // Taking the wording from the resolver keeps these tables independent of its exact text. If the
  // text resolves after all, the placeholder below matches no real message and the row fails. The
  // output string is there for the !!binary rows.
  std::string decoded;
  auto value = ResolveScalar(text, tag, &decoded);
  return value ? "(resolves)" : MessageOf(value.error());
}

// Turns every outcome into a string, so that one equality check covers both. An unexpected success
// comes back with its JSON, which makes the mismatch show what was read instead of a bare failure.
std::string ErrorOf(std::string_view yaml) {
  auto fields = ReadYamlManifest(yaml, kPath);
  return fields ? "no error; JSON " + fields->jsonText : MessageOf(fields.error());
}

// One row of input and the four results expected from it. A row checks all four, so a change in
// one field can't slip past a test that is about another.
struct FieldsCase {
  const char* label;
  // A view carries its own length, which the UTF-16 row relies on. That literal has zero bytes
  // inside and needs the `sv` suffix, because conversion from a plain character pointer would stop
  // at the first zero.
  std::string_view yaml;
  // Empty in this and the next two fields stands alike for a missing value, a value that is no
  // text and a text of length zero. The JSON tells them apart.
  std::string apiVersion;
  std::string kind;
  std::string name;
  // Empty means that no JSON was built. A document without content is different: it yields the
  // four characters `null`.
  std::string json;
};

// Runs the rows in order under their labels. A mismatch in a field lets the remaining checks and
// rows go on, but a failed read ends the function and leaves the later rows untested.
void ExpectFields(const std::vector<FieldsCase>& cases) {
  for (const FieldsCase& row : cases) {
    SCOPED_TRACE(row.label);
    auto fields = ReadYamlManifest(row.yaml, kPath);
    // Must be an assertion that returns, since the lines below dereference the result.
    ASSERT_TRUE(fields) << MessageOf(fields.error());
    EXPECT_EQ(fields->apiVersion, row.apiVersion);
    EXPECT_EQ(fields->kind, row.kind);
    EXPECT_EQ(fields->name, row.name);
    EXPECT_EQ(fields->jsonText, row.json);
  }
}

// A field is filled only from a value that resolves to text. `name: yes` is a truth value, so the
// name stays empty while the JSON holds `true`; `name: "123"` is quoted and does fill the name.
// Keys match by case, so `Kind` fills nothing.
TEST(ReadYamlManifest, ReadsTheFieldsThatAreTexts) {
  // The `!!binary /w==` row decodes to the single byte FF, which is no UTF-8. Both the field and
  // the JSON then hold the replacement character EF BF BD. Rows whose first document is empty
  // expect `null`, even where a later document has a kind.
  ExpectFields({
      {"ordinary manifest",
       "apiVersion: faults.example.org/v1alpha1\nkind: NetworkFault\nmetadata:\n  name: latency\n  uid: 7\n",
       "faults.example.org/v1alpha1", "NetworkFault", "latency", ""},
      {"ordinary manifest without its kind",
       "apiVersion: faults.example.org/v1alpha1\nmetadata:\n  name: latency\n  uid: 7\n", "faults.example.org/v1alpha1",
       "", "latency", R"({"apiVersion":"faults.example.org/v1alpha1","metadata":{"name":"latency","uid":7}})"},
      {"numbers and truth values are no texts", "apiVersion: 1\nkind: true\nmetadata:\n  name: 123\n", "", "", "",
       R"({"apiVersion":1,"kind":true,"metadata":{"name":123}})"},
      {"null and yes", "kind: ~\nmetadata:\n  name: yes\n", "", "", "", R"({"kind":null,"metadata":{"name":true}})"},
      {"quoted words stay texts", "apiVersion: 'on'\nmetadata: {name: \"123\"}\n", "on", "", "123",
       R"({"apiVersion":"on","metadata":{"name":"123"}})"},
      {"keys match exactly", "Kind: Pod\nmetadata: {Name: web}\n", "", "", "",
       R"({"Kind":"Pod","metadata":{"Name":"web"}})"},
      {"metadata that is no mapping", "apiVersion: v1\nmetadata: [name]\n", "v1", "", "",
       R"({"apiVersion":"v1","metadata":["name"]})"},
      {"block scalar", "metadata:\n  name: |-\n    two\n    lines\n", "", "", "two\nlines",
       R"({"metadata":{"name":"two\nlines"}})"},
      {"the merge word as a value", "apiVersion: <<\n", "<<", "", "", R"({"apiVersion":"<<"})"},
      {"byte-order mark", "\xEF\xBB\xBFmetadata: {name: web}\n", "", "", "web", R"({"metadata":{"name":"web"}})"},
      {"UTF-16", "\xFF\xFEm\0e\0t\0a\0d\0a\0t\0a\0:\0 \0{\0n\0a\0m\0e\0:\0 \0w\0e\0b\0}\0"sv, "", "", "web",
       R"({"metadata":{"name":"web"}})"},
      {"binary texts, one not UTF-8", "apiVersion: !!binary /w==\nmetadata:\n  name: !!binary aGk=\n", "\xEF\xBF\xBD",
       "", "hi", "{\"apiVersion\":\"\xEF\xBF\xBD\",\"metadata\":{\"name\":\"hi\"}}"},
      {"empty stream", "", "", "", "", "null"},
      {"only comments and blanks", "# nothing here\n\n   \n", "", "", "", "null"},
      {"empty first document", "---\n...\n---\nkind: Pod\n", "", "", "", "null"},
      {"null document", "~\n", "", "", "", "null"},
      {"empty mapping", "{}\n", "", "", "", "{}"},
  });
}

// A kind that is a text of at least one character normally leaves the JSON empty. `kind: ''`
// counts as missing, and so does a sequence. The last row shows the exception: `a/b/c` has two
// slashes, and the JSON is built although the kind was read, whereas the single slash of
// `faults.example.org/v1alpha1` elsewhere does not cause this.
TEST(ReadYamlManifest, BuildsTheJsonTextOnlyWhenTheKindIsMissing) {
  ExpectFields({
      {"a kind", "kind: Pod\nmetadata: {name: web}\n", "", "Pod", "web", ""},
      {"no kind", "metadata: {name: web}\n", "", "", "web", R"({"metadata":{"name":"web"}})"},
      {"an empty kind", "kind: ''\n", "", "", "", R"({"kind":""})"},
      {"a kind that is no text", "kind: [Pod]\n", "", "", "", R"({"kind":["Pod"]})"},
      {"an API version that leaves no room for a kind", "apiVersion: a/b/c\nkind: Pod\n", "a/b/c", "Pod", "",
       R"({"apiVersion":"a/b/c","kind":"Pod"})"},
  });
}

// Aliases are expanded in the result, so a block used three times appears three times in the JSON.
// An alias refers to the latest anchor of that name before it: with `&x 1` and then `&x 2`, `*x`
// is 2.
TEST(ReadYamlManifest, FollowsAnchorsAliasesAndMerges) {
  // An own key wins wherever it stands relative to the merge, and within a merged sequence the
  // earlier mapping wins. With p = {a: 1} and q = {a: 2, b: 2}, `{<<: [*p, *q], c: 3}` takes a = 1
  // from p, b = 2 from q and its own c = 3.
  ExpectFields({
      {"shared block", "base: &b {x: 1, z: [a]}\nuse: *b\nlist: [*b, *b]\n", "", "", "",
       R"({"base":{"x":1,"z":["a"]},"list":[{"x":1,"z":["a"]},{"x":1,"z":["a"]}],"use":{"x":1,"z":["a"]}})"},
      {"scalar alias", "metadata:\n  name: &n web\napiVersion: *n\n", "web", "", "web",
       R"({"apiVersion":"web","metadata":{"name":"web"}})"},
      {"alias as key", "k: &k name\nmetadata: {*k : web}\n", "", "", "web",
       R"({"k":"name","metadata":{"name":"web"}})"},
      {"a later anchor hides an earlier one", "a: &x 1\nb: &x 2\nc: *x\n", "", "", "", R"({"a":1,"b":2,"c":2})"},
      {"own key after the merge wins", "metadata: {<<: {name: a}, name: b}\n", "", "", "b",
       R"({"metadata":{"name":"b"}})"},
      {"own key before the merge wins", "metadata: {name: b, <<: {name: a, x: 1}}\n", "", "", "b",
       R"({"metadata":{"name":"b","x":1}})"},
      {"earlier merged mapping wins", "m: {<<: [{a: 1, b: 1}, {b: 2, c: 2}]}\n", "", "", "",
       R"({"m":{"a":1,"b":1,"c":2}})"},
      {"merges through aliases", "p: &p {a: 1}\nq: &q {a: 2, b: 2}\nm: {<<: [*p, *q], c: 3}\n", "", "", "",
       R"({"m":{"a":1,"b":2,"c":3},"p":{"a":1},"q":{"a":2,"b":2}})"},
      {"a merged mapping that merged", "a: &a {x: 1}\nb: &b {<<: *a, w: 2}\nc: {<<: *b, z: 3}\n", "", "", "",
       R"({"a":{"x":1},"b":{"w":2,"x":1},"c":{"w":2,"x":1,"z":3}})"},
      {"quoted merge word is a plain key", "m: {\"<<\": {a: 1}}\n", "", "", "", R"({"m":{"<<":{"a":1}}})"},
      {"empty sequence merges nothing", "m: {<<: [], a: 1}\n", "", "", "", R"({"m":{"a":1}})"},
  });
}

// Keys count as repeated when their converted texts are equal, not when their spelling or type is.
// `1.0`, `1` and `"1"` all become "1", and `true`, `"true"` and `yes` all become "true", so the
// last of them supplies the value.
TEST(ReadYamlManifest, LetsTheLastOfRepeatedKeysWin) {
  ExpectFields({
      {"repeated name", "metadata:\n  name: a\n  name: b\n", "", "", "b", R"({"metadata":{"name":"b"}})"},
      {"number then text", "1: a\n\"1\": b\n", "", "", "", R"({"1":"b"})"},
      {"text then number", "\"1\": a\n1: b\n", "", "", "", R"({"1":"b"})"},
      {"float and integer", "1.0: a\n1: b\n", "", "", "", R"({"1":"b"})"},
      {"truth values", "true: a\n\"true\": b\nyes: c\n", "", "", "", R"({"true":"c"})"},
      {"a later non-text replaces a text", "kind: Pod\nkind: [x]\n", "", "", "", R"({"kind":["x"]})"},
      // Only the final tree is converted and written: what fails there counts where it survives.
      {"lost NaN", "a: .nan\na: 1\n", "", "", "", R"({"a":1})"},
      {"lost null key", "a: {~: 1}\na: 2\n", "", "", "", R"({"a":2})"},
      {"lost key beyond int64", "a: {18446744073709551615: 1}\na: 2\n", "", "", "", R"({"a":2})"},
      {"merged NaN beaten by an own key", "m: {<<: {a: .inf}, a: 1}\n", "", "", "", R"({"m":{"a":1}})"},
  });
}

// Precedence runs in opposite directions: a later merge key beats an earlier one, but inside one
// sequence the earlier mapping beats the later. Own keys beat both, whatever their position.
TEST(ReadYamlManifest, MergesEveryMergeKeyInOrder) {
  // In `{<<: {a: 0, c: 0}, <<: [{a: 1}, {a: 2, b: 2}]}` the sequence first settles on a = 1 and b
  // = 2. It then overrides a = 0 from the first merge, while c = 0 survives because nothing later
  // names c.
  ExpectFields({
      {"two merges", "m: {<<: {a: 1, b: 1}, <<: {b: 2, c: 2}, c: 3}\n", "", "", "", R"({"m":{"a":1,"b":2,"c":3}})"},
      {"the later merge beats the earlier", "metadata: {<<: {name: a}, <<: {name: b}}\n", "", "", "b",
       R"({"metadata":{"name":"b"}})"},
      {"three merges", "m: {<<: {a: 1, b: 1, c: 1}, <<: {b: 2, c: 2}, <<: {c: 3}}\n", "", "", "",
       R"({"m":{"a":1,"b":2,"c":3}})"},
      {"own keys beat every merge", "m: {a: 0, <<: {a: 1, b: 1}, b: 0, <<: {a: 2, b: 2, c: 2}}\n", "", "", "",
       R"({"m":{"a":0,"b":0,"c":2}})"},
      {"a sequence keeps its earlier mapping", "m: {<<: {a: 0, c: 0}, <<: [{a: 1}, {a: 2, b: 2}]}\n", "", "", "",
       R"({"m":{"a":1,"b":2,"c":0}})"},
      {"a sequence beaten by a later merge", "m: {<<: [{a: 1}, {a: 2, b: 2}], <<: {b: 3}}\n", "", "", "",
       R"({"m":{"a":1,"b":3}})"},
      {"an empty merge between two", "m: {<<: {a: 1}, <<: [], <<: {b: 2}}\n", "", "", "", R"({"m":{"a":1,"b":2}})"},
      {"aliases, the tag and an aliased merge word",
       "p: &p {a: 1, b: 1}\nk: &k <<\nm: {<<: *p, !!merge <<: {b: 2}, *k : {c: 3}}\n", "", "", "",
       R"({"k":"<<","m":{"a":1,"b":2,"c":3},"p":{"a":1,"b":1}})"},
  });
}

// The merge tag does two things: it stops a scalar from being read as a number, truth value or
// null, and it turns even a quoted `<<` into the merge key. Without the tag, a quoted `<<` is an
// ordinary key.
TEST(ReadYamlManifest, LeavesMergeTaggedTextsText) {
  ExpectFields({
      {"a key", "!!merge foo: 1\n", "", "", "", R"({"foo":1})"},
      {"a value", "a: !!merge foo\n", "", "", "", R"({"a":"foo"})"},
      {"words and numbers stay texts", "a: !!merge 1\nb: !!merge yes\nc: !!merge ~\nd: !!merge\n", "", "", "",
       R"({"a":"1","b":"yes","c":"~","d":""})"},
      {"the fields", "kind: !!merge Pod\nmetadata: {!!merge name: !!merge web}\n", "", "Pod", "web", ""},
      {"the merge word stays the merge key", "m: {!!merge '<<': {a: 1}}\n", "", "", "", R"({"m":{"a":1}})"},
  });
}

// Sorting uses the bytes of the converted key, not its numeric value. So "1" comes before "1.5",
// then "16", then "1e+06", because '.' is below '6' and '6' is below 'e'. For the same reason
// "-.inf" precedes "-2".
TEST(ReadYamlManifest, ConvertsKeysAndSortsThemByBytes) {
  // Keys and values are written by different rules: the key 1e6 becomes "1e+06", while the value
  // 1e3 becomes 1000.0 and so stays recognisable as a float. In the byte-order row, 'B' (42) sorts
  // before 'a' (61), and é (C3 A9) after all ASCII letters.
  ExpectFields({
      {"key conversion", "1: a\n-2: b\n0x10: c\ntrue: d\nno: e\n1e6: f\n1.5: g\n.nan: h\n.inf: i\n-.inf: j\n", "", "",
       "",
       R"({"-.inf":"j","-2":"b",".inf":"i",".nan":"h","1":"a","1.5":"g","16":"c","1e+06":"f","false":"e","true":"d"})"},
      {"byte order", "b: 1\nB: 2\n\"\xC3\xA9\": 3\na: 4\n", "", "", "", "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
      {"value types",
       "i: -5\nu: 18446744073709551615\nd: 2.5\ne: 1e3\nb: yes\nnone: ~\ns: 'x'\nt: 2001-12-14\n"
       "bin: !!binary aGVsbG8=\nm: <<\nseq: [1, [2], {}]\nq: \"a\\\"b\"\n",
       "", "", "",
       R"({"b":true,"bin":"hello","d":2.5,"e":1000.0,"i":-5,"m":"<<","none":null,"q":"a\"b","s":"x","seq":[1,[2],{}],"t":"2001-12-14","u":18446744073709551615})"},
  });
}

// Reading ends with the first document, so text behind it can neither add fields nor raise a
// syntax error. The rows have no kind, which makes the JSON appear and would expose anything
// leaking in from the second document.
TEST(ReadYamlManifest, ReadsTheFirstDocumentOnly) {
  ExpectFields({
      {"second document ignored", "apiVersion: A\n---\napiVersion: B\nmetadata: {name: b}\n", "A", "", "",
       R"({"apiVersion":"A"})"},
      {"broken second document", "apiVersion: A\n---\n[\n", "A", "", "", R"({"apiVersion":"A"})"},
      {"broken after the end marker", "apiVersion: A\n...\n{{{: :\n", "A", "", "", R"({"apiVersion":"A"})"},
  });
}

TEST(ReadYamlManifest, KeepsLargeScalarsWhole) {
  // Together with the 8000 Base64 characters below, this is long enough to expose a scalar that
  // gets cut or split on its way through the reader.
  const std::string version(10000, 'v');
  std::string encoded;  // Base64 of 6000 bytes "abc..."
  for (int i = 0; i < 2000; ++i) encoded += "YWJj";
  std::string decoded;
  for (int i = 0; i < 2000; ++i) decoded += "abc";
  // There is no kind here, so the JSON is built as well and both long values are checked along two
  // routes: as fields and as JSON strings.
  auto fields = ReadYamlManifest("apiVersion: " + version + "\nmetadata:\n  name: !!binary " + encoded + "\n", kPath);
  ASSERT_TRUE(fields) << MessageOf(fields.error());
  EXPECT_EQ(fields->apiVersion, version);
  EXPECT_EQ(fields->name, decoded);
  EXPECT_EQ(fields->jsonText, "{\"apiVersion\":\"" + version + "\",\"metadata\":{\"name\":\"" + decoded + "\"}}");
}

// One row of input that must fail. The view may point into a temporary string, as in the row with
// fifty 'x'. That works because the temporary lives until the whole ExpectErrors call ends;
// storing such rows in a variable first would leave the view dangling.
struct ErrorCase {
  const char* label;
  std::string_view yaml;
  std::string message;
};

// A failed comparison doesn't stop the loop, so one run lists every wrong message under its label.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ErrorOf(row.yaml), row.message);
  }
}

TEST(ReadYamlManifest, ReportsEachErrorWhereItStands) {
  // Some literals are split in two, as in "\x85" "d: ", because a hex escape takes in every hex
  // digit that follows and would swallow the 'd' or 'a'. In the key messages a long value is cut
  // after 40 characters: fifty 'x' become forty and "...".
  ExpectErrors({
      {"syntax", "apiVersion: v1\nkind: Pod\nmetadata: name: x\n",
       At(3, 15, "mapping values are not allowed in this context")},
      {"syntax with context", "a: \"x\n",
       At(2, 1, "found unexpected end of stream (while scanning a quoted scalar at 1:4)")},
      {"parser error", "- a\nb: c\n",
       At(2, 1, "did not find expected '-' indicator (while parsing a block collection at 1:1)")},
      {"invalid UTF-8", "a: \xFF\n", At(1, 4, "invalid leading UTF-8 octet (#xFF)")},
      {"invalid UTF-8 after wide characters", "\xC3\xA9: 1\nb: \xC3\xA9\xFF\n",
       At(2, 5, "invalid leading UTF-8 octet (#xFF)")},
      {"invalid UTF-8 after CR LF, a lone CR and NEL",
       "a: 1\r\nb: 2\rc: 3\xC2\x85"
       "d: \xFF\n",
       At(4, 4, "invalid leading UTF-8 octet (#xFF)")},
      {"control character beyond two hex digits", "a: \xEF\xBF\xBF\n",
       At(1, 4, "control characters are not allowed (#xFFFF)")},
      {"control character", "a: \x01\n", At(1, 4, "control characters are not allowed (#x01)")},
      {"cut UTF-8", "a: \xC3", At(1, 4, "incomplete UTF-8 octet sequence")},
      {"control character in UTF-16",
       "\xFF\xFE"
       "a\0:\0 \0\xE9\0\n\0\x01\0"sv,
       At(2, 1, "control characters are not allowed (#x01)")},
      {"unknown anchor", "a: *x\n", At(1, 4, "unknown anchor 'x' referenced")},
      {"recursive anchor", "a: &a [*a]\n", At(1, 8, "anchor 'a' value contains itself")},
      {"mapping as key", "? {a: 1}\n: x\n", At(1, 3, "a mapping cannot be a mapping key")},
      {"sequence as key", "{[1]: x}\n", At(1, 2, "a sequence cannot be a mapping key")},
      {"mapping as key through an alias", "a: &a {b: 1}\n*a : x\n", At(2, 1, "a mapping cannot be a mapping key")},
      {"misfit tag", "a: !!int abc\n", At(1, 4, ResolveProblem("abc", ScalarTag::kInt))},
      {"bad Base64", "a: !!binary \"@@\"\n", At(1, 4, ResolveProblem("@@", ScalarTag::kBinary))},
      {"merge of a number", "<<: 5\n", At(1, 5, kBadMerge)},
      {"merge of a sequence with a number", "m: {<<: [{a: 1}, 2]}\n", At(1, 9, kBadMerge)},
      {"null key", "~: 1\n", At(1, 1, "unsupported mapping key of type null: ~, value: 1")},
      {"null key with a mapping", "null: {a: 1}\n",
       At(1, 1, "unsupported mapping key of type null: null, value: a mapping")},
      {"key beyond int64", "18446744073709551615: [1]\n",
       At(1, 1, "unsupported mapping key of type uint64: 18446744073709551615, value: a sequence")},
      {"long value is cut", "~: " + std::string(50, 'x') + "\n",
       At(1, 1, "unsupported mapping key of type null: ~, value: " + std::string(40, 'x') + "...")},
      {"NaN", "a: .nan\n", At(1, 4, "unsupported value: NaN")},
      {"infinity", "a: [1, .inf]\n", At(1, 8, "unsupported value: +Inf")},
      {"negative infinity", "a: -.Inf\n", At(1, 4, "unsupported value: -Inf")},
      {"sequence document", "[1]\n", At(1, 1, "cannot decode a sequence into an object")},
      {"text document", "text\n", At(1, 1, "cannot decode a string into an object")},
      {"quoted document", "'x'\n", At(1, 1, "cannot decode a string into an object")},
      {"number document", "--- 5\n", At(1, 5, "cannot decode a number into an object")},
      {"boolean document", "true\n", At(1, 1, "cannot decode a boolean into an object")},
  });
}

// The first error reported depends on the stage that finds it, not just on position. Syntax errors
// and unknown aliases come first, then scalars that misfit their tag, then unsupported keys, then
// NaN and infinity, and last the check that the document is a mapping. A change that joins two
// stages will fail here.
TEST(ReadYamlManifest, ReportsErrorsInTheOrderOfConversion) {
  ExpectErrors({
      {"parse errors first", "a: !!int x\nb: c: d\n", At(2, 5, "mapping values are not allowed in this context")},
      {"composition errors at once", "a: !!int x\nb: *u\n", At(2, 4, "unknown anchor 'u' referenced")},
      {"resolution before NaN", "- .nan\n- !!int x\n", At(2, 3, ResolveProblem("x", ScalarTag::kInt))},
      {"resolution before keys", "a: {~: 1}\nb: !!int x\n", At(2, 4, ResolveProblem("x", ScalarTag::kInt))},
      {"resolution in document order", "b: !!int x\na: !!int y\n", At(1, 4, ResolveProblem("x", ScalarTag::kInt))},
      {"keys before NaN", "~: .nan\n", At(1, 1, "unsupported mapping key of type null: ~, value: .nan")},
      {"keys in document order", "b: {~: 1}\na: {~: 2}\n",
       At(1, 5, "unsupported mapping key of type null: ~, value: 1")},
      {"NaN in JSON order", "b: .nan\na: [1, -.inf]\n", At(2, 8, "unsupported value: -Inf")},
      {"NaN before the type check", "[.nan]\n", At(1, 2, "unsupported value: NaN")},
  });
}

// A valid merge before or after a bad one doesn't hide it, and the first bad value in the mapping
// is the one reported. Column 9 is the value of the first merge key in these rows, and column 21
// the value of the second.
TEST(ReadYamlManifest, ChecksEveryMergeValueOnItsOwn) {
  ExpectErrors({
      {"a bad merge before a good one", "m: {<<: 5, <<: {a: 1}}\n", At(1, 9, kBadMerge)},
      {"a bad merge after a good one", "m: {<<: {a: 1}, <<: [x]}\n", At(1, 21, kBadMerge)},
      {"the first of two bad merges", "m: {<<: [{a: 1}, 1], <<: ~}\n", At(1, 9, kBadMerge)},
      {"a bad merge between good ones", "m: {<<: {a: 1}, <<: 2, <<: {b: 2}}\n", At(1, 21, kBadMerge)},
  });
}

// A value that is later replaced still has to resolve: misfit tags, bad Base64 and bad merges are
// errors even when they don't reach the result. NaN and null keys differ, as they are judged on
// the final tree and vanish with the value they stood in.
TEST(ReadYamlManifest, CountsTheFailuresOfReplacedValues) {
  ExpectErrors({
      {"misfit tag under a repeated key", "a: !!float omega\na: 1\n",
       At(1, 4, ResolveProblem("omega", ScalarTag::kFloat))},
      {"bad Base64 under a repeated key", "a: !!binary \"@@\"\na: 1\n",
       At(1, 4, ResolveProblem("@@", ScalarTag::kBinary))},
      {"bad merge under a repeated key", "a: {<<: 5}\na: 2\n", At(1, 9, kBadMerge)},
      {"deep in the replaced value", "a: {b: [1, {c: !!int x}]}\na: 2\n",
       At(1, 16, ResolveProblem("x", ScalarTag::kInt))},
      {"a misfit key in the replaced value", "a: {!!int k: 1}\na: 2\n", At(1, 5, ResolveProblem("k", ScalarTag::kInt))},
      {"replaced by a key that converts to the same text", "1: !!bool x\n\"1\": 2\n",
       At(1, 4, ResolveProblem("x", ScalarTag::kBool))},
      {"merged value beaten by an own key", "a: 1\n<<: {a: !!int x}\n", At(2, 9, ResolveProblem("x", ScalarTag::kInt))},
      {"merged value beaten by a later merge", "m: {<<: {a: !!null x}, <<: {a: 1}}\n",
       At(1, 13, ResolveProblem("x", ScalarTag::kNull))},
      {"merged value beaten by an earlier mapping", "m: {<<: [{a: 1}, {a: !!timestamp x}]}\n",
       At(1, 22, ResolveProblem("x", ScalarTag::kTimestamp))},
      {"replaced before a surviving failure", "a: !!int x\nb: !!int y\na: 1\n",
       At(1, 4, ResolveProblem("x", ScalarTag::kInt))},
      {"surviving before a replaced failure", "b: !!int y\na: !!int x\na: 1\n",
       At(1, 4, ResolveProblem("y", ScalarTag::kInt))},
      {"a replaced failure before a key of the final tree", "~: 1\na: !!int x\na: 1\n",
       At(2, 4, ResolveProblem("x", ScalarTag::kInt))},
      {"a replaced failure before a NaN of the final tree", "b: .nan\na: !!int x\na: 1\n",
       At(2, 4, ResolveProblem("x", ScalarTag::kInt))},
  });
}

// Nested(2) gives "[[]]": sequences inside one another, the innermost empty.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadYamlManifest, AllowsNestingToLevelTenThousand) {
  // The outer mapping is level 0, so the innermost of these sequences stands exactly at level
  // 10000, the last one allowed.
  auto fields = ReadYamlManifest("a: " + Nested(10000) + "\n", kPath);
  ASSERT_TRUE(fields) << MessageOf(fields.error());
  EXPECT_EQ(fields->jsonText, "{\"a\":" + Nested(10000) + "}");

  EXPECT_EQ(ErrorOf("a: " + Nested(10001) + "\n"), "exceeded max depth of 10000");
  // None of these brackets is closed, yet the depth error is expected rather than a syntax error:
  // the limit must apply while nodes are still being opened, not after the document is complete.
  EXPECT_EQ(ErrorOf(std::string(200000, '[')), "exceeded max depth of 10000");
}

// Depth is counted where an alias puts its content, not where the anchor stood. The anchored block
// fills levels 1 to 9999. Under `b: [*a]` it moves to levels 2 to 10000 and still fits; one more
// bracket pushes its innermost sequence to 10001.
TEST(ReadYamlManifest, CountsTheDepthThatAnAliasPlacesANodeAt) {
  const std::string deep = "a: &a " + Nested(9999) + "\n";  // innermost at level 9999
  auto fields = ReadYamlManifest(deep + "b: [*a]\n", kPath);
  EXPECT_TRUE(fields) << MessageOf(fields.error());
  EXPECT_EQ(ErrorOf(deep + "b: [[*a]]\n"), "exceeded max depth of 10000");
}

TEST(ReadYamlManifest, RefusesExcessiveAliasing) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each line holds ten aliases of the line before. Line a has 10 scalars, b stands for 100, and j
  // for 10 to the power of 10, from under a kilobyte of input. The reader has to refuse by
  // counting, as expanding first would exhaust memory.
  for (char level = 'b'; level <= 'j'; ++level) {
    const char below = static_cast<char>(level - 1);
    laughs += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i == 0 ? "*" : ", *") + below;
    laughs += "]\n";
  }
  const std::string laughsError = ErrorOf(laughs);
  // Only the two ends of the message are compared, which leaves open the line and column at which
  // the count runs over.
  EXPECT_TRUE(laughsError.starts_with(kPath)) << laughsError;
  EXPECT_TRUE(laughsError.ends_with(": document contains excessive aliasing")) << laughsError;

  // Merges that nest inline copy every entry below them into every level.
  std::string merges = "m: ";
  // No alias is used here. The outermost mapping would take in all 5000 keys, the next 4999 and so
  // on, about 12.5 million entries in total. The nesting of some 5000 levels stays below the depth
  // limit, so that error can't step in first.
  for (int level = 0; level < 5000; ++level) merges += "{k" + std::to_string(level) + ": 0, <<: ";
  merges += "{}" + std::string(5000, '}') + "\n";
  EXPECT_TRUE(ErrorOf(merges).ends_with(": document contains excessive aliasing"));
}

// The counterpart to the refusals above: 500 aliases and 300 merges of a 20-key block amount to
// roughly 16000 entries, and this must still be accepted. Tightening the aliasing limit is likely
// to show up here first.
TEST(ReadYamlManifest, KeepsOrdinaryAliasingAndMerges) {
  std::string yaml = "apiVersion: v1\nmetadata: {name: shared}\nbase: &base\n";
  for (int i = 0; i < 20; ++i) yaml += "  key" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
  yaml += "uses:\n";
  for (int i = 0; i < 500; ++i) yaml += "- *base\n";
  yaml += "merges:\n";
  for (int i = 0; i < 300; ++i) yaml += "- {<<: *base, key0: own" + std::to_string(i) + "}\n";
  auto fields = ReadYamlManifest(yaml, kPath);
  ASSERT_TRUE(fields) << MessageOf(fields.error());
  EXPECT_EQ(fields->name, "shared");
  // Looks at the last merge: its own key0 has to beat the one from base, while key1 comes from
  // base unchanged. The two are neighbours because the JSON is sorted by key.
  EXPECT_NE(fields->jsonText.find(R"({"key0":"own299","key1":"value 1",)"), std::string::npos);
}

}  // namespace
}  // namespace crs
