/*
 * Tests that applying an agent configuration writes each agent's own file and user variables in
 * that agent's form, and that bad input is refused before anything is written. Every test runs in
 * AgentConfigTest, whose temporary profile holds the agents' files and whose clock gives each
 * backup one known stamp until advance moves it on by seconds. apply_agent_config and
 * clear_agent_config return a Status, and the tests compare its error text word for word.
 * read_text, names_in and file_mode read back what was left on disk. Claude and Codex also write
 * user variables into store(), with the earlier values saved under env_backups(); OpenCode writes
 * only its JSON file.
 */
#include "commands/config/agent_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "agent_config_fixture.h"
#include "commands/config/operations.h"
#include "config_test_support.h"
#include "platform/user_env.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::AgentConfigTest;
using corvel::testing::codex_provider_block;
using corvel::testing::file_mode;
using corvel::testing::kCodexRootBlock;
using corvel::testing::kCodexSandboxBlock;
using corvel::testing::kOrigin;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::write_text;

// The apply sets four env members and the same four user variables. Unrelated members, including a
// non-ASCII value, are kept, and the top-level model member is gone afterwards.
TEST_F(AgentConfigTest, ClaudeApplySetsEnvMembersAndVariablesKeepingTheRest) {
  write_text(claude(),
             R"j({"permissions":{"allow":["Bash(ls)"]},"model":"opus","env":{"KEEP":"我的值",)j"
             R"j("ANTHROPIC_MODEL":"old"},"theme":"dark"})j",
             0644);
  auto applied = apply_agent_config("claude", "sk-claude", "claude-sonnet-4-5");
  ASSERT_TRUE(applied) << applied.error();
  // Members come out sorted by name with two-space indentation, both at the top level and inside
  // env.
  EXPECT_EQ(read_text(claude()), fmt::format(R"j({{
  "env": {{
    "ANTHROPIC_AUTH_TOKEN": "sk-claude",
    "ANTHROPIC_BASE_URL": "{}",
    "ANTHROPIC_MODEL": "claude-sonnet-4-5",
    "API_TIMEOUT_MS": "3000000",
    "KEEP": "我的值"
  }},
  "permissions": {{
    "allow": [
      "Bash(ls)"
    ]
  }},
  "theme": "dark"
}})j",
                                             kOrigin));
  // It holds the key now: the owner's alone.
  EXPECT_EQ(file_mode(claude()), 0600);
  // Unlike the JSON, the store keeps the order in which the apply sets the variables, with each
  // value in double quotes.
  EXPECT_EQ(read_text(store()), fmt::format("ANTHROPIC_AUTH_TOKEN=\"sk-claude\"\n"
                                            "ANTHROPIC_MODEL=\"claude-sonnet-4-5\"\n"
                                            "ANTHROPIC_BASE_URL=\"{}\"\n"
                                            "API_TIMEOUT_MS=\"3000000\"\n",
                                            kOrigin));
  // Each variable gets its own saved file, named variable, stamp, then .bak, even though none of
  // the four was set before.
  EXPECT_EQ(names_in(env_backups()), (std::set<std::string>{
                                         "ANTHROPIC_AUTH_TOKEN.20250102030405.bak",
                                         "ANTHROPIC_MODEL.20250102030405.bak",
                                         "ANTHROPIC_BASE_URL.20250102030405.bak",
                                         "API_TIMEOUT_MS.20250102030405.bak",
                                     }));
  // Beside the settings file there is only its one backup; no temporary file is left behind.
  EXPECT_EQ(names_in(claude().parent_path()),
            (std::set<std::string>{"settings.json", "settings.json.bak.20250102030405"}));
}

// With no settings file there is nothing to copy, so no backup appears, and the new file is still
// created for the owner alone.
TEST_F(AgentConfigTest, ClaudeApplyOnFreshProfileCreatesPrivateSettings) {
  ASSERT_TRUE(apply_agent_config("claude", "sk", "m"));
  EXPECT_EQ(file_mode(claude()), 0600);
  EXPECT_FALSE(fs::exists(claude().string() + ".bak.20250102030405"));
}

