// Applying an API key and a model to Claude Code, Codex or OpenCode, clearing them, and
// reading back what is in force.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::config {

// The user environment variables of Claude Code, in the order they are set.
inline constexpr std::array<std::string_view, 4> kClaudeEnvNames = {
    "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_BASE_URL", "API_TIMEOUT_MS"};
inline constexpr std::string_view kClaudeTimeoutMs = "3000000";

struct AgentConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};

Status apply_agent_config(std::string_view agent, std::string_view api_key, std::string_view model);
Status clear_agent_config(std::string_view agent);
AgentConfig claude_agent_config();
AgentConfig codex_agent_config();

}  // namespace corvel::config
