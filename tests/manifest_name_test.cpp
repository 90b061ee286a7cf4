#include "manifest_name.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json_manifest.hpp"
#include "test_support.hpp"

namespace crs {
namespace {

namespace fs = std::filesystem;

// A result as one line, so a table can hold both outcomes: "name: X" or "error: Y".
std::string Describe(const Result<std::string>& result) {
  return result ? "name: " + *result : "error: " + result.error().message;
}

struct Case {
  std::string_view label;
  std::string content;
  std::string expected;  // Describe's form, with "{path}"
};

// Writes every case into its own manifest file and reads it back through GetCRName.
void ExpectAll(const std::vector<Case>& cases) {
  test::TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = (dir.path / ("experiment-" + std::to_string(i) + ".yaml")).string();
    test::WriteFile(path, c.content);
    std::string expected = c.expected;
    test::ReplaceAll(expected, "{path}", path);
    EXPECT_EQ(Describe(GetCRName(path)), expected) << c.label;
  }
}

constexpr std::string_view kJson = R"({"kind":"K","metadata":{"name":"n"}})";
constexpr std::string_view kYaml = "kind: K\nmetadata:\n  name: web\n";

TEST(GetCRName, FileErrors) {
  test::TempDir dir;
  const std::string missing = (dir.path / "missing.yaml").string();
  EXPECT_EQ(Describe(GetCRName(missing)), "error: open " + missing + ": no such file or directory");

  const std::string directory = (dir.path / "experiment.yaml").string();
  fs::create_directory(directory);
  EXPECT_EQ(Describe(GetCRName(directory)), "error: read " + directory + ": is a directory");
}

TEST(GetCRName, UnreadableFile) {
  test::TempDir dir;
  const std::string unreadable = (dir.path / "experiment.yaml").string();
  test::WriteFile(unreadable, kYaml);
  fs::permissions(unreadable, fs::perms::none);
  const std::string expected = "error: open " + unreadable + ": permission denied";
  if (geteuid() != 0) {
    EXPECT_EQ(Describe(GetCRName(unreadable)), expected);
    return;
  }
  // File permissions do not bind root: read as an unprivileged user in a child.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dropped = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                         setresuid(65534, 65534, 65534) == 0;
    _exit(!dropped ? 2 : Describe(GetCRName(unreadable)) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another result than \"" << expected << "\"; 2: could not drop root";
}

TEST(GetCRName, FileOfUnknownSize) {
  // A pipe reports no size and delivers its bytes in pieces: the reader has to grow.
  test::TempDir dir;
  const std::string fifo = (dir.path / "experiment.yaml").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string content =
      R"({"kind":"K","filler":")" + std::string(300000, 'x') + R"(","metadata":{"name":"last"}})";
  std::thread writer([&] { test::WriteFile(fifo, content); });
  const auto name = GetCRName(fifo);
  writer.join();
  EXPECT_EQ(Describe(name), "name: last");
}

TEST(GetCRName, ChoosesTheRoadByTheFirstCharacter) {
  ExpectAll({
      {"json", std::string(kJson), "name: n"},
      {"json after blank, tab, CR, LF", " \t\r\n" + std::string(kJson), "name: n"},
      {"yaml", std::string(kYaml), "name: web"},
      {"yaml flow mapping after a document marker", "--- {kind: K, metadata: {name: web}}\n", "name: web"},
      {"byte-order mark goes the yaml way", "\xEF\xBB\xBF" + std::string(kJson), "name: n"},
      {"form feed", "\f" + std::string(kJson),
       "error: {path}:1:1: syntax error while parsing value - invalid literal; last read: '<U+000C>'"},
      {"vertical tab", "\v" + std::string(kJson),
       "error: {path}:1:1: syntax error while parsing value - invalid literal; last read: '<U+000B>'"},
      {"no-break space", "\xC2\xA0" + std::string(kJson),
       "error: {path}:1:1: syntax error while parsing value - invalid literal; last read: '\xC2'"},
      {"unquoted key inside the json", "{kind: K}",
       "error: {path}:1:2: syntax error while parsing object key - invalid literal; last read: '{k'; "
       "expected string literal"},
      {"comment inside the json", "{\"kind\":\"K\", # c\n}",
       "error: {path}:1:14: syntax error while parsing object key - invalid literal; last read: '\"K\", #'; "
       "expected string literal"},
      {"json error position on a later line", "{\n  \"kind\": x\n}",
       "error: {path}:2:11: syntax error while parsing value - invalid literal; last read: '\"kind\": x'"},
      {"json ends early", "{\"kind\":\"K\"",
       "error: {path}:1:12: syntax error while parsing object - unexpected end of input; expected '}'"},
  });
}

TEST(GetCRName, KindCheck) {
  const std::string wholeJson =
      "\n {\"apiVersion\": \"v1\",\n \"metadata\": {\"name\": \"n\"}}\n---\nkind: K\n";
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

TEST(GetCRName, NameRules) {
  ExpectAll({
      {"byte for byte", "kind: K\nmetadata:\n  name: \" Mixed-Case \xC3\xA9 \"\n",
       "name:  Mixed-Case \xC3\xA9 "},
      {"unquoted yes", "kind: K\nmetadata: {name: yes}\n", "name: "},
      {"unquoted on", "kind: K\nmetadata: {name: on}\n", "name: "},
      {"unquoted 123", "kind: K\nmetadata: {name: 123}\n", "name: "},
      {"unquoted ~", "kind: K\nmetadata: {name: ~}\n", "name: "},
      {"quoted 123", "kind: K\nmetadata: {name: \"123\"}\n", "name: 123"},
      {"two names, yaml", "kind: K\nmetadata:\n  name: a\n  name: b\n", "name: b"},
      {"metadata not a mapping", "kind: K\nmetadata: [name]\n", "name: "},
      {"name outside metadata", "kind: K\nname: web\n", "name: "},
      {"json byte for byte", "{\"kind\":\"K\",\"metadata\":{\"name\":\" A\\u00e9\\n\"}}",
       "name:  A\xC3\xA9\n"},
      {"json two names", R"({"kind":"K","metadata":{"name":"a","name":"b"}})", "name: b"},
      {"json later non-text name", R"({"kind":"K","metadata":{"name":"a","name":null}})", "name: "},
      {"json later metadata without name", R"({"kind":"K","metadata":{"name":"a"},"metadata":{}})", "name: "},
      {"json metadata not an object", R"({"kind":"K","metadata":[{"name":"a"}]})", "name: "},
      {"json name deeper down",
       R"({"kind":"K","metadata":{"labels":{"name":"x"},"a":[{"name":"y"}]},)"
       R"("fault":{"metadata":{"name":"z"}}})",
       "name: "},
      {"json keys after a nested object", R"({"metadata":{"labels":{"kind":"x"},"name":"n"},"kind":"K"})",
       "name: n"},
  });
}

TEST(GetCRName, FirstDocumentOnly) {
  ExpectAll({
      {"second document names it", "kind: K\nmetadata: {}\n---\nkind: K\nmetadata:\n  name: web\n", "name: "},
      {"syntax error in a later document", std::string(kYaml) + "---\nkey: [unclosed\n", "name: web"},
      {"json ignores what follows", std::string(kJson) + " trailing } garbage [", "name: n"},
      {"json ignores a later document", std::string(kJson) + "\n---\nkind: K\nmetadata: {name: other}\n",
       "name: n"},
  });
}

TEST(GetCRName, JsonDepthAndNumbers) {
  // A top-level object (level 0) holding `levels` nested sequences (levels 1 to `levels`).
  const auto nested = [](std::size_t levels) {
    return R"({"kind":"K","metadata":{"name":"n"},"deep":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  ExpectAll({
      {"level 10000", nested(10000), "name: n"},
      {"level 10001", nested(10001), "error: exceeded max depth of 10000"},
      {"200000 open sequences", "{\"a\":" + std::string(200000, '['), "error: exceeded max depth of 10000"},
      {"number beyond a double", R"({"kind":"K","x":1e400})",
       "error: {path}:1:21: number overflow parsing '1e400'"},
      {"negative number beyond a double", "{\"x\":\n-1e400}",
       "error: {path}:2:6: number overflow parsing '-1e400'"},
      {"whole number beyond 64 bits is a double",
       R"({"kind":"K","metadata":{"name":"n"},"x":-99999999999999999999})",
       "name: n"},
  });
}

TEST(GetCRName, TopLevelNotAnObject) {
  ExpectAll({
      {"yaml sequence", "- kind\n", "error: {path}:1:1: cannot decode a sequence into an object"},
      {"yaml text", "kind\n", "error: {path}:1:1: cannot decode a string into an object"},
      {"yaml number", "12\n", "error: {path}:1:1: cannot decode a number into an object"},
      {"yaml boolean", "yes\n", "error: {path}:1:1: cannot decode a boolean into an object"},
  });
}

// GetCRName takes the JSON road only for "{", so the other top levels are read directly.
TEST(ReadJsonManifest, TopLevelNotAnObject) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"[1]", "P:1:1: cannot decode a sequence into an object"},
      {"\n  \"s\"", "P:2:3: cannot decode a string into an object"},
      {"-12.5", "P:1:1: cannot decode a number into an object"},
      {"false", "P:1:1: cannot decode a boolean into an object"},
      {"[x]", "P:1:2: syntax error while parsing value - invalid literal; last read: '[x'"},
  };
  for (const auto& [content, message] : cases) {
    const auto fields = ReadJsonManifest(content, "P");
    ASSERT_FALSE(fields) << content;
    EXPECT_EQ(fields.error().message, message);
  }

  const auto null = ReadJsonManifest(" null {", "P");
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_EQ(null->apiVersion + null->kind + null->name, "");
}

}  // namespace
}  // namespace crs
