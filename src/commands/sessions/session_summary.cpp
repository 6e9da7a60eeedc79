/*
 * Builds the front end's record of one session from a file's facts, the title index and the file's
 * times. It also turns that record into JSON with keys in field order and missing times as null.
 */
#include "commands/sessions/session_summary.h"

#include <utility>

#include "commands/sessions/session_paths.h"
#include "common/strings.h"

namespace corvel::sessions {
namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const SessionSummary& summary) {
  const auto time = [](const std::optional<int64_t>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provider"] = summary.provider;
  out["session_id"] = summary.session_id;
  out["project_path"] = summary.project_path;
  out["project_name"] = summary.project_name;
  out["title"] = summary.title;
  out["jsonl_path"] = summary.jsonl_path;
  out["created_at"] = time(summary.created_at);
  out["updated_at"] = time(summary.updated_at);
  return out;
}

SessionSummary summarize_session(const SessionProvider& provider, SessionFileFacts facts,
                                 const TitleIndex& index, const fs::path& file,
                                 const FileTimes& times) {
  SessionSummary summary;
  summary.provider = std::string(provider.name);
  // The index title wins even over a title the file itself gave. The lookup must come before
  // `session_id` is moved out below.
  const auto indexed = index.find(facts.session_id);
  if (indexed != index.end()) {
    summary.title = indexed->second;
  } else {
    summary.title = std::move(facts.title).value_or(std::string(provider.default_title));
  }
  summary.session_id = std::move(facts.session_id);
  // `name` points into `facts.project_path`, so `project_name` must be copied before
  // `project_path` is moved. "/home/u/proj/" gives "proj", while "/" or a blank last name falls
  // back to the whole path.
  const auto name = final_path_name(facts.project_path);
  summary.project_name =
      name && !trim(*name).empty() ? std::string(*name) : std::string(facts.project_path);
  summary.project_path = std::move(facts.project_path);
  summary.jsonl_path = path_text(file);
  summary.created_at = times.created_at;
  summary.updated_at = times.updated_at;
  return summary;
}

}  // namespace corvel::sessions
