/*
 * Reads and writes each provider's pinned project list in a JSON settings file. `load_for` locates
 * the file and loads it through `load_session_history_settings`, which checks the bytes are UTF-8
 * and then hands them to `parse_session_history_settings`. Reader errors reach the caller with
 * their internal tag cut off. `set_session_project_pinned` changes one provider's list in memory,
 * creates the folder, dumps the whole record and writes it atomically. Only `pinned_projects` is
 * read or written, so any other top-level member of the file is dropped on the next write.
 */
#include "commands/sessions/session_pins.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "commands/sessions/session_paths.h"
#include "commands/sessions/session_provider.h"
#include "common/fs.h"
#include "common/strings.h"
#include "platform/known_folders.h"

namespace corvel::sessions {
namespace fs = std::filesystem;
using SettingsJson = nlohmann::json;

namespace {

constexpr std::string_view kPinnedMember = "pinned_projects";

// The reader's message without its internal "[json.exception.x.y] " tag.
std::string reader_message(const std::exception& e) {
  // The tag is cut only when a "] " follows it, e.g. "[json.exception.parse_error.101] parse error
  // ..." becomes "parse error ..."; other text is kept whole.
  std::string_view text = e.what();
  if (starts_with(text, "[json.exception.")) {
    if (const size_t close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

std::string invalid_type(const SettingsJson& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

// An empty array gives an empty list. The first element that is not a string fails with its index,
// e.g. "pinned_projects.codex[2]: invalid type: number, expected a string".
Result<std::vector<std::string>> read_path_list(const std::string& provider,
                                                const SettingsJson& value) {
  if (!value.is_array()) {
    return fail(fmt::format("{}.{}: {}", kPinnedMember, provider,
                            invalid_type(value, "an array of strings")));
  }
  std::vector<std::string> paths;
  paths.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return fail(fmt::format("{}.{}[{}]: {}", kPinnedMember, provider, i,
                              invalid_type(value[i], "a string")));
    }
    paths.push_back(value[i].get<std::string>());
  }
  return paths;
}

// Writes through a link, so a linked settings file stays linked.
Status write_settings_bytes(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  // If the link test fails, the path is written as given. If resolving fails, the link's own path
  // stays the target.
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  return write_file_atomic(target, bytes);
}

struct PinContext {
  std::string provider;
  fs::path file;
  SessionHistorySettings settings;
};

// The settings of an already normalised provider.
Result<PinContext> load_for(std::string lowered) {
  // The provider is not checked here; both callers pass it through `parse_session_provider` first.
  auto file = session_history_settings_path();
  if (!file) return fail(file.error());
  auto settings = load_session_history_settings(*file);
  if (!settings) return fail(settings.error());
  return PinContext{std::move(lowered), std::move(*file), std::move(*settings)};
}

}  // namespace

Result<fs::path> session_history_settings_path() {
  auto base = platform::roaming_folder();
  if (!base) base = platform::home_folder();
  if (!base) return fail("无法定位用户配置目录");
  return *base / "quorvane" / "session-history.json";
}

Result<SessionHistorySettings> load_session_history_settings(const fs::path& file) {
  struct stat st {};
  // Any failure of stat, not only a missing file, gives the empty record instead of an error.
  if (::stat(file.c_str(), &st) != 0) return SessionHistorySettings{};
  auto text = read_file(file);
  // Invalid UTF-8 is turned into an error so it goes through the same "read failed" message as an
  // unreadable file.
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) {
    return fail(fmt::format("读取会话历史配置失败 {}: {}", path_text(file), text.error()));
  }
  auto settings = parse_session_history_settings(*text);
  if (!settings) {
    return fail(fmt::format("解析会话历史配置失败 {}: {}", path_text(file), settings.error()));
  }
  return settings;
}

Result<SessionHistorySettings> parse_session_history_settings(std::string_view text) {
  // The reader would skip a byte-order mark silently; the file must be JSON text as it is.
  if (starts_with(text, "\xEF\xBB\xBF")) {
    return fail("syntax error at line 1, column 1: unexpected byte-order mark");
  }
  // Duplicate object keys would otherwise go unnoticed, so the callback counts each
  // `pinned_projects` key of the top-level object. A second one is then reported.
  int pinned_members = 0;
  SettingsJson doc;
  try {
    doc = SettingsJson::parse(
        text, [&](int depth, SettingsJson::parse_event_t event, SettingsJson& parsed) {
          if (depth == 1 && event == SettingsJson::parse_event_t::key && parsed == kPinnedMember) {
            ++pinned_members;
          }
          return true;
        });
  } catch (const SettingsJson::exception& e) {
    return fail(reader_message(e));
  }
  // Any top-level value but an object fails, e.g. an array gives "invalid type: array, expected
  // struct SessionHistorySettings".
  if (!doc.is_object()) return fail(invalid_type(doc, "struct SessionHistorySettings"));
  if (pinned_members > 1) return fail(fmt::format("duplicate field `{}`", kPinnedMember));

  SessionHistorySettings settings;
  const auto pinned = doc.find(kPinnedMember);
  // A file without the member gives the empty record.
  if (pinned == doc.end()) return settings;
  if (!pinned->is_object()) {
    return fail(
        fmt::format("{}: {}", kPinnedMember, invalid_type(*pinned, "an object of string arrays")));
  }
  // Each provider's value must be an array of strings. The first bad one fails the whole record,
  // so no partial settings are returned.
  for (const auto& [provider, value] : pinned->items()) {
    auto paths = read_path_list(provider, value);
    if (!paths) return fail(paths.error());
    settings.pinned_projects[provider] = std::move(*paths);
  }
  return settings;
}

Result<std::string> dump_session_history_settings(const SessionHistorySettings& settings) {
  // The object is rebuilt from the map, so providers are written in sorted key order whatever
  // order the file had.
  SettingsJson pinned = SettingsJson::object();
  for (const auto& [provider, paths] : settings.pinned_projects) pinned[provider] = paths;
  SettingsJson doc = SettingsJson::object();
  doc[std::string(kPinnedMember)] = std::move(pinned);
  try {
    // Dumping throws on a string that is not valid UTF-8, such as a path given with bad bytes.
    // That is returned as an error rather than written.
    return doc.dump(2, ' ', false);
  } catch (const SettingsJson::exception& e) {
    return fail(reader_message(e));
  }
}

// An unknown provider fails before the file is touched. A provider with no entry gives an empty
// list.
Result<std::vector<std::string>> list_pinned_session_projects(std::string_view provider) {
  auto lowered = parse_session_provider(provider);
  if (!lowered) return fail(lowered.error());
  auto context = load_for(std::move(*lowered));
  if (!context) return fail(context.error());
  const auto& pins = context->settings.pinned_projects;
  const auto found = pins.find(context->provider);
  return found == pins.end() ? std::vector<std::string>{} : found->second;
}

Result<std::vector<std::string>> set_session_project_pinned(std::string_view provider,
                                                            std::string_view project_path,
                                                            bool pinned) {
  auto lowered = parse_session_provider(provider);
  if (!lowered) return fail(lowered.error());
  const std::string path = trim_copy(project_path);
  if (path.empty()) return fail("项目路径不能为空");
  auto context = load_for(std::move(*lowered));
  if (!context) return fail(context.error());

  // Indexing creates an empty list for a provider not yet present, so unpinning still writes that
  // provider as an empty array. From ["/a","/b"], pinning "/b" gives ["/b","/a"], and unpinning
  // "/a" then gives ["/b"].
  std::vector<std::string>& list = context->settings.pinned_projects[context->provider];
  std::erase(list, path);
  if (pinned) list.insert(list.begin(), path);
  std::vector<std::string> result = list;

  const fs::path folder = context->file.parent_path();
  std::error_code ec;
  // The folder is made before writing. If that fails, nothing is written and the file keeps its
  // old pins.
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(fmt::format("创建会话历史配置目录失败 {}: {}", path_text(folder), ec.message()));
  }
  auto text = dump_session_history_settings(context->settings);
  if (!text) return fail(fmt::format("序列化会话历史配置失败: {}", text.error()));
  if (auto written = write_settings_bytes(context->file, *text); !written) {
    return fail(
        fmt::format("写入会话历史配置失败 {}: {}", path_text(context->file), written.error()));
  }
  return result;
}

}  // namespace corvel::sessions
