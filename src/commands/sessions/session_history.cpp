#include "commands/sessions/session_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/known_folders.h"

namespace corvel::sessions {
namespace fs = std::filesystem;

namespace {

const std::array<SessionProvider, 2> kProviders{{
    {"codex", ".codex", "session_index.jsonl", "id", "thread_name", "sessions",
     "Untitled Codex Session", parse_codex_session, read_codex_session},
    {"claude", ".claude", "history.jsonl", "sessionId", "display", "projects",
     "Untitled Claude Session", parse_claude_session, read_claude_session},
}};

struct Identity {
  std::string session_id;
  std::string project_path;
};

// The trimmed identifier and working folder when both are strings that are not blank.
std::optional<Identity> identity_of(const std::string* id, const std::string* cwd) {
  if (id == nullptr || cwd == nullptr) return std::nullopt;
  Identity found{trim_copy(*id), trim_copy(*cwd)};
  if (found.session_id.empty() || found.project_path.empty()) return std::nullopt;
  return found;
}

std::optional<std::string_view> view(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

// Whether a file read so far and stopped is a usable session, given what was found.
Result<std::optional<SessionFileFacts>> facts_at_end(JsonlReader& reader,
                                                     std::optional<Identity> identity,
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

// The most threads a listing reads with, the caller's among them.
constexpr size_t kReaderThreads = 4;

// Calls work(i) for every i below count, on up to `threads` threads (the caller's among them).
template <class Work>
void for_each_in_parallel(size_t count, size_t threads, Work&& work) {
  threads = std::min<size_t>({count, threads, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

constexpr std::string_view kCwdNeedle = "\"cwd\"";

// An index known from the start.
TitleIndexSoFar known_from_start(const TitleIndex& index) {
  return [&index] { return &index; };
}

// True when the session is identified and the index, as far as it is known yet, has its title.
bool index_holds(const TitleIndexSoFar& index, const std::optional<Identity>& identity) {
  if (!identity) return false;
  const TitleIndex* known = index();
  return known != nullptr && known->contains(identity->session_id);
}

std::optional<std::string> indexed_title(const TitleIndex& index, const std::string& id) {
  const auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Milliseconds since the epoch; nothing for times before 1970 or beyond what 64 bits hold.
std::optional<int64_t> unix_millis(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  int64_t millis = 0;
  if (__builtin_mul_overflow(t.tv_sec, int64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, int64_t{t.tv_nsec / 1000000}, &millis)) {
    return std::nullopt;
  }
  return millis;
}

// Number of bytes taken by the first `count` characters of valid UTF-8 text, or npos when the
// text has no more than `count` characters.
size_t prefix_bytes_of_chars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == count) return i;
    ++chars;
  }
  return std::string_view::npos;
}

// A file's identity for the listing's memory: its path, size and last write time.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileTimes {
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
};

struct FileStat {
  bool regular = false;
  FileStamp stamp;
  FileTimes times;
};

// Attributes of a file, following links; nothing when they cannot be read.
std::optional<FileStat> stat_file(const fs::path& file) {
  struct statx st {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
              &st) != 0) {
    return std::nullopt;
  }
  FileStat out;
  out.regular = S_ISREG(st.stx_mode);
  out.stamp = {static_cast<int64_t>(st.stx_size), st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  if (st.stx_mask & STATX_BTIME) out.times.created_at = unix_millis(st.stx_btime);
  if (st.stx_mask & STATX_MTIME) out.times.updated_at = unix_millis(st.stx_mtime);
  return out;
}

// The summary of a session: the title from the index, else the file's own, else the default.
SessionSummary summary_of(const SessionProvider& provider, SessionFileFacts facts,
                          const TitleIndex& index, const fs::path& file, const FileTimes& times);

}  // namespace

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

const SessionProvider* find_session_provider(std::string_view lowered) {
  for (const auto& provider : kProviders) {
    if (provider.name == lowered) return &provider;
  }
  return nullptr;
}

fs::path session_root_of(const SessionProvider& provider, const fs::path& home) {
  return home / provider.agent_folder / provider.session_root;
}

std::string unsupported_provider_message(std::string_view lowered) {
  return fmt::format("不支持的会话类型: {}", lowered);
}

Result<std::string> parse_session_provider(std::string_view provider) {
  std::string lowered = ascii_lower(provider);
  if (find_session_provider(lowered) == nullptr) {
    return fail(unsupported_provider_message(lowered));
  }
  return lowered;
}

TitleIndex read_session_index(const fs::path& file, std::string_view key_member,
                              std::string_view title_member, ReaderLimits limits, size_t threads) {
  auto reader = JsonlReader::open(file, limits);
  if (!reader) return {};
  // A large index is read in parts, a few at a time; each part keeps the last title of each
  // key in it, and a later part's title replaces an earlier one's.
  auto parts = reader->split(threads > 1 ? 2 * threads : 1);
  if (!parts) return {};
  const std::string key_needle = fmt::format("\"{}\"", key_member);
  const std::string title_needle = fmt::format("\"{}\"", title_member);
  std::vector<TitleIndex> found(parts->size());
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
  if (std::find(valid.begin(), valid.end(), false) != valid.end()) return {};
  TitleIndex index = std::move(found.front());
  for (size_t i = 1; i < found.size(); ++i) {
    for (auto& [key, title] : found[i]) index.insert_or_assign(key, std::move(title));
  }
  return index;
}

std::vector<fs::path> collect_session_files(const fs::path& root) {
  std::vector<fs::path> files;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return files;
  walk_session_dir(root, files);
  return files;
}

void walk_session_dir(const fs::path& dir, std::vector<fs::path>& out) {
  // The folder is read whole and closed before any subfolder is entered, so a deep tree never
  // holds more than one folder open. The kind of each entry comes with the listing; only where
  // the file system does not tell it are the entry's attributes read (without following links).
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (not a link)
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
    if (!folder) return;
    while (const struct dirent* entry = ::readdir(folder.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(folder.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;  // an entry that cannot be read is passed over
        }
        is_folder = S_ISDIR(st.st_mode);
      }
      if (is_folder || has_jsonl_extension(name)) entries.emplace_back(name, is_folder);
    }
  }
  for (const auto& [name, is_folder] : entries) {
    if (is_folder) {
      walk_session_dir(dir / name, out);
    } else {
      out.push_back(dir / name);
    }
  }
}

Result<std::optional<SessionFileFacts>> read_codex_session(const fs::path& file,
                                                           const TitleIndex& index,
                                                           ReaderLimits limits) {
  return read_codex_session(file, known_from_start(index), limits);
}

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
  std::optional<Identity> identity;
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
    if (!title_settled && view(line.top(0)) == "event_msg") {
      if (!line.nest_present()) {
        title_settled = true;  // the default title
      } else if (view(line.nested(kPayloadType)) == "task_complete") {
        title = normalize_session_title(view(line.nested(kLastMessage)));
        title_settled = title.has_value();
      }
    }
    if (identity && (title_settled || indexed())) break;
  }
  // Unless the index's title stopped the search, the file gave its own (or the default).
  const bool title_read = title_settled || (identity && !indexed());
  return facts_at_end(*reader, std::move(identity), std::move(title), title_read);
}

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
      return normalize_session_title(view(line.top(kClaudeFirstTitle + i)));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<SessionFileFacts>> read_claude_session(const fs::path& file,
                                                            const TitleIndex& index,
                                                            ReaderLimits limits) {
  return read_claude_session(file, known_from_start(index), limits);
}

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
  std::optional<Identity> identity;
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

