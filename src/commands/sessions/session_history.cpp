#include "commands/sessions/session_history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/known_folders.h"

namespace corvel::sessions {
namespace fs = std::filesystem;
using LineJson = nlohmann::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

const std::array<SessionProvider, 2> kProviders{{
    {"codex", ".codex", "session_index.jsonl", "id", "thread_name", "sessions",
     "Untitled Codex Session", parse_codex_session},
    {"claude", ".claude", "history.jsonl", "sessionId", "display", "projects",
     "Untitled Claude Session", parse_claude_session},
}};

// The file as text when it is a readable regular file holding valid UTF-8.
std::optional<std::string> read_jsonl_text(const fs::path& file) {
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Calls visit(value) for every line of the text that is one JSON value, from the top, until
// visit returns false. Lines are trimmed of Unicode white space; blank lines, lines that do not
// parse and lines starting with a byte-order mark (which the reader would otherwise skip
// silently) are passed over.
template <class Visit>
void for_each_json_line(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || starts_with(line, kByteOrderMark)) continue;
    LineJson value = LineJson::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded()) continue;
    if (!visit(value)) return;
  }
}

const LineJson* member(const LineJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const LineJson& value, std::string_view key) {
  const LineJson* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

struct Identity {
  std::string session_id;
  std::string project_path;
};

// The trimmed `id`/`cwd` pair of an object when both are non-blank strings.
std::optional<Identity> identity_in(const LineJson* holder, std::string_view id_key) {
  if (holder == nullptr || !holder->is_object()) return std::nullopt;
  const auto id = string_member(*holder, id_key);
  const auto cwd = string_member(*holder, "cwd");
  if (!id || !cwd) return std::nullopt;
  Identity found{trim_copy(*id), trim_copy(*cwd)};
  if (found.session_id.empty() || found.project_path.empty()) return std::nullopt;
  return found;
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
                              std::string_view title_member) {
  TitleIndex index;
  const auto text = read_jsonl_text(file);
  if (!text) return index;
  for_each_json_line(*text, [&](const LineJson& line) {
    const auto key = string_member(line, key_member);
    const auto title = string_member(line, title_member);
    if (key && title) {
      std::string k = trim_copy(*key);
      std::string t = trim_copy(*title);
      if (!k.empty() && !t.empty()) index.insert_or_assign(std::move(k), std::move(t));
    }
    return true;
  });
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
  // holds more than one folder open.
  std::vector<std::pair<fs::path, bool>> entries;  // path, is a folder (not a link)
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const fs::file_status st = it->symlink_status(entry_ec);
      if (!entry_ec) entries.emplace_back(it->path(), st.type() == fs::file_type::directory);
    }
  }
  for (const auto& [path, is_folder] : entries) {
    if (is_folder) {
      walk_session_dir(path, out);
    } else if (has_jsonl_extension(path.filename().native())) {
      out.push_back(path);
    }
  }
}

std::optional<SessionSummary> parse_codex_session(const fs::path& file, const TitleIndex& index) {
  const auto text = read_jsonl_text(file);
  if (!text) return std::nullopt;

  std::optional<Identity> identity;
  for_each_json_line(*text, [&](const LineJson& line) {
    identity = identity_in(member(line, "payload"), "id");
    return !identity;
  });
  if (!identity) return std::nullopt;

  std::optional<std::string> title = indexed_title(index, identity->session_id);
  if (!title) {
    for_each_json_line(*text, [&](const LineJson& line) {
      if (string_member(line, "type") != "event_msg") return true;
      const LineJson* payload = member(line, "payload");
      if (payload == nullptr) return false;  // the default title is used
      if (string_member(*payload, "type") != "task_complete") return true;
      title = normalize_session_title(string_member(*payload, "last_agent_message"));
      return !title;
    });
  }
  return build_session_summary("codex", std::move(identity->session_id),
                               std::move(identity->project_path),
                               title.value_or(std::string(kProviders[0].default_title)), file);
}

std::optional<SessionSummary> parse_claude_session(const fs::path& file, const TitleIndex& index) {
  const auto text = read_jsonl_text(file);
  if (!text) return std::nullopt;

  std::optional<Identity> identity;
  for_each_json_line(*text, [&](const LineJson& line) {
    identity = identity_in(&line, "sessionId");
    return !identity;
  });
  if (!identity) return std::nullopt;

  // The member that carries the title for each kind of title line.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTitleLines{{
      {"custom-title", "customTitle"},
      {"last-prompt", "lastPrompt"},
      {"ai-title", "aiTitle"},
  }};
  std::optional<std::string> title = indexed_title(index, identity->session_id);
  if (!title) {
    for_each_json_line(*text, [&](const LineJson& line) {
      if (string_member(line, "sessionId") != identity->session_id) return true;
      const auto type = string_member(line, "type");
      if (!type) return true;
      for (const auto& [line_type, title_member] : kTitleLines) {
        if (*type == line_type) {
          title = normalize_session_title(string_member(line, title_member));
          break;
        }
      }
      return !title;
    });
  }
  return build_session_summary("claude", std::move(identity->session_id),
                               std::move(identity->project_path),
                               title.value_or(std::string(kProviders[1].default_title)), file);
}

std::optional<std::string> normalize_session_title(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  const size_t cut = prefix_bytes_of_chars(trimmed, SESSION_TITLE_MAX_CHARS);
  if (cut == std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "...";
}

SessionSummary build_session_summary(std::string_view provider, std::string session_id,
                                     std::string project_path, std::string title,
                                     const fs::path& file) {
  SessionSummary summary;
  summary.provider = std::string(provider);
  summary.session_id = std::move(session_id);
  const auto name = final_path_name(project_path);
  summary.project_name =
      name && !trim(*name).empty() ? std::string(*name) : std::string(project_path);
  summary.project_path = std::move(project_path);
  summary.title = std::move(title);
  summary.jsonl_path = path_text(file);
  struct statx st {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) == 0) {
    if (st.stx_mask & STATX_BTIME) summary.created_at = unix_millis(st.stx_btime);
    if (st.stx_mask & STATX_MTIME) summary.updated_at = unix_millis(st.stx_mtime);
  }
  return summary;
}

Result<std::vector<SessionSummary>> list_session_history(std::string_view provider) {
  const std::string lowered = ascii_lower(provider);
  const auto home = platform::home_folder();
  if (!home) return fail("无法定位用户主目录");
  const SessionProvider* found = find_session_provider(lowered);
  if (found == nullptr) return fail(unsupported_provider_message(lowered));

  const fs::path agent_folder = *home / found->agent_folder;
  const TitleIndex index =
      read_session_index(agent_folder / found->index_file, found->index_key, found->index_title);
  std::vector<SessionSummary> sessions;
  for (const auto& file : collect_session_files(session_root_of(*found, *home))) {
    if (auto summary = found->parse(file, index)) sessions.push_back(std::move(*summary));
  }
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