// The store fails on its first variable, and the error names ANTHROPIC_AUTH_TOKEN, so that
// variable is the first one set. The settings file keeps its old text, yet its backup has been
// made all the same.
TEST_F(AgentConfigTest, ClaudeApplyLeavesSettingsUnchangedWhenTheStoreFails) {
  const std::string before = R"j({"env":{"ANTHROPIC_MODEL":"old"}})j";
  write_text(claude(), before);
  break_store();
  auto applied = apply_agent_config("claude", "sk-new", "new-model");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("设置环境变量 ANTHROPIC_AUTH_TOKEN 失败: "))
      << applied.error();
  EXPECT_EQ(read_text(claude()), before);
  EXPECT_EQ(read_text(claude().string() + ".bak.20250102030405"), before);
}

// The JSON reader accepts no comments, so this file is refused. Neither the file nor the store is
// touched, and the store is not even created.
TEST_F(AgentConfigTest, ClaudeApplyRefusesUnparsableSettingsWithoutWriting) {
  const std::string before = "{\n  // my comment\n  \"model\": \"opus\"\n}";
  write_text(claude(), before);
  auto applied = apply_agent_config("claude", "sk", "m");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("解析 JSON 失败: ")) << applied.error();
  EXPECT_EQ(read_text(claude()), before);
  EXPECT_FALSE(fs::exists(store()));
}

// A number wider than 64 bits and the trailing zero in 1.50 both survive the rewrite, so numbers
// keep their text as they were read.
TEST_F(AgentConfigTest, ClaudeApplyKeepsTheUsersNumbersAsWritten) {
  write_text(claude(), R"j({"limits":{"big":123456789012345678901234567890,"ratio":1.50}})j");
  ASSERT_TRUE(apply_agent_config("claude", "sk", "m"));
  const std::string written = read_text(claude());
  EXPECT_NE(written.find("\"big\": 123456789012345678901234567890"), std::string::npos) << written;
  EXPECT_NE(written.find("\"ratio\": 1.50"), std::string::npos) << written;
}

TEST_F(AgentConfigTest, DeeplyNestedFilesAreRefusedBeforeAnythingIsWritten) {
  // 100000 opening objects around an inner {} and 100000 closing braces: well-formed, but far
  // deeper than the 512 levels named in the error.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "{}" + std::string(100000, '}');
  // A variable is set beforehand so that the store has content whose bytes must come through each
  // refused command unchanged.
  ASSERT_TRUE(platform::set_user_variable("ANTHROPIC_MODEL", "kept"));
  const std::string store_before = read_text(store());
  // Every command that parses a JSON file, apply and clear alike, must stop at the depth check.
  const struct {
    const char* name;
    fs::path file;
    std::function<Status()> run;
  } cases[] = {
      {"claude apply", claude(), [] { return apply_agent_config("claude", "sk", "m"); }},
      {"claude clear", claude(), [] { return clear_agent_config("claude"); }},
      {"opencode apply", opencode(), [] { return apply_agent_config("opencode", "sk", "m"); }},
      {"opencode clear", opencode(), [] { return clear_agent_config("opencode"); }},
  };
  for (const auto& c : cases) {
    write_text(c.file, deep);
    auto result = c.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "解析 JSON 失败: nested deeper than 512 levels") << c.name;
    EXPECT_EQ(read_text(c.file), deep) << c.name;
    // The folder holds only the file itself, so the refusal comes before any backup or temporary
    // file is made.
    EXPECT_EQ(names_in(c.file.parent_path()), std::set<std::string>{c.file.filename().string()})
        << c.name << ": no backup, no temporary file";
    EXPECT_EQ(read_text(store()), store_before) << c.name;
    EXPECT_FALSE(fs::exists(env_backups())) << c.name;
  }
}

