// The environment variables that a process started for an agent receives, read from that
// agent's configuration at the moment of the call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::config {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// "codex": OPENAI_CORVEL_API_KEY from ~/.codex/.env; "claude": ANTHROPIC_AUTH_TOKEN,
// ANTHROPIC_MODEL, ANTHROPIC_BASE_URL and API_TIMEOUT_MS (string members of `env` in
// ~/.claude/settings.json), in that order; any other name: nothing. Pairs this process's own
// environment already holds with the same value are left out. Never fails.
EnvPairs agent_terminal_env(std::string_view agent);

// The pairs, in order, whose value this process's environment does not already hold.
EnvPairs retain_changed_env(EnvPairs pairs);

}  // namespace corvel::config
