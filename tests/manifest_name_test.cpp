// SPDX-License-Identifier: Apache-2.0
// The name reader on a manifest's bytes: the form that reads them, the kind check, the
// name rules and the place that each message names.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "name_reader/manifest_name.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

// Where the bytes stand to have come from; every message of the reader names it.
const std::string kPath = "./charts/c/e/experiment.yaml";

// Ends an expected description in place of the JSON library's own message, whose
// wording is the library's: only the frame before it is the tool's.
constexpr std::string_view kLibrary = "{library}";

// A result as one line, so a table can hold both outcomes: "name: X" or "error: Y".
std::string Describe(const Result<ManifestName>& result) {
  // The prefix keeps the outcomes apart: a manifest read without a usable name is still a success
  // and gives "name: " with nothing after it, which no error can be mistaken for.
  return result ? "name: " + result->text : "error: " + MessageOf(result.error());
}

// "LINE:COLUMN".
std::string Place(SourcePosition position) {
  return std::to_string(position.line) + ":" + std::to_string(position.column);
}

// One row of a table for ExpectAll. The label is a view, so it has to refer to text that outlives
// the table, as a string literal does; the other two own their text because many rows build it by
// concatenation.
struct Case {
  std::string_view label;
  std::string content;
  std::string expected;  // Describe's form; "{path}" for the path, maybe "{library}" at the end
};

// Runs each case through GetCRName and compares the result in Describe's form. An expectation that
// ends in kLibrary is checked in two parts, the tool's frame exactly and the library's wording
// only by its shape; the others must match in full.
void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected = c.expected;
    // The path goes in first, so that the frame cut out further down already holds the real path
    // and can be compared as it stands.
    test::ReplaceAll(expected, "{path}", kPath);
    const std::string described = Describe(GetCRName(c.content, kPath));
    if (!expected.ends_with(kLibrary)) {
      EXPECT_EQ(described, expected);
      continue;
    }
    // The frame exactly, then one line of the library's, stripped of the library's own
    // tag and position, which the frame replaces.
    const std::string frame = expected.substr(0, expected.size() - kLibrary.size());
    // This has to be an ASSERT: the substr after it throws if the description is shorter than the
    // frame. A failure leaves ExpectAll, so the later cases of the table are skipped, but the
    // calling test goes on after the call.
    ASSERT_TRUE(described.starts_with(frame)) << described;
    const std::string message = described.substr(frame.size());
    // The frame already ends with the blank after its last colon, as in "1:1: ", so a message that
    // opens with a blank would show that the library's prefix was cut one character short.
    EXPECT_FALSE(message.empty() || message.starts_with(' ')) << described;
    EXPECT_EQ(message.find('\n'), std::string::npos) << described;
    EXPECT_FALSE(message.starts_with("[json.exception")) << described;
    EXPECT_EQ(message.find("parse error"), std::string::npos) << described;
  }
}

// The name's value opens at column 32: the brace is 1, "kind" takes 2 to 7, "K" 9 to 11,
// "metadata" 13 to 22, the inner brace 24 and "name" 25 to 30.
constexpr std::string_view kJson = R"({"kind":"K","metadata":{"name":"n"}})";
// The closing newline matters: a test appends "---" to this text, which is a document marker only
// at the start of a line.
constexpr std::string_view kYaml = "kind: K\nmetadata:\n  name: web\n";

// An opening brace after white space selects the JSON form, anything else the YAML one. Form feed,
// vertical tab and no-break space are skipped for that choice, yet the JSON parser refuses them,
// hence its error at 1:1. A byte-order mark is not skipped, and the text still yields its name
// because a JSON object is also a YAML flow mapping. Input that ends early is placed one past its
// last character: 11 characters give column 12.
TEST(GetCRName, ChoosesTheRoadByTheFirstCharacter) {
  ExpectAll({
      {"json", std::string(kJson), "name: n"},
      {"json after blank, tab, CR, LF", " \t\r\n" + std::string(kJson), "name: n"},
      {"yaml", std::string(kYaml), "name: web"},
      {"yaml flow mapping after a document marker", "--- {kind: K, metadata: {name: web}}\n", "name: web"},
      {"byte-order mark goes the yaml way", "\xEF\xBB\xBF" + std::string(kJson), "name: n"},
      {"form feed", "\f" + std::string(kJson), "error: {path}:1:1: {library}"},
      {"vertical tab", "\v" + std::string(kJson), "error: {path}:1:1: {library}"},
      {"no-break space", "\xC2\xA0" + std::string(kJson), "error: {path}:1:1: {library}"},
      {"unquoted key inside the json", "{kind: K}", "error: {path}:1:2: {library}"},
      {"comment inside the json", "{\"kind\":\"K\", # c\n}", "error: {path}:1:14: {library}"},
      {"json error position on a later line", "{\n  \"kind\": x\n}", "error: {path}:2:11: {library}"},
      {"json ends early", "{\"kind\":\"K\"", "error: {path}:1:12: {library}"},
  });
}

