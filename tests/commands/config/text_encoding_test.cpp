// Settings files that are not UTF-8 text, or hold a NUL byte: every edit refuses them and leaves
// them as they are.
#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <vector>

#include "agent_config_fixture.h"
#include "commands/config/agent_config.h"
#include "commands/config/operations.h"
#include "config_test_support.h"
#include "platform/user_env.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::AgentConfigTest;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::write_text;

constexpr const char* kUrl = "https://mirror.example/simple/";
constexpr std::string_view kText = "# mine\nkey = \"value\"\n";

// ASCII text in UTF-16 or UTF-32 (`width` bytes a character), led by the encoding's mark.
std::string encode(std::string_view ascii, size_t width, bool little_endian) {
  std::string out;
  // The byte-order mark U+FEFF goes first, then each ASCII byte as its own code point. Each code
  // point is split into `width` bytes, lowest byte first when little-endian: 'k' (0x6B) at width 2
  // gives 6B 00, or 00 6B big-endian, and the mark gives FF FE or FE FF.
  for (const char32_t c : U"\uFEFF" + std::u32string(ascii.begin(), ascii.end())) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (little_endian ? i : width - 1 - i);
      out += static_cast<char>((c >> shift) & 0xFF);
    }
  }
  return out;
}

// One file content, a name for the trace, and the exact text a refused edit must answer with.
struct Sample {
  const char* name;
  std::string bytes;
  std::string error;  // what an edit of a line file answers
};

// The four marked samples are refused by their encoding. The last sample has no mark but holds
// bytes that are not valid UTF-8 on its second line, so its error names that line.
const Sample kSamples[] = {
    {"utf-16 le", encode(kText, 2, true),
     "读取文件失败: the file is UTF-16 (little-endian) text, not UTF-8"},
    {"utf-16 be", encode(kText, 2, false),
     "读取文件失败: the file is UTF-16 (big-endian) text, not UTF-8"},
    {"utf-32 le", encode(kText, 4, true),
     "读取文件失败: the file is UTF-32 (little-endian) text, not UTF-8"},
    {"utf-32 be", encode(kText, 4, false),
     "读取文件失败: the file is UTF-32 (big-endian) text, not UTF-8"},
    {"gbk comment", "key = \"value\"\n# \xD6\xD0\xCE\xC4\n",
     "读取文件失败: the file is not UTF-8 text (line 2)"},
};

// Valid UTF-8 that holds a NUL byte, which no settings text holds: UTF-16 or UTF-32 without a
// byte-order mark (ASCII text, so NUL bytes between its characters) and a NUL inside a line.
const Sample kNulSamples[] = {
    {"utf-16 le without a mark", encode(kText, 2, true).substr(2),
     "读取文件失败: the file holds a NUL byte (line 1)"},
    {"utf-16 be without a mark", encode(kText, 2, false).substr(2),
     "读取文件失败: the file holds a NUL byte (line 1)"},
    {"utf-32 le without a mark", encode(kText, 4, true).substr(4),
     "读取文件失败: the file holds a NUL byte (line 1)"},
    {"nul in a line", std::string("# mine\nkey = \"va\0lue\"\n", 22),
     "读取文件失败: the file holds a NUL byte (line 2)"},
};

// A command's error text, or "success".
std::string outcome(const Status& status) {
  // Turns a successful Status into one fixed word, so a single string comparison checks success
  // and error alike.
  return status ? "success" : status.error();
}

// The names of the files in a folder, its folders left out.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& name : names_in(dir)) {
    // Only regular files count. Folders beside a settings file are left out of the comparison, and
    // the clearing loop in the tests leaves them in place.
    if (fs::is_regular_file(dir / name)) files.insert(name);
  }
  return files;
}

// The three mirror settings files: npm's in the fixture's home folder, and pip's and uv's under
// its xdg_ folder.
class TextEncodingTest : public AgentConfigTest {
 protected:
  fs::path npmrc() const { return home_ / ".npmrc"; }
  fs::path pip_conf() const { return xdg_ / "pip" / "pip.conf"; }
  fs::path uv_toml() const { return xdg_ / "uv" / "uv.toml"; }
};

