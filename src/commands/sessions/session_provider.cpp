/*
 * Holds the fixed table of the two providers and looks them up by exact lowered name. The listing
 * depends on the table's order: it picks a provider's cache by its position here, so entries must
 * not be reordered or added without matching its cache count.
 */
#include "commands/sessions/session_provider.h"

#include <fmt/format.h>

#include <array>

#include "commands/sessions/claude_session.h"
#include "commands/sessions/codex_session.h"
#include "common/strings.h"

namespace corvel::sessions {
namespace fs = std::filesystem;
namespace {

// Fields follow `SessionProvider`'s order, so Codex sessions live under home/.codex/sessions and
// its titles come from home/.codex/session_index.jsonl.
const std::array<SessionProvider, 2> kProviders{{
    {"codex", ".codex", "session_index.jsonl", "id", "thread_name", "sessions",
     "Untitled Codex Session", read_codex_session},
    {"claude", ".claude", "history.jsonl", "sessionId", "display", "projects",
     "Untitled Claude Session", read_claude_session},
}};

}  // namespace

std::span<const SessionProvider> session_providers() {
  return kProviders;
}

const SessionProvider* find_session_provider(std::string_view lowered) {
  for (const auto& provider : kProviders) {
    if (provider.name == lowered) return &provider;
  }
  return nullptr;
}

fs::path session_root_of(const SessionProvider& provider, const fs::path& home) {
  return home / provider.agent_folder / provider.session_root;
}

std::string unsupported_provider_message(std::string_view lowered) {
  return fmt::format("不支持的会话类型: {}", lowered);
}

// "Codex" is accepted as "codex", but " codex" is rejected since nothing is trimmed. The error
// shows the lowered text.
Result<std::string> parse_session_provider(std::string_view provider) {
  std::string lowered = ascii_lower(provider);
  if (find_session_provider(lowered) == nullptr) {
    return fail(unsupported_provider_message(lowered));
  }
  return lowered;
}

}  // namespace corvel::sessions
