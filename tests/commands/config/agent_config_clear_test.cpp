// Clearing the agents' configurations, reading back what is in force, and the variables a
// terminal of an agent gets.
#include <fmt/format.h>

#include "agent_config_fixture.h"
#include "commands/config/agent_config.h"
#include "commands/config/agent_env.h"
#include "commands/config/operations.h"
#include "config_test_support.h"
#include "platform/user_env.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::AgentConfigTest;
using corvel::testing::kCodexSandboxBlock;
using corvel::testing::kOrigin;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

// A clear takes away what the apply wrote that carries the key or points at the service: the
// settings' members (the file saved first) and all four user variables. Nothing of it is left in
// force for a new login or a terminal.
TEST_F(AgentConfigTest, ClearClaude) {
  // No settings file: the variables still leave the store, and the command succeeds.
  ASSERT_TRUE(platform::set_user_variable("ANTHROPIC_MODEL", "m0"));
  ASSERT_TRUE(platform::set_user_variable("ANTHROPIC_AUTH_TOKEN", "t0"));
  ASSERT_TRUE(platform::set_user_variable("EDITOR", "vi"));
  ASSERT_TRUE(clear_agent_config("claude"));
  EXPECT_EQ(read_text(store()), "EDITOR=\"vi\"\n");
  EXPECT_FALSE(fs::exists(claude()));

  ASSERT_TRUE(apply_agent_config("claude", "sk", "m"));
  advance(1);
  ASSERT_TRUE(clear_agent_config("claude"));
  EXPECT_EQ(read_text(claude()), "{\n  \"env\": {}\n}");
  EXPECT_EQ(read_text(store()), "EDITOR=\"vi\"\n");
  EXPECT_NE(read_text(claude().string() + ".bak.20250102030406").find("\"sk\""), std::string::npos);
  auto configs = to_reply(get_agent_configs());
  ASSERT_TRUE(configs);
  EXPECT_EQ((*configs)["claude"].dump(), R"j({"api_key":null,"base_url":null,"model":null})j");
  EXPECT_TRUE(agent_terminal_env("claude").empty());
}

// A Codex clear takes the key's line out of .env (saved first in a backup of the file); the
// other lines stay, and so does what the clear leaves in config.toml.
TEST_F(AgentConfigTest, ClearCodex) {
  // No config.toml: the variable still leaves the store, and the command succeeds.
  ASSERT_TRUE(platform::set_user_variable("OPENAI_CORVEL_API_KEY", "k0"));
  ASSERT_TRUE(clear_agent_config("codex"));
  EXPECT_EQ(read_text(store()), "");
  EXPECT_FALSE(fs::exists(codex_config()));
  EXPECT_FALSE(fs::exists(codex_env()));

  write_text(codex_config(), "# mine\n[other]\nmodel = \"keep\"\n");
  write_text(codex_env(), "OTHER_TOOL_TOKEN=keep\n");
  ASSERT_TRUE(apply_agent_config("codex", "sk", "m"));
  advance(1);
  ASSERT_TRUE(clear_agent_config("codex"));
  EXPECT_EQ(read_text(codex_config()),
            "# mine\nsandbox_mode = \"workspace-write\"\n\n[other]\nmodel = \"keep\"\n\n"
            "[model_providers.corvel]\n\n" +
                std::string(kCodexSandboxBlock));
  EXPECT_EQ(read_text(codex_env()), "OTHER_TOOL_TOKEN=keep\n");
  EXPECT_EQ(read_text(codex_env().string() + ".bak.20250102030406"),
            "OTHER_TOOL_TOKEN=keep\nOPENAI_CORVEL_API_KEY = sk\n");
  EXPECT_EQ(read_text(store()), "");
  auto configs = to_reply(get_agent_configs());
  ASSERT_TRUE(configs);
  EXPECT_TRUE((*configs)["codex"]["api_key"].is_null());
  EXPECT_TRUE(agent_terminal_env("codex").empty());

  // Only .env, with the key: the line goes, also without a config.toml.
  fs::remove(codex_config());
  ASSERT_TRUE(apply_agent_config("codex", "sk2", "m"));
  fs::remove(codex_config());
  advance(1);
  ASSERT_TRUE(clear_agent_config("codex"));
  EXPECT_EQ(read_text(codex_env()), "OTHER_TOOL_TOKEN=keep\n");
}

