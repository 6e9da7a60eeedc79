// The fixture of the agent configuration tests: the agents' files in a temporary profile, and
// none of their variables inherited from the test's environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/settings.h"
#include "config_test_support.h"

namespace corvel::testing {

// The service origin that the agents' configurations point at.
inline const std::string kOrigin(settings::service_origin);

class AgentConfigTest : public ConfigTest {
 protected:
  // The variables are looked up in this process's environment: keep them out of it.
  ScopedEnv token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  ScopedEnv model_{"ANTHROPIC_MODEL", std::nullopt};
  ScopedEnv base_{"ANTHROPIC_BASE_URL", std::nullopt};
  ScopedEnv timeout_{"API_TIMEOUT_MS", std::nullopt};
  ScopedEnv codex_key_{"OPENAI_CORVEL_API_KEY", std::nullopt};

  std::filesystem::path claude() const { return home_ / ".claude" / "settings.json"; }
  std::filesystem::path opencode() const { return xdg_ / "opencode" / "opencode.json"; }
  std::filesystem::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  std::filesystem::path codex_env() const { return home_ / ".codex" / ".env"; }
};

}  // namespace corvel::testing
