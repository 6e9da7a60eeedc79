// Pinned projects: the settings file, its reading rules and the pin and unpin command.
#include "commands/sessions/session_pins.h"

#include <string>
#include <vector>

#include "commands/sessions/operations.h"
#include "session_test_support.h"

namespace corvel::sessions {
namespace {
namespace fs = std::filesystem;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::SessionsTest;
using corvel::testing::write_text;
using Paths = std::vector<std::string>;

// Builds on SessionsTest's temporary home. settings_file() is the path the commands are expected
// to use while XDG_CONFIG_HOME points at xdg_, so each test starts with no settings file.
class SessionPinsTest : public SessionsTest {
 protected:
  fs::path settings_file() const { return xdg_ / "quorvane" / "session-history.json"; }

  // Runs the pin command and returns that provider's new list, with pinned = false unpinning. A
  // failure is recorded as a test failure and yields an empty list, so the caller's comparison
  // still runs and reports what differs.
  Paths pin(const char* provider, const char* path, bool pinned = true) {
    auto result = set_session_project_pinned(provider, path, pinned);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Paths{};
  }
  Paths pinned(const char* provider) {
    auto result = list_pinned_session_projects(provider);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Paths{};
  }
};

// With XDG_CONFIG_HOME set, the file lies below it. Once no_xdg takes the variable away, the path
// falls back to .config under the home folder, keeping the same folder and file name.
TEST_F(SessionPinsTest, SettingsFileLocation) {
  auto path = session_history_settings_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, settings_file());
  const ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(session_history_settings_path().value(),
            home_ / ".config" / "quorvane" / "session-history.json");
}

// Listing only reads. With no file, every provider, an upper-case name included, gives an empty
// list, and not even the settings folder is created.
TEST_F(SessionPinsTest, ListingWithoutFileCreatesNothing) {
  EXPECT_EQ(pinned("codex"), Paths{});
  EXPECT_EQ(pinned("CLAUDE"), Paths{});
  EXPECT_FALSE(fs::exists(xdg_ / "quorvane"));
}

// Each pin goes to the front of its provider's list, so /work/b ends up ahead of /work/a. The path
// is trimmed of surrounding white space, the ideographic space U+3000 included, and the provider
// name is lower-cased. The file uses two-space indentation, sorts providers by key and has no
// final newline.
TEST_F(SessionPinsTest, PinningWritesTheFile) {
  EXPECT_EQ(pin("codex", "/work/a"), Paths{"/work/a"});
  EXPECT_EQ(pin("Codex", "  /work/b\u3000"), (Paths{"/work/b", "/work/a"}));
  EXPECT_EQ(pin("claude", "/work/c"), Paths{"/work/c"});
  EXPECT_EQ(read_text(settings_file()),
            "{\n"
            "  \"pinned_projects\": {\n"
            "    \"claude\": [\n"
            "      \"/work/c\"\n"
            "    ],\n"
            "    \"codex\": [\n"
            "      \"/work/b\",\n"
            "      \"/work/a\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // Pinning again moves the path to the front.
  EXPECT_EQ(pin("codex", "/work/a"), (Paths{"/work/a", "/work/b"}));
  // Reading the list back gives exactly what the pin command returned.
  EXPECT_EQ(pinned("codex"), (Paths{"/work/a", "/work/b"}));
  // Letter case and a trailing separator make different pins.
  EXPECT_EQ(pin("codex", "/Work/a/"), (Paths{"/Work/a/", "/work/a", "/work/b"}));
}

// Unpinning the only path, or a path never pinned, still writes an empty array under that
// provider. So every provider that a command touched keeps its key in the file.
TEST_F(SessionPinsTest, UnpinningKeepsTheProviderKey) {
  pin("claude", "/p");
  EXPECT_EQ(pin("claude", "/p", false), Paths{});
  EXPECT_EQ(pin("codex", "/never pinned", false), Paths{});
  EXPECT_EQ(read_text(settings_file()),
            "{\n  \"pinned_projects\": {\n    \"claude\": [],\n    \"codex\": []\n  }\n}");
}

TEST_F(SessionPinsTest, StoredListsAreReturnedAsTheyAre) {
  write_text(settings_file(), R"({"pinned_projects": {"codex": [" /a ", "/b", "/a", "/b"]},
                                  "theme": "dark", "pinned": 1})");
  // Stored lists come back untouched on reading: " /a " is not trimmed and the duplicates stay.
  EXPECT_EQ(pinned("codex"), (Paths{" /a ", "/b", "/a", "/b"}));
  EXPECT_EQ(pinned("claude"), Paths{});
  // A change removes every copy of the path and drops members the record does not have.
  EXPECT_EQ(pin("codex", "/b"), (Paths{"/b", " /a ", "/a"}));
  // Pinning "/b" removes both exact copies of it and puts one in front. " /a " differs from "/a",
  // so both stay, keeping their order.
  EXPECT_EQ(read_text(settings_file()),
            "{\n  \"pinned_projects\": {\n    \"codex\": [\n      \"/b\",\n      \" /a \",\n"
            "      \"/a\"\n    ]\n  }\n}");
  // An object without pinned_projects is valid and means that no provider has pins.
  write_text(settings_file(), R"({"other": true})");
  EXPECT_EQ(pinned("codex"), Paths{});
}

// Refused calls return a message and write nothing. A path made only of white space is refused.
// When both provider and path are bad, the provider's message comes first. The provider is
// lower-cased in the message but not trimmed, so "Codex " fails and is shown as "codex ".
TEST_F(SessionPinsTest, RefusedArguments) {
  auto blank = set_session_project_pinned("codex", " \t\u3000", true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "项目路径不能为空");
  // The provider is checked first.
  auto both = set_session_project_pinned("gpt", "  ", true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "不支持的会话类型: gpt");
  auto listed = list_pinned_session_projects("Codex ");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "不支持的会话类型: codex ");
  EXPECT_FALSE(fs::exists(settings_file()));
}