// Ten applies run without advancing the clock. Each one must leave at most five backups, stamp
// none later than now, and keep the state from just before it as the newest.
TEST_F(AgentConfigTest, BackupsInABurstOfAppliesNeverLieAboutTheTimeAndKeepTheLastState) {
  // Collects the 14-digit stamp after the prefix from each matching name and sorts them, so back()
  // is the newest.
  const auto stamps_in = [](const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> stamps;
    for (const auto& name : names_in(dir)) {
      if (name.starts_with(prefix)) stamps.push_back(name.substr(prefix.size(), 14));
    }
    std::sort(stamps.begin(), stamps.end());
    return stamps;
  };
  write_text(claude(), R"j({"theme":"dark"})j");
  for (int i = 0; i < 10; ++i) {
    const std::string before = read_text(claude());
    ASSERT_TRUE(apply_agent_config("claude", "sk", fmt::format("model-{}", i)));
    // Formatted in the same 14-digit form as the stamps, so comparing the strings compares the
    // times.
    const std::string now = format_local_time(corvel::now(), "%Y%m%d%H%M%S");
    const auto files = stamps_in(claude().parent_path(), "settings.json.bak.");
    ASSERT_FALSE(files.empty());
    EXPECT_LE(files.size(), 5u) << i;
    EXPECT_LE(files.back(), now) << i << ": a backup stamped in the future";
    // The state from just before this apply is the newest backup.
    EXPECT_EQ(read_text(claude().string() + ".bak." + files.back()), before) << i;
    // The saved values of ANTHROPIC_MODEL follow the same rules: at most five, none stamped after
    // now.
    const auto saved = stamps_in(env_backups(), "ANTHROPIC_MODEL.");
    EXPECT_LE(saved.size(), 5u) << i;
    EXPECT_LE(saved.back(), now) << i << ": a saved value stamped in the future";
  }
}

// A model without a slash gets openai/ put in front, a model with a slash is written as it is, and
// an empty model becomes openai/. The $ in the key is accepted here, although it is refused for
// agents that write user variables.
TEST_F(AgentConfigTest, OpenCodeApplySetsModelKeyAndOrigin) {
  struct Case {
    std::string model;
    std::string written;
  };
  const Case cases[] = {
      {"gpt-5.5", "openai/gpt-5.5"},
      {"anthropic/claude-x", "anthropic/claude-x"},
      {"", "openai/"},
  };
  for (const auto& c : cases) {
    // The file is rewritten for every case, so each apply starts from the same state. The old
    // model is replaced, while name and timeout are kept.
    write_text(
        opencode(),
        R"j({"$schema":"https://opencode.ai/config.json","provider":{"openai":{"name":"自定义",)j"
        R"j("options":{"timeout":600}}},"model":"x"})j");
    auto applied = apply_agent_config("opencode", "sk-$open", c.model);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(read_text(opencode()), fmt::format(R"j({{
  "$schema": "https://opencode.ai/config.json",
  "model": "{}",
  "provider": {{
    "openai": {{
      "name": "自定义",
      "options": {{
        "apiKey": "sk-$open",
        "baseURL": "{}",
        "timeout": 600
      }}
    }}
  }}
}})j",
                                                 c.written, kOrigin))
        << c.model;
  }
  EXPECT_FALSE(fs::exists(store()));  // OpenCode uses no user variable
}