TEST_F(AgentConfigTest, ClearOpenCodeKeepsEmptyObjects) {
  ASSERT_TRUE(clear_agent_config("opencode"));
  EXPECT_FALSE(fs::exists(opencode()));
  write_text(opencode(), R"j({"theme":"x"})j");
  ASSERT_TRUE(apply_agent_config("opencode", "sk", "m"));
  ASSERT_TRUE(clear_agent_config("opencode"));
  EXPECT_EQ(read_text(opencode()),
            "{\n  \"provider\": {\n    \"openai\": {\n      \"options\": {}\n    }\n  },\n"
            "  \"theme\": \"x\"\n}");
}

TEST_F(AgentConfigTest, GetAgentConfigs) {
  auto empty = to_reply(get_agent_configs());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"j({"claude":{"api_key":null,"base_url":null,"model":null},)j"
                           R"j("codex":{"api_key":null,"base_url":null,"model":null}})j");

  write_text(claude(),
             R"j({"model":"top","env":{"ANTHROPIC_AUTH_TOKEN":"sk-c","ANTHROPIC_BASE_URL":5}})j");
  write_text(codex_config(),
             "model = \"gpt-5.5\"\n[model_providers.corvel]\nbase_url = 'https://b/v1'\n");
  write_text(codex_env(), "OPENAI_CORVEL_API_KEY=\n");
  auto configs = to_reply(get_agent_configs());
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->dump(),
            R"j({"claude":{"api_key":"sk-c","base_url":null,"model":"top"},)j"
            R"j("codex":{"api_key":"","base_url":"https://b/v1","model":"gpt-5.5"}})j");

  write_text(claude(), "{broken");
  auto broken = to_reply(get_agent_configs());
  ASSERT_TRUE(broken);
  EXPECT_EQ((*broken)["claude"].dump(), R"j({"api_key":null,"base_url":null,"model":null})j");
}

TEST_F(AgentConfigTest, AgentTerminalEnv) {
  write_text(claude(), R"j({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-c","ANTHROPIC_MODEL":"m",)j"
                       R"j("API_TIMEOUT_MS":3000000,"ANTHROPIC_BASE_URL":"https://b"}})j");
  write_text(codex_env(), "OPENAI_CORVEL_API_KEY = sk-x\n");
  EXPECT_EQ(agent_terminal_env("claude"), (EnvPairs{{"ANTHROPIC_AUTH_TOKEN", "sk-c"},
                                                    {"ANTHROPIC_MODEL", "m"},
                                                    {"ANTHROPIC_BASE_URL", "https://b"}}));
  EXPECT_EQ(agent_terminal_env("codex"), (EnvPairs{{"OPENAI_CORVEL_API_KEY", "sk-x"}}));
  EXPECT_EQ(agent_terminal_env("opencode"), EnvPairs{});
  EXPECT_EQ(agent_terminal_env("Claude"), EnvPairs{});

  {
    const ScopedEnv same("OPENAI_CORVEL_API_KEY", "sk-x");
    EXPECT_EQ(agent_terminal_env("codex"), EnvPairs{});
    const ScopedEnv same_model("ANTHROPIC_MODEL", "m");
    EXPECT_EQ(agent_terminal_env("claude"),
              (EnvPairs{{"ANTHROPIC_AUTH_TOKEN", "sk-c"}, {"ANTHROPIC_BASE_URL", "https://b"}}));
  }
  {
    const ScopedEnv different("OPENAI_CORVEL_API_KEY", "sk-other");
    EXPECT_EQ(agent_terminal_env("codex"), (EnvPairs{{"OPENAI_CORVEL_API_KEY", "sk-x"}}));
  }
  write_text(codex_env(), "OPENAI_CORVEL_API_KEY=\n");
  EXPECT_EQ(agent_terminal_env("codex"), (EnvPairs{{"OPENAI_CORVEL_API_KEY", ""}}));
  fs::remove(codex_env());
  write_text(claude(), "not json");
  EXPECT_EQ(agent_terminal_env("codex"), EnvPairs{});
  EXPECT_EQ(agent_terminal_env("claude"), EnvPairs{});
}

}  // namespace
}  // namespace corvel::config
