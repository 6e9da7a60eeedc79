#include "commands/sessions/session_facts.h"

#include <utility>

#include "common/strings.h"

namespace corvel::sessions {
namespace {

// Number of bytes taken by the first `count` characters of UTF-8 text, or npos when the text
// has no more than `count` characters.
size_t prefix_bytes_of_chars(std::string_view text, size_t count) {
  for (size_t i = 0, chars = 0; i < text.size(); ++chars) {
    if (chars == count) return i;
    i += utf8_step(text, i).length;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> normalize_session_title(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  const size_t cut = prefix_bytes_of_chars(trimmed, SESSION_TITLE_MAX_CHARS);
  if (cut == std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "...";
}

std::optional<SessionIdentity> identity_of(const std::string* id, const std::string* cwd) {
  if (id == nullptr || cwd == nullptr) return std::nullopt;
  SessionIdentity found{trim_copy(*id), trim_copy(*cwd)};
  if (found.session_id.empty() || found.project_path.empty()) return std::nullopt;
  return found;
}

std::optional<std::string_view> string_member(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

bool index_holds(const TitleIndexSoFar& index, const std::optional<SessionIdentity>& identity) {
  if (!identity) return false;
  const TitleIndex* known = index();
  return known != nullptr && known->contains(identity->session_id);
}

Result<std::optional<SessionFileFacts>> facts_at_end(JsonlReader& reader,
                                                     std::optional<SessionIdentity> identity,
                                                     std::optional<std::string> title,
                                                     bool title_read) {
  // Nothing after this point can change the identity or the title, but one byte that is not
  // UTF-8 still makes the file unusable: the rest is only checked, not split into lines.
  reader.finish();
  if (!reader.read_ok()) return fail("the file could not be read to its end");
  if (!reader.read_whole_valid() || !identity) return std::optional<SessionFileFacts>();
  return std::optional<SessionFileFacts>(SessionFileFacts{std::move(identity->session_id),
                                                          std::move(identity->project_path),
                                                          std::move(title), title_read});
}

}  // namespace corvel::sessions