// A kind counts only if it is a text and not empty, and an apiVersion with two slashes gives the
// same message even where a kind is present. The quoted manifest differs by form: YAML is shown
// converted to compact JSON with its keys sorted, so "Kind" comes before "metadata", while JSON is
// shown byte for byte. Among repeated JSON keys the last one decides, whether it is a text or not.
TEST(GetCRName, KindCheck) {
  // The leading newline and blank, the spacing and the second document must all reappear in the
  // message. The kind in that second document does not satisfy the check for the first.
  const std::string wholeJson = "\n {\"apiVersion\": \"v1\",\n \"metadata\": {\"name\": \"n\"}}\n---\nkind: K\n";
  ExpectAll({
      {"yaml without kind", "apiVersion: v1\nmetadata:\n  name: web\n",
       R"(error: Object 'Kind' is missing in '{"apiVersion":"v1","metadata":{"name":"web"}}')"},
      {"keys match exactly", "metadata: {name: web}\nKind: K\n",
       R"(error: Object 'Kind' is missing in '{"Kind":"K","metadata":{"name":"web"}}')"},
      {"boolean kind", "kind: yes\n", R"(error: Object 'Kind' is missing in '{"kind":true}')"},
      {"number kind", "kind: 123\n", R"(error: Object 'Kind' is missing in '{"kind":123}')"},
      {"null kind", "kind: ~\n", R"(error: Object 'Kind' is missing in '{"kind":null}')"},
      {"empty kind", "kind: ''\n", R"(error: Object 'Kind' is missing in '{"kind":""}')"},
      {"empty file", "", "error: Object 'Kind' is missing in 'null'"},
      {"comments only", "# nothing\n\n  # here\n", "error: Object 'Kind' is missing in 'null'"},
      {"two slashes in apiVersion", "apiVersion: a/b/c\nkind: K\n",
       R"(error: Object 'Kind' is missing in '{"apiVersion":"a/b/c","kind":"K"}')"},
      {"one slash in apiVersion", "apiVersion: a/b\nkind: K\nmetadata: {name: web}\n", "name: web"},
      {"json quotes the whole file", wholeJson, "error: Object 'Kind' is missing in '" + wholeJson + "'"},
      {"json kind not a text", R"({"kind":1,"metadata":{"name":"n"}})",
       R"(error: Object 'Kind' is missing in '{"kind":1,"metadata":{"name":"n"}}')"},
      {"json later non-text kind replaces the text", R"({"kind":"K","kind":[]})",
       R"(error: Object 'Kind' is missing in '{"kind":"K","kind":[]}')"},
      {"json later text kind counts", R"({"kind":{},"kind":"K","metadata":{"name":"n"}})", "name: n"},
      {"json two slashes", R"({"apiVersion":"a/b/c","kind":"K"})",
       R"(error: Object 'Kind' is missing in '{"apiVersion":"a/b/c","kind":"K"}')"},
  });
}