// For each malformed text, both commands fail with one and the same message: a fixed prefix
// carrying the file's path, then a non-empty reason. The pin command leaves the file's bytes as
// they were.
TEST_F(SessionPinsTest, MalformedFilesFailBothCommandsAndStayUntouched) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \n"},
      {"null", "null"},
      {"string", R"("pins")"},
      {"number", "3"},
      {"boolean", "true"},
      {"array", "[]"},
      {"pins null", R"({"pinned_projects": null})"},
      {"pins an array", R"({"pinned_projects": ["/a"]})"},
      {"list not an array", R"({"pinned_projects": {"codex": "/a"}})"},
      {"list with a number", R"({"pinned_projects": {"codex": ["/a", 1]}})"},
      {"duplicate pins member", R"({"pinned_projects": {}, "pinned_projects": {}})"},
      {"trailing text", R"({"pinned_projects": {}} x)"},
      {"trailing comma", R"({"pinned_projects": {},})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
  };
  const std::string prefix = "解析会话历史配置失败 " + settings_file().string() + ": ";
  for (const auto& c : cases) {
    write_text(settings_file(), c.text);
    auto listed = list_pinned_session_projects("codex");
    ASSERT_FALSE(listed) << c.name;
    EXPECT_TRUE(listed.error().starts_with(prefix)) << c.name << ": " << listed.error();
    EXPECT_GT(listed.error().size(), prefix.size()) << c.name;
    auto changed = set_session_project_pinned("codex", "/a", true);
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error(), listed.error()) << c.name;
    // Comparing the whole text shows that a failed pin neither rewrote nor reformatted the file.
    EXPECT_EQ(read_text(settings_file()), c.text) << c.name;
  }
}

// Exercises the parser alone, without the file-path prefix. Type errors name where the bad value
// sits, as pinned_projects.codex[1] for the second element. Syntax errors give a line and a
// column.
TEST(SessionPinsParse, MessagesNameWhatIsWrong) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"null", "invalid type: null, expected struct SessionHistorySettings"},
      {R"({"pinned_projects": {}, "pinned_projects": {}})", "duplicate field `pinned_projects`"},
      {R"({"pinned_projects": 1})",
       "pinned_projects: invalid type: number, expected an object of string arrays"},
      {R"({"pinned_projects": {"codex": ["/a", null]}})",
       "pinned_projects.codex[1]: invalid type: null, expected a string"},
      {"{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_session_history_settings(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
  // Nested members of the same name are no duplicates.
  auto nested = parse_session_history_settings(
      R"({"x": {"pinned_projects": 1}, "pinned_projects": {"claude": ["/c"]}})");
  // The member x is ignored whatever it holds, so its pinned_projects of 1 raises no type error
  // either.
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->pinned_projects.at("claude"), Paths{"/c"});
}

// Read failures carry their own prefix, apart from parse failures. They cover bytes that are not
// valid UTF-8 and a folder at the file's path. When a plain file stands where the settings folder
// belongs, creating the folder fails with a third prefix, and that file is left as it was.
TEST_F(SessionPinsTest, ReadAndFolderFailures) {
  write_text(settings_file(), "{\"pinned_projects\": {\"codex\": [\"caf\xE9\"]}}");
  auto not_utf8 = list_pinned_session_projects("codex");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "读取会话历史配置失败 " + settings_file().string() +
                                  ": stream did not contain valid UTF-8");

  fs::remove(settings_file());
  fs::create_directory(settings_file());
  auto folder = list_pinned_session_projects("codex");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(),
            "读取会话历史配置失败 " + settings_file().string() + ": Is a directory");

  fs::remove_all(xdg_ / "quorvane");
  write_text(xdg_ / "quorvane", "a file where the folder should be");
  auto created = set_session_project_pinned("codex", "/a", true);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("创建会话历史配置目录失败 " +
                                          (xdg_ / "quorvane").string() + ": "))
      << created.error();
  EXPECT_EQ(read_text(xdg_ / "quorvane"), "a file where the folder should be");
}

// When the settings path is a symbolic link, the pin command writes the new text into the link's
// target, and the path is still a link afterwards.
TEST_F(SessionPinsTest, LinkedSettingsFileStaysLinked) {
  const fs::path real = home_ / "dotfiles" / "session-history.json";
  write_text(real, "{}");
  fs::create_directories(settings_file().parent_path());
  fs::create_symlink(real, settings_file());
  pin("codex", "/a");
  EXPECT_TRUE(fs::is_symlink(settings_file()));
  EXPECT_EQ(read_text(real),
            "{\n  \"pinned_projects\": {\n    \"codex\": [\n      \"/a\"\n"
            "    ]\n  }\n}");
}

// The pin command stores the trimmed path, and listing returns that stored form.
TEST_F(SessionPinsTest, CommandsThroughTheOperations) {
  auto set = set_session_project_pinned("claude", " /x ", true);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, Paths{"/x"});
  auto listed = list_pinned_session_projects("claude");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Paths{"/x"});
}

}  // namespace
}  // namespace corvel::sessions
