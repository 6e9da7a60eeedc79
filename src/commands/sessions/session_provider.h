// The two agents whose sessions are listed (Codex and Claude Code), and the provider argument
// of the session commands that chooses one of them.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "commands/sessions/session_facts.h"
#include "common/result.h"

namespace corvel::sessions {

// One agent whose sessions are listed. All folders and files are relative to the home folder.
struct SessionProvider {
  std::string_view name;           // the lowered provider argument
  std::string_view agent_folder;   // in the home folder
  std::string_view index_file;     // in the agent folder
  std::string_view index_key;      // member of an index line holding the session identifier
  std::string_view index_title;    // member of an index line holding the title
  std::string_view session_root;   // in the agent folder
  std::string_view default_title;  // when neither index nor file gives one
  SessionFileReader read;
};

// Every provider, Codex first.
std::span<const SessionProvider> session_providers();

// The provider with exactly this (already lowered) name, or null.
const SessionProvider* find_session_provider(std::string_view lowered);

// The home folder's session root of a provider, e.g. home/.codex/sessions.
std::filesystem::path session_root_of(const SessionProvider& provider,
                                      const std::filesystem::path& home);

// The error text for a provider name that is neither "codex" nor "claude".
std::string unsupported_provider_message(std::string_view lowered);

// Lowers ASCII capitals (nothing is trimmed) and accepts "codex" and "claude".
Result<std::string> parse_session_provider(std::string_view provider);

}  // namespace corvel::sessions