// A name that is missing or not a text is read as an empty name, not as an error. Only "name"
// directly inside the top-level "metadata" counts, and the last of several wins. A later
// "metadata" replaces the earlier one whole, so a name given only in the first is gone. Unquoted
// yes and on are booleans here, so they are no names either.
TEST(GetCRName, NameRules) {
  ExpectAll({
      {"byte for byte", "kind: K\nmetadata:\n  name: \" Mixed-Case \xC3\xA9 \"\n", "name:  Mixed-Case \xC3\xA9 "},
      {"unquoted yes", "kind: K\nmetadata: {name: yes}\n", "name: "},
      {"unquoted on", "kind: K\nmetadata: {name: on}\n", "name: "},
      {"unquoted 123", "kind: K\nmetadata: {name: 123}\n", "name: "},
      {"unquoted ~", "kind: K\nmetadata: {name: ~}\n", "name: "},
      {"quoted 123", "kind: K\nmetadata: {name: \"123\"}\n", "name: 123"},
      {"two names, yaml", "kind: K\nmetadata:\n  name: a\n  name: b\n", "name: b"},
      {"metadata not a mapping", "kind: K\nmetadata: [name]\n", "name: "},
      {"name outside metadata", "kind: K\nname: web\n", "name: "},
      {"json byte for byte", "{\"kind\":\"K\",\"metadata\":{\"name\":\" A\\u00e9\\n\"}}", "name:  A\xC3\xA9\n"},
      {"json two names", R"({"kind":"K","metadata":{"name":"a","name":"b"}})", "name: b"},
      {"json later non-text name", R"({"kind":"K","metadata":{"name":"a","name":null}})", "name: "},
      {"json later metadata without name", R"({"kind":"K","metadata":{"name":"a"},"metadata":{}})", "name: "},
      {"json metadata not an object", R"({"kind":"K","metadata":[{"name":"a"}]})", "name: "},
      {"json name deeper down",
       R"({"kind":"K","metadata":{"labels":{"name":"x"},"a":[{"name":"y"}]},)"
       R"("fault":{"metadata":{"name":"z"}}})",
       "name: "},
      {"json keys after a nested object", R"({"metadata":{"labels":{"kind":"x"},"name":"n"},"kind":"K"})", "name: n"},
  });
}

// Reading stops at the end of the first document, so neither a name nor a syntax error behind it
// has an effect. For JSON that end is the closing brace of the top-level object, whatever text
// follows.
TEST(GetCRName, FirstDocumentOnly) {
  ExpectAll({
      {"second document names it", "kind: K\nmetadata: {}\n---\nkind: K\nmetadata:\n  name: web\n", "name: "},
      {"syntax error in a later document", std::string(kYaml) + "---\nkey: [unclosed\n", "name: web"},
      {"json ignores what follows", std::string(kJson) + " trailing } garbage [", "name: n"},
      {"json ignores a later document", std::string(kJson) + "\n---\nkind: K\nmetadata: {name: other}\n", "name: n"},
  });
}

