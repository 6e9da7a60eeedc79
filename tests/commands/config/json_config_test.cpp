/*
 * Exercises the JSON settings helpers through real files under the fixture's home folder.
 * read_json_config turns a missing or blank file into an empty object, and reports parse, encoding
 * and folder failures with distinct message prefixes. write_json_config emits sorted,
 * two-space-indented text and handles folder creation and file modes. set_json_path,
 * remove_json_path and get_json_string walk key paths. Most tests write input with write_text, run
 * a helper and compare exact text, so any change to formatting, nesting limits, number spelling or
 * error wording in the helpers shows up here.
 */
#include "commands/config/json_config.h"

#include "config_test_support.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::ConfigTest;
using corvel::testing::file_mode;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

// Builds on ConfigTest's home_ and xdg_ folders; file() is one scratch path that each test
// overwrites before reading it again.
class JsonConfigTest : public ConfigTest {
 protected:
  fs::path file() const { return home_ / "doc.json"; }
};

TEST_F(JsonConfigTest, Locations) {
  // The Claude settings path hangs off home_, while opencode's path follows the XDG folder the
  // fixture sets up.
  EXPECT_EQ(claude_settings_path(), home_ / ".claude" / "settings.json");
  EXPECT_EQ(opencode_config_path(), xdg_ / "opencode" / "opencode.json");
  // ScopedEnv unsets XDG_CONFIG_HOME for the rest of this scope, so opencode falls back to .config
  // under home.
  const ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(opencode_config_path(), home_ / ".config" / "opencode" / "opencode.json");
}

// A missing file and a whitespace-only file both give an empty object rather than an error, so a
// caller can edit a config that does not exist yet.
TEST_F(JsonConfigTest, ReadGivesEmptyObjectForMissingOrBlankFile) {
  auto missing = read_json_config(file());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, JsonDoc::object());
  write_text(file(), " \n\t\r\n ");
  auto blank = read_json_config(file());
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, JsonDoc::object());
  // A root that is not an object is still returned as parsed, not replaced by an empty object.
  write_text(file(), "[1, 2]");
  auto array = read_json_config(file());
  ASSERT_TRUE(array);
  EXPECT_EQ(array->dump(), "[1,2]");
}

TEST_F(JsonConfigTest, ReadRefusesWhatTheReaderCannotTakeWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
  };
  // The prefix separates syntax failures (byte-order mark, trailing comma, comment) from invalid
  // UTF-8 inside a string, which is reported with the read-failure prefix instead.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "解析 JSON 失败: "},
      {"trailing comma", "{\"a\": 1,}", "解析 JSON 失败: "},
      {"comment", "// mine\n{}", "解析 JSON 失败: "},
      {"invalid utf-8", "{\"a\": \"\xFF\"}", "读取配置文件失败: "},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    auto doc = read_json_config(file());
    ASSERT_FALSE(doc) << c.name;
    EXPECT_TRUE(doc.error().starts_with(c.prefix)) << c.name << ": " << doc.error();
  }
  // The trailing comma sits on the third line of this text, so the message must carry the line
  // where parsing stopped.
  write_text(file(), "{\n  \"a\": 1,\n}");
  auto doc = read_json_config(file());
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("line 3"), std::string::npos) << doc.error();

  // A folder at the config path fails at read time; it is not treated like a missing file.
  fs::create_directories(home_ / "dir.json");
  auto folder = read_json_config(home_ / "dir.json");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取配置文件失败: ")) << folder.error();
}

TEST_F(JsonConfigTest, WriteSortsKeysIndentsByTwoAndKeepsUtf8Raw) {
  write_text(file(),
             R"({"zeta":{"b":[1,2.5,{"y":true,"x":null}],"a":{}},"alpha":"中文 ✓","mid":[],)"
             R"("big":12345678901234567890,"neg":-3,"esc":"tab\tquote\""})");
  auto doc = read_json_config(file());
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(write_json_config(file(), *doc));
  EXPECT_EQ(read_text(file()), R"({
  "alpha": "中文 ✓",
  "big": 12345678901234567890,
  "esc": "tab\tquote\"",
  "mid": [],
  "neg": -3,
  "zeta": {
    "a": {},
    "b": [
      1,
      2.5,
      {
        "x": null,
        "y": true
      }
    ]
  }
})");
}

TEST_F(JsonConfigTest, ReadRefusesNestingPastTheLimit) {
  // arrays(n) nests n arrays, e.g. arrays(2) is "[[]]".
  const auto arrays = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // objects(n) wraps n-1 {"a": openers around an innermost {}, e.g. objects(2) is {"a":{}}, two
  // levels deep.
  const auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 1; i < depth; ++i) text += R"({"a":)";
    return text + "{}" + std::string(depth - 1, '}');
  };
  // 512 levels of either kind are accepted, 513 are refused, and the last case shows the two
  // enclosing objects count towards the depth alongside the 600 arrays.
  const struct {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"arrays at the limit", arrays(512), false},
      {"objects at the limit", objects(512), false},
      {"arrays one past", arrays(513), true},
      {"objects 100,000 deep", objects(100000), true},
      {"deep inside a member", R"({"env":{"x":)" + arrays(600) + "}}", true},
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    auto doc = read_json_config(file());
    if (!c.refused) {
      ASSERT_TRUE(doc) << c.name << ": " << doc.error();
      // Accepted documents are also written out, so the writer must cope with the same depth as
      // the reader.
      ASSERT_TRUE(write_json_config(home_ / "copy.json", *doc)) << c.name;
      continue;
    }
    ASSERT_FALSE(doc) << c.name;
    // Every refused case, however deep, gives the same message.
    EXPECT_EQ(doc.error(), "解析 JSON 失败: nested deeper than 512 levels") << c.name;
  }
}