TEST_F(AgentConfigTest, CodexApplyOnFreshProfileAndAgain) {
  // The model argument is not used for Codex: a second apply with another model gives the same
  // config.toml.
  ASSERT_TRUE(apply_agent_config("codex", "sk-codex", "ignored-model"));
  const std::string expected =
      std::string(kCodexRootBlock) + "\n" + codex_provider_block() + "\n" + kCodexSandboxBlock;
  EXPECT_EQ(read_text(codex_config()), expected);
  EXPECT_EQ(read_text(codex_env()), "OPENAI_CORVEL_API_KEY = sk-codex\n");
  EXPECT_EQ(file_mode(codex_env()), 0600);
  EXPECT_EQ(read_text(store()), "OPENAI_CORVEL_API_KEY=\"sk-codex\"\n");
  // On a fresh profile there was nothing to copy, so no backup sits beside the two new files.
  EXPECT_EQ(names_in(codex_config().parent_path()), (std::set<std::string>{"config.toml", ".env"}));

  // Moving the clock one second gives this command's backups a stamp of their own.
  advance(1);
  ASSERT_TRUE(apply_agent_config("codex", "sk-codex", "other"));
  EXPECT_EQ(read_text(codex_config()), expected);
  EXPECT_EQ(read_text(codex_env()), "OPENAI_CORVEL_API_KEY = sk-codex\n");
  // One backup of each file per command, holding the state from before it.
  EXPECT_EQ(names_in(codex_config().parent_path()),
            (std::set<std::string>{"config.toml", ".env", "config.toml.bak.20250102030406",
                                   ".env.bak.20250102030406"}));
  // The backup of config.toml holds exactly what the first apply wrote.
  EXPECT_EQ(read_text(home_ / ".codex" / "config.toml.bak.20250102030406"), expected);
}

TEST_F(AgentConfigTest, CodexApplyBacksUpEachFileOnceBeforeItsFirstChange) {
  // config.toml goes through several edits; its one backup holds it as it was before the command.
  write_text(codex_config(), "approval_policy = \"never\"\n");
  ASSERT_TRUE(apply_agent_config("codex", "sk", "m"));
  EXPECT_EQ(names_in(codex_config().parent_path()),
            (std::set<std::string>{"config.toml", "config.toml.bak.20250102030405", ".env"}));
  EXPECT_EQ(read_text(home_ / ".codex" / "config.toml.bak.20250102030405"),
            "approval_policy = \"never\"\n");
  // A file missing when the command began is not copied after it has been written either.
  EXPECT_FALSE(fs::exists(codex_env().string() + ".bak.20250102030405"));
}

// Comments at the top stay above the root block, and a root model line gives way to that block. An
// existing corvel provider section is rewritten in place, keeping its header comment, and the
// sandbox block follows it. CRLF input comes out with LF line ends. An array of tables is kept.
TEST_F(AgentConfigTest, CodexApplyGoldenFiles) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string provider = codex_provider_block();
  const Case cases[] = {
      {"comments stay first", "# my settings\n# second line\n\n[profiles.fast]\nmodel = \"o3\"\n",
       std::string("# my settings\n# second line\n") + kCodexRootBlock +
           "\n[profiles.fast]\nmodel = \"o3\"\n\n" + provider + "\n" + kCodexSandboxBlock},
      {"header with a trailing comment",
       "model = \"o3\"\n\n[model_providers.corvel] # ours\nname = \"old\"\n"
       "base_url = \"http://old/v1\"\n\n[other]\nx = 1\n",
       std::string(kCodexRootBlock) + "\n[model_providers.corvel] # ours\nname = \"corvel\"\n" +
           fmt::format("base_url = \"{}/v1\"\n", kOrigin) +
           "\nwire_api = \"responses\"\nenv_key = \"OPENAI_CORVEL_API_KEY\"\n\n" +
           kCodexSandboxBlock + "\n[other]\nx = 1\n"},
      {"CRLF input", "model = \"o3\"\r\n\r\n[model_providers.corvel]\r\nname = \"corvel\"\r\n",
       std::string(kCodexRootBlock) + "\n" + provider + "\n" + kCodexSandboxBlock},
      {"array of tables first", "[[mcp]]\nmodel = \"keep\"\n",
       std::string(kCodexRootBlock) + "\n[[mcp]]\nmodel = \"keep\"\n\n" + provider + "\n" +
           kCodexSandboxBlock},
  };
  for (const auto& c : cases) {
    write_text(codex_config(), c.before);
    auto applied = apply_agent_config("codex", "sk", "m");
    ASSERT_TRUE(applied) << c.name << ": " << applied.error();
    EXPECT_EQ(read_text(codex_config()), c.after) << c.name;
    // Moves the clock so that each case's backup gets its own stamp.
    advance(1);
  }
}