TEST_F(TextEncodingTest, EditsRefuseFilesThatAreNotUtf8AndLeaveThemAsTheyWere) {
  // Each row names the one file its edit reads. The two codex apply rows run the same command
  // against different files, so either file alone being unreadable must stop it.
  const struct {
    const char* name;
    fs::path file;
    std::function<Status()> run;
    bool backs_up_first;  // the mirror setters back the file up before they read it
  } edits[] = {
      {"npm mirror", npmrc(), [] { return set_mirror("npm", kUrl); }, true},
      {"pip mirror", pip_conf(), [] { return set_mirror("pip", kUrl); }, true},
      {"uv mirror", uv_toml(), [] { return set_mirror("uv", kUrl); }, true},
      {"codex apply, config.toml", codex_config(),
       [] { return apply_agent_config("codex", "sk", "m"); }, false},
      {"codex apply, .env", codex_env(), [] { return apply_agent_config("codex", "sk", "m"); },
       false},
      {"codex clear, config.toml", codex_config(), [] { return clear_agent_config("codex"); },
       false},
  };
  // Gives the store content before any edit, so the check after each edit would catch a write by
  // apply or clear.
  ASSERT_TRUE(platform::set_user_variable("OPENAI_CORVEL_API_KEY", "kept"));
  const std::string store_before = read_text(store());
  // Both sample tables run here. The line-based readers name either the encoding or the line at
  // fault.
  std::vector<Sample> samples(std::begin(kSamples), std::end(kSamples));
  samples.insert(samples.end(), std::begin(kNulSamples), std::end(kNulSamples));
  for (const auto& edit : edits) {
    for (const auto& sample : samples) {
      SCOPED_TRACE(fmt::format("{}: {}", edit.name, sample.name));
      // Removes every file beside the edited one, including backups from the previous sample, so
      // the name check below sees only what this edit made. Folders stay.
      for (const auto& name : files_in(edit.file.parent_path())) {
        fs::remove(edit.file.parent_path() / name);
      }
      write_text(edit.file, sample.bytes);
      EXPECT_EQ(outcome(edit.run()), sample.error);
      // The file is byte for byte as written, so a refusal never rewrites it, not even in part.
      EXPECT_EQ(read_text(edit.file), sample.bytes);
      std::set<std::string> expected_names{edit.file.filename().string()};
      if (edit.backs_up_first) {
        // The clock is not moved inside these loops, so every sample's backup has this one name.
        // Clearing the folder at the top of each round keeps an old backup from passing for a new
        // one.
        const std::string backup = edit.file.filename().string() + ".bak.20250102030405";
        EXPECT_EQ(read_text(edit.file.parent_path() / backup), sample.bytes);
        expected_names.insert(backup);
      }
      // No temporary or half-written file is left beside the settings file.
      EXPECT_EQ(files_in(edit.file.parent_path()), expected_names);
      EXPECT_EQ(read_text(store()), store_before);
    }
  }
}

// The agents' JSON files are refused by their reader, which takes UTF-8 only.
TEST_F(TextEncodingTest, JsonAgentFilesThatAreNotUtf8AreRefusedWithoutWriting) {
  const struct {
    const char* name;
    fs::path file;
    std::function<Status()> run;
  } edits[] = {
      {"claude apply", claude(), [] { return apply_agent_config("claude", "sk", "m"); }},
      {"claude clear", claude(), [] { return clear_agent_config("claude"); }},
      {"opencode apply", opencode(), [] { return apply_agent_config("opencode", "sk", "m"); }},
      {"opencode clear", opencode(), [] { return clear_agent_config("opencode"); }},
  };
  // As in the test above, a stored variable that the apply and clear commands must leave
  // untouched.
  ASSERT_TRUE(platform::set_user_variable("ANTHROPIC_MODEL", "kept"));
  const std::string store_before = read_text(store());
  for (const auto& edit : edits) {
    // Only the first table runs here. The JSON reader answers one fixed message for every one of
    // these samples, whatever the encoding.
    for (const auto& sample : kSamples) {
      SCOPED_TRACE(fmt::format("{}: {}", edit.name, sample.name));
      write_text(edit.file, sample.bytes);
      EXPECT_EQ(outcome(edit.run()), "读取配置文件失败: stream did not contain valid UTF-8");
      EXPECT_EQ(read_text(edit.file), sample.bytes);
      // The folder holds only the settings file: no backup and no partial write.
      EXPECT_EQ(files_in(edit.file.parent_path()),
                std::set<std::string>{edit.file.filename().string()});
      EXPECT_EQ(read_text(store()), store_before);
    }
  }
}

TEST_F(TextEncodingTest, SetAllMirrorsNamesTheToolWhoseFileIsRefusedAndSetsTheOthers) {
  const struct {
    const char* tool;
    fs::path file;
    std::string set_text;
  } tools[] = {
      {"npm", npmrc(), fmt::format("registry={}\n", kUrl)},
      {"pip", pip_conf(), fmt::format("[global]\nindex-url = {}\n", kUrl)},
      {"uv", uv_toml(), fmt::format("index-url = \"{}\"\n", kUrl)},
  };
  // The UTF-16 little-endian sample. Its line-file error is the text each refused tool must
  // report.
  const Sample& utf16 = kSamples[0];
  for (const auto& refused : tools) {
    SCOPED_TRACE(refused.tool);
    // Each round starts with none of the three files, then makes only one of them unreadable.
    for (const auto& tool : tools) fs::remove(tool.file);
    write_text(refused.file, utf16.bytes);
    // The command answers an error naming the refused tool, yet still writes the other two.
    EXPECT_EQ(outcome(set_all_mirrors(kUrl)),
              fmt::format("部分配置失败: {}: {}", refused.tool, utf16.error));
    for (const auto& tool : tools) {
      // Comparing addresses picks out the refused row. Its file keeps the UTF-16 bytes, and the
      // others hold exactly what set_all_mirrors writes into an absent file.
      EXPECT_EQ(read_text(tool.file), &tool == &refused ? utf16.bytes : tool.set_text) << tool.tool;
    }
    // Moves the fixture clock one step before the next round.
    advance(1);
  }
}

}  // namespace
}  // namespace corvel::config
