#include "commands/sessions/claude_session.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvel::sessions {
namespace fs = std::filesystem;

namespace {

// The member that carries the title for each kind of Claude Code title line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kClaudeTitleLines{{
    {"custom-title", "customTitle"},
    {"last-prompt", "lastPrompt"},
    {"ai-title", "aiTitle"},
}};
enum { kClaudeType, kClaudeSessionId, kClaudeCwd, kClaudeFirstTitle };

LineMembers claude_line() {
  return LineMembers({"type", "sessionId", "cwd", "customTitle", "lastPrompt", "aiTitle"});
}

// "custom-title" and "ai-title" end in the first needle, "last-prompt" in the second: two
// searches instead of three.
constexpr std::string_view kTitleNeedle = "-title\"";
constexpr std::string_view kPromptNeedle = "-prompt\"";

bool may_give_claude_title(JsonlReader& reader, const JsonlLine& line) {
  return reader.may_hold_any(line, {kTitleNeedle, kPromptNeedle});
}

// The next line that may give a title, or also identify the session while it is not known.
std::optional<JsonlLine> next_claude_line(JsonlReader& reader, bool identified,
                                          const std::function<bool()>& enough = {}) {
  return identified ? reader.next_holding({kTitleNeedle, kPromptNeedle}, enough)
                    : reader.next_holding({kTitleNeedle, kPromptNeedle, kCwdNeedle});
}

// The title a parsed line gives, when its `sessionId` is a string (equal to `id` when given).
std::optional<std::string> claude_title(const LineMembers& line,
                                        std::optional<std::string_view> id) {
  const std::string* session = line.top(kClaudeSessionId);
  const std::string* type = line.top(kClaudeType);
  if (session == nullptr || type == nullptr || (id && *session != *id)) return std::nullopt;
  for (size_t i = 0; i < kClaudeTitleLines.size(); ++i) {
    if (*type == kClaudeTitleLines[i].first) {
      return normalize_session_title(string_member(line.top(kClaudeFirstTitle + i)));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<SessionFileFacts>> read_claude_session(const fs::path& file,
                                                            const TitleIndexSoFar& index,
                                                            ReaderLimits limits) {
  auto reader = JsonlReader::open(file, limits);
  if (!reader) return fail(std::move(reader.error()));
  // The identity is the first line with `sessionId` and `cwd`; the title, unless the index has
  // one, comes from the first title line of that session, searched from the top. A title line
  // above the identifying line can only be judged once the identifier is known: the first such
  // line is remembered, and the lines from it down to the identifying line are read again then.
  LineMembers line = claude_line();
  std::optional<SessionIdentity> identity;
  std::optional<std::string> title;
  std::optional<uint64_t> title_line_above;
  const std::function<bool()> indexed = [&] { return index_holds(index, identity); };
  while (const auto next = next_claude_line(*reader, identity.has_value(), indexed)) {
    const bool titled = may_give_claude_title(*reader, *next);
    if (!titled && (identity || !reader->may_hold_any(*next, {kCwdNeedle}))) continue;
    if (!reader->parse(*next, line)) continue;
    if (!identity) {
      identity = identity_of(line.top(kClaudeSessionId), line.top(kClaudeCwd));
      if (!identity) {
        if (!title_line_above && titled && claude_title(line, std::nullopt)) {
          title_line_above = next->offset;
        }
        continue;
      }
      if (indexed()) break;
      if (title_line_above) {
        auto above = reader->lines_between(*title_line_above, next->offset);
        LineMembers earlier = claude_line();
        while (const auto before = next_claude_line(above, true)) {
          if (!may_give_claude_title(above, *before) || !above.parse(*before, earlier)) continue;
          title = claude_title(earlier, identity->session_id);
          if (title) break;
        }
        if (title) break;
      }
    }
    title = claude_title(line, identity->session_id);
    if (title) break;
  }
  const bool title_read = identity && !indexed();
  return facts_at_end(*reader, std::move(identity), std::move(title), title_read);
}

}  // namespace corvel::sessions
