#include "commands/sessions/codex_session.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvel::sessions {
namespace fs = std::filesystem;

Result<std::optional<SessionFileFacts>> read_codex_session(const fs::path& file,
                                                           const TitleIndexSoFar& index,
                                                           ReaderLimits limits) {
  auto reader = JsonlReader::open(file, limits);
  if (!reader) return fail(std::move(reader.error()));
  // The identity is the first line whose payload holds `id` and `cwd`; the title, unless the
  // index has one, comes from the first completed task among the "event_msg" lines, and an
  // event without payload ends that search with the default title. Both searches run from the
  // top in the same pass, and the reading stops once both are settled.
  enum { kPayloadId, kPayloadCwd, kPayloadType, kLastMessage };
  LineMembers line({"type"}, "payload", {"id", "cwd", "type", "last_agent_message"});
  std::optional<SessionIdentity> identity;
  std::optional<std::string> title;
  bool title_settled = false;
  constexpr std::string_view kEventNeedle = "\"event_msg\"";
  const std::function<bool()> indexed = [&] { return index_holds(index, identity); };
  const auto next_wanted = [&] {
    if (identity) return reader->next_holding({kEventNeedle}, indexed);
    return title_settled ? reader->next_holding({kCwdNeedle})
                         : reader->next_holding({kCwdNeedle, kEventNeedle});
  };
  while (const auto next = next_wanted()) {
    const bool identifying = !identity && reader->may_hold_any(*next, {kCwdNeedle});
    const bool event = !title_settled && reader->may_hold_any(*next, {kEventNeedle});
    if (!identifying && !event) continue;
    if (!reader->parse(*next, line)) continue;
    if (!identity) identity = identity_of(line.nested(kPayloadId), line.nested(kPayloadCwd));
    if (!title_settled && string_member(line.top(0)) == "event_msg") {
      if (!line.nest_present()) {
        title_settled = true;  // the default title
      } else if (string_member(line.nested(kPayloadType)) == "task_complete") {
        title = normalize_session_title(string_member(line.nested(kLastMessage)));
        title_settled = title.has_value();
      }
    }
    if (identity && (title_settled || indexed())) break;
  }
  // Unless the index's title stopped the search, the file gave its own (or the default).
  const bool title_read = title_settled || (identity && !indexed());
  return facts_at_end(*reader, std::move(identity), std::move(title), title_read);
}

}  // namespace corvel::sessions