// Each number must survive a read, an edit and a write spelled exactly as typed, e.g. "1.50" stays
// "1.50" rather than "1.5", and "1E2" does not become 100.
TEST_F(JsonConfigTest, NumbersAreWrittenBackAsTheUserWroteThem) {
  const char* numbers[] = {
      "123456789012345678901234567890",   // beyond 64 bits
      "-123456789012345678901234567890",  // beyond 64 bits, negative
      "18446744073709551616",             // 2^64
      "-9223372036854775809",             // one below the smallest 64-bit integer
      "18446744073709551615",             // the largest unsigned 64-bit integer
      "3.14159265358979323846264338327",  // more digits than a double holds
      "1.50",
      "1E2",
      "2e-7",
      "0.1",
      "-0.0",
  };
  for (const char* number : numbers) {
    // The number appears twice, as an array element and as a member value, so both positions are
    // checked.
    const std::string text =
        std::string("{\n  \"a\": [\n    ") + number + "\n  ],\n  \"n\": " + number + "\n}";
    write_text(file(), text);
    auto doc = read_json_config(file());
    ASSERT_TRUE(doc) << number << ": " << doc.error();
    // Adding a key forces a real rewrite; the expected text shows "added" placed between "a" and
    // "n" by sorted order.
    set_json_path(*doc, {"added"}, "v");
    ASSERT_TRUE(write_json_config(file(), *doc)) << number;
    EXPECT_EQ(read_text(file()), std::string("{\n  \"a\": [\n    ") + number +
                                     "\n  ],\n  \"added\": \"v\",\n  \"n\": " + number + "\n}")
        << number;
  }
}

TEST_F(JsonConfigTest, WriteCreatesPrivateFileAndKeepsExistingMode) {
  const fs::path fresh = home_ / "new" / "settings.json";
  // A file created in a new folder gets mode 0600, and the folder is created on the way.
  ASSERT_TRUE(write_json_config(fresh, JsonDoc::object()));
  EXPECT_EQ(read_text(fresh), "{}");
  EXPECT_EQ(file_mode(fresh), 0600);

  write_text(file(), "{}", 0644);
  // Rewriting an existing 0644 file keeps 0644 instead of tightening it.
  ASSERT_TRUE(write_json_config(file(), JsonDoc{{"a", 1}}));
  EXPECT_EQ(file_mode(file()), 0644);

  // A regular file where the parent folder belongs makes folder creation fail, and a folder at the
  // target path makes the write itself fail, each with its own prefix.
  write_text(home_ / "blocker", "x");
  auto blocked = write_json_config(home_ / "blocker" / "a.json", JsonDoc::object());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建目录失败: ")) << blocked.error();
  fs::create_directories(home_ / "taken.json");
  auto onto_folder = write_json_config(home_ / "taken.json", JsonDoc::object());
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("写入配置文件失败: ")) << onto_folder.error();
}

TEST_F(JsonConfigTest, SetAndRemoveKeyPaths) {
  struct Case {
    const char* name;
    const char* before;
    // True runs set_json_path with "v"; false runs remove_json_path.
    bool set;  // else remove
    KeyPath keys;
    const char* after;
  };
  // Setting replaces any non-object on the path, including a non-object root, and keeps sibling
  // keys; removing does nothing when the path runs through a missing key, a non-object value or a
  // non-object root, and leaves emptied parent objects in place.
  const Case cases[] = {
      {"array root becomes object", "[1]", true, {"model"}, R"({"model":"v"})"},
      {"string on the way replaced",
       R"({"env":"x","k":1})",
       true,
       {"env", "ANTHROPIC_MODEL"},
       R"({"env":{"ANTHROPIC_MODEL":"v"},"k":1})"},
      {"object on the way kept",
       R"({"env":{"A":"a"}})",
       true,
       {"env", "B"},
       R"({"env":{"A":"a","B":"v"}})"},
      {"deep path created",
       "{}",
       true,
       {"provider", "openai", "options", "apiKey"},
       R"({"provider":{"openai":{"options":{"apiKey":"v"}}}})"},
      {"remove through missing", R"({"k":1})", false, {"env", "A"}, R"({"k":1})"},
      {"remove through string", R"({"env":"x"})", false, {"env", "A"}, R"({"env":"x"})"},
      {"remove leaves empty objects",
       R"({"p":{"o":{"a":1}}})",
       false,
       {"p", "o", "a"},
       R"({"p":{"o":{}}})"},
      {"remove from array root", "[1]", false, {"model"}, "[1]"},
  };
  for (const auto& c : cases) {
    // These cases parse text directly, with no file involved.
    JsonDoc doc = JsonDoc::parse(c.before);
    if (c.set) {
      set_json_path(doc, c.keys, "v");
    } else {
      remove_json_path(doc, c.keys);
    }
    EXPECT_EQ(doc.dump(), c.after) << c.name;
  }
}

// get_json_string gives a value only when the last key holds a string; numbers, objects, missing
// keys, paths through non-objects, missing files and unparsable files all give nullopt rather than
// an error.
TEST_F(JsonConfigTest, GetJsonString) {
  write_text(file(), R"({"env":{"S":"text","N":5,"O":{}},"num":7})");
  struct Case {
    KeyPath keys;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"env", "S"}, "text"},       {{"env", "N"}, std::nullopt}, {{"env", "O"}, std::nullopt},
      {{"env", "X"}, std::nullopt}, {{"num", "x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_json_string(file(), c.keys), c.expected);
  EXPECT_EQ(get_json_string(home_ / "missing.json", {"env", "S"}), std::nullopt);
  write_text(file(), "{broken");
  EXPECT_EQ(get_json_string(file(), {"env", "S"}), std::nullopt);
}

}  // namespace
}  // namespace corvel::config
