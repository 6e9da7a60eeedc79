// Agent session history, read side: finds the conversation files that Codex and Claude Code keep
// under the home folder, reads each session's identifier, working folder and title, and lists
// them newest first. Each file is streamed and read only as far as its result needs (its
// encoding is still checked to the end); what a listing read is kept, keyed by path, size and
// last write time, so the next listing reads only the files that changed.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "commands/sessions/session_cache.h"
#include "commands/sessions/session_provider.h"
#include "commands/sessions/session_summary.h"
#include "common/result.h"

namespace corvel::sessions {

// Lists the sessions of a provider, keeping what it read for its next listing.
class SessionListing {
 public:
  // All sessions of one provider, newest `updated_at` first, sessions without it last, ties in
  // walk order. Safe to call from several threads.
  Result<std::vector<SessionSummary>> list(std::string_view provider);

 private:
  SessionCache& cache_of(const SessionProvider& provider);
  TitleIndex title_index(const SessionProvider& provider, const std::filesystem::path& file,
                         size_t threads);

  std::array<SessionCache, 2> caches_;  // one per provider, in the order of session_providers()
};

// The program's listing (one for the program's lifetime).
Result<std::vector<SessionSummary>> list_session_history(std::string_view provider);

}  // namespace corvel::sessions