// The .env line is written before the store fails, so the key stays in .env even though the
// command reports an error.
TEST_F(AgentConfigTest, CodexStoreFailureIsReportedAndClearStopsBeforeTheFile) {
  break_store();
  auto applied = apply_agent_config("codex", "sk", "m");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("设置环境变量 OPENAI_CORVEL_API_KEY 失败: "))
      << applied.error();
  EXPECT_EQ(read_text(codex_env()), "OPENAI_CORVEL_API_KEY = sk\n");  // no rollback

  // A store that cannot be read: the variable is not known to be gone, so the file stays.
  fs::remove(xdg_ / "environment.d");
  fs::create_directories(store());
  const std::string before = read_text(codex_config());
  auto cleared = clear_agent_config("codex");
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("删除环境变量 OPENAI_CORVEL_API_KEY 失败: "))
      << cleared.error();
  // The clear stops on the store error before it edits config.toml.
  EXPECT_EQ(read_text(codex_config()), before);
}

TEST_F(AgentConfigTest, CodexEnvFileKeepsOtherLinesAndDropsRepeats) {
  // The input has CRLF line ends, a repeated key and mode 0640. The output has LF line ends, one
  // key line in the spaced form, the other line kept, and the mode narrowed to 0600.
  write_text(codex_env(), "A=1\r\nOPENAI_CORVEL_API_KEY=old\r\nOPENAI_CORVEL_API_KEY=older\r\n",
             0640);
  ASSERT_TRUE(apply_agent_config("codex", "sk-new", "m"));
  EXPECT_EQ(read_text(codex_env()), "A=1\nOPENAI_CORVEL_API_KEY = sk-new\n");
  EXPECT_EQ(file_mode(codex_env()), 0600);
}

// Control characters (newline, carriage return, tab, DEL) are refused in both the key and the
// model. Double quote, backslash, backtick and dollar are refused for agents that write user
// variables.
TEST_F(AgentConfigTest, UnsafeValuesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* agent;
    std::string key;
    std::string model;
    std::string error;
  };
  const Case cases[] = {
      {"codex", "sk\nOTHER=1", "m", "API Key 不能包含控制字符"},
      {"claude", "sk\r", "m", "API Key 不能包含控制字符"},
      {"opencode", "sk\t", "m", "API Key 不能包含控制字符"},
      {"claude", "sk", "m\nX=1", "模型名称不能包含控制字符"},
      {"opencode", "sk", "m\x7F", "模型名称不能包含控制字符"},
      {"claude", "sk$HOME", "m", "API Key 不能包含字符 \" \\ ` $（无法写入用户环境变量）"},
      {"codex", "sk\"x", "m", "API Key 不能包含字符 \" \\ ` $（无法写入用户环境变量）"},
      {"claude", "sk", "m`x`", "模型名称不能包含字符 \" \\ ` $（无法写入用户环境变量）"},
  };
  for (const auto& c : cases) {
    auto applied = apply_agent_config(c.agent, c.key, c.model);
    ASSERT_FALSE(applied) << c.agent;
    EXPECT_EQ(applied.error(), c.error) << c.agent;
  }
  // The home folder stays empty: none of the refused applies created even an agent's folder.
  EXPECT_EQ(names_in(home_), std::set<std::string>{});
}

// Names match exactly: a different letter case, a trailing space, an empty name and an unknown
// agent all fail. Apply and clear both give the same text, ending with the name as it was given.
TEST_F(AgentConfigTest, AgentNamesAreExact) {
  for (const char* name : {"Codex", "claude ", "", "gemini"}) {
    auto applied = apply_agent_config(name, "sk", "m");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), std::string("不支持的 agent: ") + name);
    auto cleared = clear_agent_config(name);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), std::string("不支持的 agent: ") + name);
  }
}

}  // namespace
}  // namespace corvel::config
