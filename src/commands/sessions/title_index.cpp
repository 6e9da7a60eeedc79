/*
 * Builds a session-to-title map from one JSON Lines index file, reading the file as several parts
 * in parallel. Each part is scanned on its own thread into its own map. Lines that cannot contain
 * both member names are skipped before parsing, and a key or title that trims to empty is dropped.
 * The per-part maps are merged in part order. If any part reports an invalid read, the whole
 * result is emptied.
 */
#include "commands/sessions/title_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "commands/sessions/parallel.h"
#include "common/strings.h"

namespace corvel::sessions {
namespace fs = std::filesystem;

TitleIndex read_session_index(const fs::path& file, std::string_view key_member,
                              std::string_view title_member, ReaderLimits limits, size_t threads) {
  auto reader = JsonlReader::open(file, limits);
  if (!reader) return {};
  // A large index is read in parts, a few at a time; each part keeps the last title of each
  // key in it, and a later part's title replaces an earlier one's.
  auto parts = reader->split(threads > 1 ? 2 * threads : 1);
  if (!parts) return {};
  // The member names quoted as they appear in JSON text, so "id" becomes "\"id\"". They give a
  // cheap substring test before a line is parsed.
  const std::string key_needle = fmt::format("\"{}\"", key_member);
  const std::string title_needle = fmt::format("\"{}\"", title_member);
  std::vector<TitleIndex> found(parts->size());
  // Uses char rather than bool so each thread writes its own byte; vector<bool> packs bits, and
  // writes to neighbouring elements would race.
  std::vector<char> valid(parts->size(), false);
  for_each_in_parallel(parts->size(), threads, [&](size_t i) {
    JsonlReader& part = (*parts)[i];
    TitleIndex& index = found[i];
    LineMembers line({key_member, title_member});
    while (const auto next = part.next()) {
      if (!part.may_hold_all(*next, {key_needle, title_needle})) continue;
      if (!part.parse(*next, line)) continue;
      const std::string* key = line.top(0);
      const std::string* title = line.top(1);
      if (key == nullptr || title == nullptr) continue;
      std::string k = trim_copy(*key);
      std::string t = trim_copy(*title);
      if (!k.empty() && !t.empty()) index.insert_or_assign(std::move(k), std::move(t));
    }
    part.finish();
    valid[i] = part.read_whole_valid();
  });
  // One part that failed its whole-read check discards every part's titles, so a partly read file
  // gives the same empty index as an unreadable one.
  if (std::find(valid.begin(), valid.end(), false) != valid.end()) return {};
  TitleIndex index = std::move(found.front());
  for (size_t i = 1; i < found.size(); ++i) {
    // Merging in part order keeps the later part's title for a key seen in two parts, which
    // matches last-line-wins within a part.
    for (auto& [key, title] : found[i]) index.insert_or_assign(key, std::move(title));
  }
  return index;
}

}  // namespace corvel::sessions
