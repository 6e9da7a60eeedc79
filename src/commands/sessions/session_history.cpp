#include "commands/sessions/session_history.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "commands/sessions/parallel.h"
#include "commands/sessions/session_paths.h"
#include "common/strings.h"
#include "platform/known_folders.h"

namespace corvel::sessions {
namespace fs = std::filesystem;
namespace {

// The most threads a listing reads with, the caller's among them.
constexpr size_t kReaderThreads = 4;

}  // namespace

SessionCache& SessionListing::cache_of(const SessionProvider& provider) {
  return caches_.at(static_cast<size_t>(&provider - session_providers().data()));
}

TitleIndex SessionListing::title_index(const SessionProvider& provider, const fs::path& file,
                                       size_t threads) {
  SessionCache& cache = cache_of(provider);
  const auto st = stat_file(file);
  if (st && st->regular) {
    if (auto kept = cache.titles(file, st->stamp)) return std::move(*kept);
  }
  TitleIndex titles =
      read_session_index(file, provider.index_key, provider.index_title, {}, threads);
  cache.keep_titles(file, st && st->regular ? std::optional(st->stamp) : std::nullopt, titles);
  return titles;
}

Result<std::vector<SessionSummary>> SessionListing::list(std::string_view provider) {
  const std::string lowered = ascii_lower(provider);
  const auto home = platform::home_folder();
  if (!home) return fail("无法定位用户主目录");
  const SessionProvider* found = find_session_provider(lowered);
  if (found == nullptr) return fail(unsupported_provider_message(lowered));
  SessionCache& cache = cache_of(*found);

  // What each file gives, in walk order: its attributes, what is kept of it and its summary.
  struct Found {
    std::optional<FileStat> stat;
    std::optional<KeptFile> kept;  // nothing: not kept (unreadable this time, tried again next)
    std::optional<SessionSummary> summary;
  };
  // The title index is read beside the walk and the reading of the files: a file read before
  // the index is known is searched for its own title until the index turns out to have one.
  std::shared_future<TitleIndex> index_read =
      std::async(std::launch::async, [&] {
        return title_index(*found, *home / found->agent_folder / found->index_file,
                           kReaderThreads - 1);
      }).share();
  const TitleIndexSoFar index_so_far = [&]() -> const TitleIndex* {
    if (index_read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
    return &index_read.get();
  };

  const std::vector<fs::path> files = collect_session_files(session_root_of(*found, *home));
  std::vector<Found> results(files.size());
  // A file whose attributes cannot be read cannot be opened either; neither can anything but a
  // regular file (a pipe is never waited on).
  for_each_in_parallel(files.size(), kReaderThreads, [&](size_t i) {
    auto st = stat_file(files[i]);
    if (st && st->regular) results[i].stat = std::move(st);
  });

  // The files are read by a few threads at once, the largest first: a large file started last
  // would keep one thread busy long after the others have run out of work. Each result keeps
  // its file's place, so the order is that of the walk whatever thread read it.
  std::vector<size_t> order;
  for (size_t i = 0; i < files.size(); ++i) {
    if (results[i].stat) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return results[a].stat->stamp.size > results[b].stat->stamp.size;
  });
  const auto look_at = [&](size_t i) {
    const fs::path& file = files[i];
    const auto& st = results[i].stat;
    std::optional<KeptFile> known = cache.file(file, st->stamp);
    // A kept session whose title came from the index is read again for its own title once the
    // index no longer has one.
    if (known && known->facts && !known->facts->title_read &&
        !index_read.get().contains(known->facts->session_id)) {
      known.reset();
    }
    if (!known) {
      auto facts = found->read(file, index_so_far, ReaderLimits{});
      if (!facts) return;
      // Kept under the attributes read before the file was: a file that changed meanwhile has
      // other attributes next time and is read again.
      known = KeptFile{st->stamp, std::move(*facts)};
    }
    // The summary is made here once the index is known, else after all files are read.
    const TitleIndex* index = index_so_far();
    if (known->facts && index != nullptr) {
      results[i].summary = summarize_session(*found, *known->facts, *index, file, st->times);
    }
    results[i].kept = std::move(known);
  };
  for_each_in_parallel(order.size(), kReaderThreads, [&](size_t j) { look_at(order[j]); });

  const TitleIndex& index = index_read.get();
  std::unordered_map<std::string, KeptFile> kept;
  std::vector<SessionSummary> sessions;
  for (size_t i = 0; i < files.size(); ++i) {
    auto& result = results[i];
    if (!result.kept) continue;
    if (result.summary) {
      sessions.push_back(std::move(*result.summary));
    } else if (result.kept->facts) {
      sessions.push_back(
          summarize_session(*found, *result.kept->facts, index, files[i], result.stat->times));
    }
    kept.insert_or_assign(files[i].native(), std::move(*result.kept));
  }
  cache.keep_files(std::move(kept));
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     if (!b.updated_at) return a.updated_at.has_value();
                     return a.updated_at && *a.updated_at > *b.updated_at;
                   });
  return sessions;
}

Result<std::vector<SessionSummary>> list_session_history(std::string_view provider) {
  static SessionListing listing;
  return listing.list(provider);
}

}  // namespace corvel::sessions
