// One listed session as the front end receives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/sessions/session_facts.h"
#include "commands/sessions/session_provider.h"

namespace corvel::sessions {

// One listed session. Serialised with its keys in the order of the fields.
struct SessionSummary {
  std::string provider;      // "codex" or "claude"
  std::string session_id;    // trimmed
  std::string project_path;  // the session's working folder, trimmed
  std::string project_name;  // last folder name of project_path, else project_path
  std::string title;
  std::string jsonl_path;             // the session file, as text
  std::optional<int64_t> created_at;  // milliseconds since the Unix epoch
  std::optional<int64_t> updated_at;

  bool operator==(const SessionSummary&) const = default;
};

nlohmann::ordered_json to_json(const SessionSummary& summary);

// A session file's times, in milliseconds since the Unix epoch; absent before 1970.
struct FileTimes {
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
};

// The summary of a session file: the title from the index, else the file's own, else the
// provider's default; the project name from the working folder.
SessionSummary summarize_session(const SessionProvider& provider, SessionFileFacts facts,
                                 const TitleIndex& index, const std::filesystem::path& file,
                                 const FileTimes& times);

}  // namespace corvel::sessions