namespace {

std::optional<SessionSummary> parse_session(const SessionProvider& provider, const fs::path& file,
                                            const TitleIndex& index) {
  auto facts = provider.read(file, known_from_start(index), ReaderLimits{});
  if (!facts || !*facts) return std::nullopt;
  const auto st = stat_file(file);
  return summary_of(provider, std::move(**facts), index, file, st ? st->times : FileTimes{});
}

}  // namespace

std::optional<SessionSummary> parse_codex_session(const fs::path& file, const TitleIndex& index) {
  return parse_session(kProviders[0], file, index);
}

std::optional<SessionSummary> parse_claude_session(const fs::path& file, const TitleIndex& index) {
  return parse_session(kProviders[1], file, index);
}

std::optional<std::string> normalize_session_title(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  const size_t cut = prefix_bytes_of_chars(trimmed, SESSION_TITLE_MAX_CHARS);
  if (cut == std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "...";
}

namespace {

// Every field but the file times.
SessionSummary summary_fields(std::string_view provider, std::string session_id,
                              std::string project_path, std::string title, const fs::path& file) {
  SessionSummary summary;
  summary.provider = std::string(provider);
  summary.session_id = std::move(session_id);
  const auto name = final_path_name(project_path);
  summary.project_name =
      name && !trim(*name).empty() ? std::string(*name) : std::string(project_path);
  summary.project_path = std::move(project_path);
  summary.title = std::move(title);
  summary.jsonl_path = path_text(file);
  return summary;
}

}  // namespace

SessionSummary build_session_summary(std::string_view provider, std::string session_id,
                                     std::string project_path, std::string title,
                                     const fs::path& file) {
  SessionSummary summary = summary_fields(provider, std::move(session_id), std::move(project_path),
                                          std::move(title), file);
  if (const auto st = stat_file(file)) {
    summary.created_at = st->times.created_at;
    summary.updated_at = st->times.updated_at;
  }
  return summary;
}

namespace {

SessionSummary summary_of(const SessionProvider& provider, SessionFileFacts facts,
                          const TitleIndex& index, const fs::path& file, const FileTimes& times) {
  std::optional<std::string> title = indexed_title(index, facts.session_id);
  if (!title) title = std::move(facts.title);
  SessionSummary summary =
      summary_fields(provider.name, std::move(facts.session_id), std::move(facts.project_path),
                     title.value_or(std::string(provider.default_title)), file);
  summary.created_at = times.created_at;
  summary.updated_at = times.updated_at;
  return summary;
}

}  // namespace

namespace {

struct KeptFile {
  FileStamp stamp;
  std::optional<SessionFileFacts> facts;  // nothing: not a usable session
};

struct KeptIndex {
  fs::path path;
  FileStamp stamp;
  TitleIndex titles;
};

// What the listings of one provider read: the session files by path, and the title index.
// Each listing keeps only the files it found, so files that went away are forgotten.
struct ProviderMemory {
  std::unordered_map<std::string, KeptFile> files;
  std::optional<KeptIndex> index;
};

std::mutex memory_mutex;
std::array<ProviderMemory, kProviders.size()> memory;

size_t provider_slot(const SessionProvider& provider) {
  return static_cast<size_t>(&provider - kProviders.data());
}

TitleIndex title_index_of(const SessionProvider& provider, const fs::path& file, size_t threads) {
  const auto st = stat_file(file);
  const size_t slot = provider_slot(provider);
  if (st && st->regular) {
    std::lock_guard lock(memory_mutex);
    const auto& kept = memory[slot].index;
    if (kept && kept->path == file && kept->stamp == st->stamp) return kept->titles;
  }
  TitleIndex titles =
      read_session_index(file, provider.index_key, provider.index_title, {}, threads);
  std::lock_guard lock(memory_mutex);
  if (st && st->regular) {
    memory[slot].index = KeptIndex{file, st->stamp, titles};
  } else {
    memory[slot].index.reset();
  }
  return titles;
}

}  // namespace

Result<std::vector<SessionSummary>> list_session_history(std::string_view provider) {
  const std::string lowered = ascii_lower(provider);
  const auto home = platform::home_folder();
  if (!home) return fail("无法定位用户主目录");
  const SessionProvider* found = find_session_provider(lowered);
  if (found == nullptr) return fail(unsupported_provider_message(lowered));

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
        return title_index_of(*found, *home / found->agent_folder / found->index_file,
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
  const size_t slot = provider_slot(*found);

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
    std::optional<KeptFile> known;
    {
      std::lock_guard lock(memory_mutex);
      const auto& kept_files = memory[slot].files;
      const auto it = kept_files.find(file.native());
      if (it != kept_files.end() && it->second.stamp == st->stamp) known = it->second;
    }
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
      results[i].summary = summary_of(*found, *known->facts, *index, file, st->times);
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
          summary_of(*found, *result.kept->facts, index, files[i], result.stat->times));
    }
    kept.insert_or_assign(files[i].native(), std::move(*result.kept));
  }
  {
    std::lock_guard lock(memory_mutex);
    memory[slot].files.swap(kept);
  }  // what the last listing kept is let go of outside the lock
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     if (!b.updated_at) return a.updated_at.has_value();
                     return a.updated_at && *a.updated_at > *b.updated_at;
                   });
  return sessions;
}

std::optional<std::string_view> final_path_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

bool has_jsonl_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "jsonl";
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace corvel::sessions
