// Pinned projects of the session history view: an ordered list of project paths per provider,
// kept in session-history.json in the folder "quorvane" of the roaming folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvel::sessions {

struct SessionHistorySettings {
  // Provider key -> project paths, most recently pinned first.
  std::map<std::string, std::vector<std::string>> pinned_projects;

  bool operator==(const SessionHistorySettings&) const = default;
};

// roaming/quorvane/session-history.json (home/quorvane/... when there is no roaming folder).
Result<std::filesystem::path> session_history_settings_path();

// The record in the file; a file that does not exist gives the empty record.
Result<SessionHistorySettings> load_session_history_settings(const std::filesystem::path& file);

// The record from the file's text; the error is the reader's message.
Result<SessionHistorySettings> parse_session_history_settings(std::string_view text);

// Two-space indented JSON holding only `pinned_projects`, without a final line break.
Result<std::string> dump_session_history_settings(const SessionHistorySettings& settings);

Result<std::vector<std::string>> list_pinned_session_projects(std::string_view provider);

// Removes every entry equal to the trimmed path and, when pinning, puts it first; writes the
// file and returns the provider's new list.
Result<std::vector<std::string>> set_session_project_pinned(std::string_view provider,
                                                            std::string_view project_path,
                                                            bool pinned);

}  // namespace corvel::sessions
