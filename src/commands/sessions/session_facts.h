// What a session file says of its session, and what the Codex and Claude Code readers share:
// the identity of a session, the normalised title, the end of a read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/sessions/jsonl/jsonl_reader.h"
#include "commands/sessions/title_index.h"
#include "common/result.h"

namespace corvel::sessions {

// Titles longer than this many characters (Unicode scalar values) are cut and get "...".
inline constexpr size_t SESSION_TITLE_MAX_CHARS = 96;

// Trimmed, cut to SESSION_TITLE_MAX_CHARS characters followed by "..." when longer; nothing
// for nothing or blank text.
std::optional<std::string> normalize_session_title(std::optional<std::string_view> text);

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
    const std::filesystem::path& file, const TitleIndexSoFar& index, ReaderLimits limits);

// --- Shared by the readers of the two agents' files ---

// The members that identify a session.
inline constexpr std::string_view kCwdNeedle = "\"cwd\"";

struct SessionIdentity {
  std::string session_id;
  std::string project_path;
};

// The trimmed identifier and working folder when both are strings that are not blank.
std::optional<SessionIdentity> identity_of(const std::string* id, const std::string* cwd);

// A member found as a string, as text.
std::optional<std::string_view> string_member(const std::string* text);

// True when the session is identified and the index, as far as it is known yet, has its title.
bool index_holds(const TitleIndexSoFar& index, const std::optional<SessionIdentity>& identity);

// Whether a file read so far and stopped is a usable session, given what was found.
Result<std::optional<SessionFileFacts>> facts_at_end(JsonlReader& reader,
                                                     std::optional<SessionIdentity> identity,
                                                     std::optional<std::string> title,
                                                     bool title_read);

}  // namespace corvel::sessions