TEST(GetCRName, JsonDepthAndNumbers) {
  // A top-level object (level 0) holding `levels` nested sequences (levels 1 to `levels`).
  const auto nested = [](std::size_t levels) {
    return R"({"kind":"K","metadata":{"name":"n"},"deep":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The limit is inclusive: level 10000 passes and 10001 fails. The 200000 sequences are never
  // closed, yet the depth is reported rather than the early end, so the limit must act while the
  // text is being read. A number out of range is placed at its last character: 1e400 fills columns
  // 17 to 21 and is reported at 21. A whole number too long for 64 bits is accepted because it
  // still fits a double.
  ExpectAll({
      {"level 10000", nested(10000), "name: n"},
      {"level 10001", nested(10001), "error: exceeded max depth of 10000"},
      {"200000 open sequences", "{\"a\":" + std::string(200000, '['), "error: exceeded max depth of 10000"},
      {"number beyond a double", R"({"kind":"K","x":1e400})", "error: {path}:1:21: {library}"},
      {"negative number beyond a double", "{\"x\":\n-1e400}", "error: {path}:2:6: {library}"},
      {"whole number beyond 64 bits is a double", R"({"kind":"K","metadata":{"name":"n"},"x":-99999999999999999999})",
       "name: n"},
  });
}

// The message names the type that the value resolves to, not how it is written: an unquoted yes is
// reported as a boolean. The place is that of the value itself.
TEST(GetCRName, TopLevelNotAnObject) {
  ExpectAll({
      {"yaml sequence", "- kind\n", "error: {path}:1:1: cannot decode a sequence into an object"},
      {"yaml text", "kind\n", "error: {path}:1:1: cannot decode a string into an object"},
      {"yaml number", "12\n", "error: {path}:1:1: cannot decode a number into an object"},
      {"yaml boolean", "yes\n", "error: {path}:1:1: cannot decode a boolean into an object"},
  });
}

// Where a report places the name: its value, else the "metadata" key, else the start of
// the document; columns count characters.
TEST(GetCRName, PlacesTheName) {
  // Wide characters show the unit of a column: in the YAML row three characters of 2, 3 and 4
  // bytes precede the name, which stands at column 38, where counting bytes would give 44. A tab
  // counts as one column. With two "metadata" keys and no name in the last, the place is the last
  // key, 1:37, and not the name found in the first.
  const struct {
    std::string_view label;
    std::string content;
    std::string place;
  } rows[] = {
      {"yaml block", "kind: K\nmetadata:\n  name: web\n", "3:9"},
      {"yaml flow", "--- {kind: K, metadata: {name: web}}\n", "1:32"},
      {"yaml quoted", "kind: K\nmetadata:\n  name: \"web\"\n", "3:9"},
      {"yaml empty", "kind: K\nmetadata:\n  name: ''\n", "3:9"},
      {"yaml null, just after its colon", "kind: K\nmetadata:\n  name:\n", "3:8"},
      {"yaml not a text", "kind: K\nmetadata:\n  name:\n    - a\n", "4:5"},
      {"yaml last of two names", "kind: K\nmetadata:\n  name: a\n  name: b\n", "4:9"},
      {"yaml wide characters before it",
       "kind: K\nmetadata: {description: \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", name: w}\n", "2:38"},
      {"yaml metadata without a name", "kind: K\n# c\nmetadata: {}\n", "3:1"},
      {"yaml metadata not a mapping", "kind: K\nmetadata: [name]\n", "2:1"},
      {"yaml no metadata", "kind: K\n", "1:1"},
      {"yaml after comments", "# c\n\n  # d\n  kind: K\n", "4:3"},
      {"yaml after a directive", "# c\n%YAML 1.2\n---\nkind: K\n", "3:1"},
      {"yaml document marker", "--- {kind: K}\n", "1:1"},
      {"json one line", R"({"kind":"K","metadata":{"name":"n"}})", "1:32"},
      {"json wide characters before it",
       "{\"kind\":\"K\",\"description\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"metadata\":{\"name\":\"n\"}}",
       "1:52"},
      {"json spaced", "{\n  \"kind\": \"K\",\n  \"metadata\": {\n    \"name\" :\t \"n\"\n  }\n}", "4:15"},
      {"json empty", R"({"kind":"K","metadata":{"name":""}})", "1:32"},
      {"json not a text", R"({"kind":"K","metadata":{"name":{"a":1}}})", "1:32"},
      {"json metadata without a name", R"({"kind":"K","metadata":{"labels":{"name":"x"}}})", "1:13"},
      {"json metadata key written with an escape", R"({"kind":"K","\u006detadata":{}})", "1:13"},
      {"json later metadata", R"({"kind":"K","metadata":{"name":"a"},"metadata":7})", "1:37"},
      {"json no metadata", "\n  {\"kind\":\"K\"}", "2:3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Result<ManifestName> name = GetCRName(row.content, kPath);
    // An ASSERT, because the position exists only in a successful result. The error is read for
    // the message only when the check fails, which is when there is one.
    ASSERT_TRUE(name) << MessageOf(name.error());
    EXPECT_EQ(Place(name->position), row.place);
  }
}

// Every error of the reader says its kind; a missing kind is placed at the start of the
// document, which its message does not show.
TEST(GetCRName, GivesEachErrorItsKind) {
  // The depth rows point at the bracket that crosses the limit: "a: " takes three columns, so the
  // 10001st bracket stands at 10004, and on a line of its own at 10001.
  const struct {
    std::string_view label;
    std::string content;
    std::string_view kind;
    std::string place;  // of the error, shown in its message or not
  } rows[] = {
      {"yaml syntax", "kind: [K\n", "syntax", "2:1"},
      {"malformed UTF-8", "kind: \xFF\n", "syntax", "1:7"},
      {"control character", "kind: \x01\n", "syntax", "1:7"},
      {"unknown alias", "kind: *k\n", "syntax", "1:7"},
      {"collection key", "? [a]\n: b\n", "syntax", "1:3"},
      {"bad merge value", "<<: 1\n", "syntax", "1:5"},
      {"tag that does not fit", "kind: !!int K\n", "bad-value", "1:7"},
      {"null key", "~: K\n", "unsupported-key", "1:1"},
      {"NaN", "kind: .nan\n", "unsupported-value", "1:7"},
      {"yaml too deep", "a: " + std::string(10001, '['), "too-deep", "1:10004"},
      {"top level not a mapping", "--- [K]\n", "not-a-mapping", "1:5"},
      {"yaml missing kind", "# c\n---\nmetadata: {}\n", "missing-kind", "2:1"},
      {"empty file", "", "missing-kind", "1:1"},
      {"json syntax", "{kind: K}", "syntax", "1:2"},
      {"json number beyond a double", R"({"kind":1e400})", "unsupported-value", "1:13"},
      {"json too deep", "{\"a\":\n" + std::string(10001, '['), "too-deep", "2:10001"},
      {"json missing kind", "\n {\"metadata\":{}}", "missing-kind", "2:2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Result<ManifestName> name = GetCRName(row.content, kPath);
    // The name is streamed only if this check fails, that is, when the result does hold one; the
    // lines below need the error.
    ASSERT_FALSE(name) << name->text;
    EXPECT_EQ(KindName(name.error().kind), row.kind);
    const ErrorDetail* detail = name.error().details.Get();
    // The detail is reached through a pointer, so a missing one must end the test here, before it
    // is dereferenced.
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->file, kPath);
    EXPECT_EQ(Place(detail->position), row.place);
    // The message shows the place exactly where it showed one before.
    const bool shown = MessageOf(name.error()).starts_with(kPath + ":" + row.place + ": ");
    // The two exceptions carry their place in the detail alone: their messages open with "Object
    // 'Kind' is missing" and "exceeded max depth". For the others the message has to open with the
    // same place as the detail, such as 2:1 for the unclosed "kind: [K".
    EXPECT_EQ(shown, row.kind != "missing-kind" && row.kind != "too-deep");
  }
}

// A JSON error's column counts characters, as the YAML reader's does.
TEST(GetCRName, CountsJsonColumnsInCharacters) {
  // In the first row the x is the 11th character but the 15th byte, since the two wide characters
  // take 2 and 4 bytes. The second row shows that the wide character on the line before adds
  // nothing to the column.
  ExpectAll({
      {"after wide characters", "{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\", x}", "error: {path}:1:11: {library}"},
      {"on a later line", "{\"\xE2\x82\xAC\":\n \"\xE2\x82\xAC\" x}", "error: {path}:2:6: {library}"},
  });
  // Each byte that is not part of valid UTF-8 counts as one character.
  const struct {
    std::string_view label;
    // Each row ends in an ASCII character, so its last byte is a character of its own and its
    // column is one more than the number of characters before it on that line. The surrogate's
    // three bytes are invalid and count singly, which puts the x at 4.
    std::string_view text;
    std::string place;  // of its last byte
  } rows[] = {
      {"ASCII", "ab\ncd", "2:2"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", "1:4"},
      {"stray continuation bytes", "\x80\xBFx", "1:3"},
      {"cut sequence", "\xE2\x82x", "1:3"},
      {"overlong form", "\xC0\xAFx", "1:3"},
      {"surrogate", "\xED\xA0\x80x", "1:4"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80x", "1:5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The function takes a byte offset from zero and gives a line and column from one: offset 4 in
    // "ab\ncd" is 2:2. An empty text would make the offset wrap around, so no row may have one.
    EXPECT_EQ(Place(CodePointPosition(row.text, row.text.size() - 1)), row.place);
  }
}

// One stable, distinct kebab-case name for each kind, which kErrorKinds lists once each.
TEST(ErrorKind, NamesEachKindOnce) {
  // Filled as the loop goes, so that each name is compared with those before it. The views are
  // used again after the loop, so the text that KindName returns has to outlive the call.
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kErrorKinds.size(); ++i) {
    // Each entry's value must equal its index, which rules out gaps, repeats and a different order
    // in the list.
    EXPECT_EQ(static_cast<std::size_t>(kErrorKinds[i]), i);
    const std::string_view name = KindName(kErrorKinds[i]);
    EXPECT_TRUE(!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string_view::npos)
        << name;
    // The count runs before the name is added; the other way round each name would find itself.
    EXPECT_EQ(std::ranges::count(names, name), 0) << name;
    names.push_back(name);
  }
  // Together with the index check this ties the list's length to the value of kOutOfMemory: an
  // entry left out before it would shift the rest and fail above.
  EXPECT_EQ(kErrorKinds.back(), ErrorKind::kOutOfMemory);
  EXPECT_EQ(KindName(OutOfMemory().kind), "out-of-memory");
  // These spellings are fixed here as literals, so renaming one fails the test even if the new
  // name is well formed and distinct.
  for (const std::string_view name : {"syntax", "missing-kind", "not-a-mapping", "missing-name", "duplicate-name",
                                      "stale", "open", "read", "write", "listing", "start", "near-miss", "unlisted",
                                      "git", "bad-value", "unsupported-key", "unsupported-value", "too-deep"}) {
    EXPECT_EQ(std::ranges::count(names, name), 1) << name;
  }
}

}  // namespace
}  // namespace crs
