// Agent session history, read side: finds the conversation files that Codex and Claude Code keep
// under the home folder, reads each session's identifier, working folder and title, and lists
// them newest first. Each file is streamed and read only as far as its result needs (its
// encoding is still checked to the end); what a listing read is kept, keyed by path, size and
// last write time, so the next listing reads only the files that changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/sessions/jsonl_reader.h"
#include "common/result.h"

namespace corvel::sessions {

// Titles longer than this many characters (Unicode scalar values) are cut and get "...".
inline constexpr size_t SESSION_TITLE_MAX_CHARS = 96;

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

// Session identifier -> title, both non-empty and trimmed.
using TitleIndex = std::unordered_map<std::string, std::string>;

using SessionParser = std::optional<SessionSummary> (*)(const std::filesystem::path& file,
                                                        const TitleIndex& index);

// What a session file says of its session, apart from the title index.
struct SessionFileFacts {
  std::string session_id;    // trimmed
  std::string project_path;  // trimmed
  // The file's own title, normalised; nothing gives the provider's default title. Known only
  // when title_read is true: the file is not searched for a title the index already has.
  std::optional<std::string> title;
  bool title_read = false;

  bool operator==(const SessionFileFacts&) const = default;
};

// The title index as a listing knows it while it reads the session files, which it starts
// before the index itself has been read: null until then. A file read meanwhile is searched
// for its own title as if the index had none, and the index is asked again as the reading goes
// on (the facts tell whether the title was read).
using TitleIndexSoFar = std::function<const TitleIndex*()>;

// Reads one session file as far as its facts need. Error: the file could not be opened or read;
// nothing: it is not a usable session (not UTF-8 throughout, or no identifying line).
using SessionFileReader = Result<std::optional<SessionFileFacts>> (*)(
    const std::filesystem::path& file, const TitleIndex& index, ReaderLimits limits);
using SessionFileReaderSoFar = Result<std::optional<SessionFileFacts>> (*)(
    const std::filesystem::path& file, const TitleIndexSoFar& index, ReaderLimits limits);

// One agent whose sessions are listed. All folders and files are relative to the home folder.
struct SessionProvider {
  std::string_view name;           // the lowered provider argument
  std::string_view agent_folder;   // in the home folder
  std::string_view index_file;     // in the agent folder
  std::string_view index_key;      // member of an index line holding the session identifier
  std::string_view index_title;    // member of an index line holding the title
  std::string_view session_root;   // in the agent folder
  std::string_view default_title;  // when neither index nor file gives one
  SessionParser parse;
  SessionFileReaderSoFar read;
};

// The provider with exactly this (already lowered) name, or null.
const SessionProvider* find_session_provider(std::string_view lowered);

// The home folder's session root of a provider, e.g. home/.codex/sessions.
std::filesystem::path session_root_of(const SessionProvider& provider,
                                      const std::filesystem::path& home);

// The error text for a provider name that is neither "codex" nor "claude".
std::string unsupported_provider_message(std::string_view lowered);

// Lowers ASCII capitals (nothing is trimmed) and accepts "codex" and "claude".
Result<std::string> parse_session_provider(std::string_view provider);

// The title index of one index file; an unreadable file gives an empty index. A large file is
// read in parts on up to `threads` threads.
TitleIndex read_session_index(const std::filesystem::path& file, std::string_view key_member,
                              std::string_view title_member, ReaderLimits limits = {},
                              size_t threads = 1);

// Every file below the root whose extension is exactly "jsonl", depth first in listing order.
// Linked folders are not entered; a missing or unreadable root gives an empty list.
std::vector<std::filesystem::path> collect_session_files(const std::filesystem::path& root);
void walk_session_dir(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

Result<std::optional<SessionFileFacts>> read_codex_session(const std::filesystem::path& file,
                                                           const TitleIndex& index,
                                                           ReaderLimits limits = {});
Result<std::optional<SessionFileFacts>> read_codex_session(const std::filesystem::path& file,
                                                           const TitleIndexSoFar& index,
                                                           ReaderLimits limits = {});
Result<std::optional<SessionFileFacts>> read_claude_session(const std::filesystem::path& file,
                                                            const TitleIndex& index,
                                                            ReaderLimits limits = {});
Result<std::optional<SessionFileFacts>> read_claude_session(const std::filesystem::path& file,
                                                            const TitleIndexSoFar& index,
                                                            ReaderLimits limits = {});

std::optional<SessionSummary> parse_codex_session(const std::filesystem::path& file,
                                                  const TitleIndex& index);
std::optional<SessionSummary> parse_claude_session(const std::filesystem::path& file,
                                                   const TitleIndex& index);

// Trimmed, cut to SESSION_TITLE_MAX_CHARS characters followed by "..." when longer; nothing
// for nothing or blank text.
std::optional<std::string> normalize_session_title(std::optional<std::string_view> text);

// Fills in the file times and the project name.
SessionSummary build_session_summary(std::string_view provider, std::string session_id,
                                     std::string project_path, std::string title,
                                     const std::filesystem::path& file);

// All sessions of one provider, newest `updated_at` first, sessions without it last, ties in
// walk order.
Result<std::vector<SessionSummary>> list_session_history(std::string_view provider);

// --- Helpers shared with the pin and deletion commands ---

// The last ordinary component of a '/'-separated path ("/a/b/" gives "b"); nothing for "/",
// "", "." or a path ending in "..".
std::optional<std::string_view> final_path_name(std::string_view path);

// True when the text after the last "." of the name is exactly "jsonl"; a name whose only "."
// is its first character has no extension.
bool has_jsonl_extension(std::string_view file_name);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvel::sessions
