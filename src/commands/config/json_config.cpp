/*
 * Locates the agents' JSON files and reads, parses, writes and edits them as JsonDoc documents.
 * Reading and editing share parse_json_config, so a missing or blank file becomes an empty object
 * on both paths. Writing and editing share config_text, so both produce the same text.
 * edit_json_config wraps a caller's in-place change into the EditText that edit_config_file redoes
 * whenever the file changes meanwhile. The key-path helpers set, remove or read one nested member
 * and leave its siblings alone.
 */
#include "commands/config/json_config.h"

#include <sys/stat.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/strings.h"
#include "platform/known_folders.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {
fs::path home_or_dot() {
  return platform::home_folder().value_or(fs::path("."));
}
}  // namespace

fs::path claude_settings_path() {
  return home_or_dot() / ".claude" / "settings.json";
}

fs::path opencode_config_path() {
  if (auto roaming = platform::roaming_folder()) return *roaming / "opencode" / "opencode.json";
  return home_or_dot() / ".config" / "opencode" / "opencode.json";
}

Result<JsonDoc> read_json_config(const fs::path& path) {
  struct stat st {};
  // Any failure of stat, not only a missing file, reads as an empty object rather than an error.
  if (::stat(path.c_str(), &st) != 0) return JsonDoc::object();
  auto text = read_file(path);
  if (!text) return fail("读取配置文件失败: " + text.error());
  return parse_json_config(*text);
}

Result<JsonDoc> parse_json_config(const std::optional<std::string>& text) {
  // No text means there is no file, as edit_config_file reports it.
  if (!text) return JsonDoc::object();
  if (!is_valid_utf8(*text)) return fail("读取配置文件失败: stream did not contain valid UTF-8");
  // The UTF-8 check comes first, so text that is not UTF-8 is refused even when it would trim to
  // nothing; blank text reads as an empty object that the first edit fills.
  if (trim(*text).empty()) return JsonDoc::object();
  // The reader would skip a byte-order mark silently; such a file is refused as it is, so it is
  // never rewritten without the mark.
  if (starts_with(*text, "\xEF\xBB\xBF")) {
    return fail("解析 JSON 失败: syntax error at line 1, column 1: unexpected byte-order mark");
  }
  // Numbers are kept as the user wrote them (see write_json_config).
  auto doc = parse_json<JsonDoc>(*text, {.keep_number_text = true});
  if (!doc) return fail("解析 JSON 失败: " + doc.error());
  return doc;
}

namespace {

// The document's text as the agents' files keep it.
Result<std::string> config_text(const JsonDoc& doc) {
  auto text = write_json_pretty(doc, 2);
  if (!text) return fail("序列化 JSON 失败: " + text.error());
  return text;
}

}  // namespace

Status write_json_config(const fs::path& path, const JsonDoc& doc, mode_t new_file_mode) {
  if (auto made = create_parent_folder(path); !made) return made;
  auto text = config_text(doc);
  // The serialization error already carries its own prefix and is passed on as it is; only a write
  // error gets the configuration-file prefix.
  if (!text) return fail(text.error());
  if (auto written = write_config_bytes(path, *text, new_file_mode); !written) {
    return fail("写入配置文件失败: " + written.error());
  }
  return {};
}

Status edit_json_config(const fs::path& path, const std::function<void(JsonDoc&)>& edit,
                        bool owner_only, mode_t new_file_mode) {
  return edit_config_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::string> {
        auto doc = parse_json_config(current);
        if (!doc) return fail(doc.error());
        // A file that does not parse makes the step fail before edit runs, so text that is not
        // valid JSON is never overwritten.
        edit(*doc);
        return config_text(*doc);
      },
      EditOptions{.new_file_mode = new_file_mode,
                  .owner_only = owner_only,
                  .read_failure = "读取配置文件失败: ",
                  .write_failure = "写入配置文件失败: "});
}

void set_json_path(JsonDoc& doc, const KeyPath& keys, JsonDoc value) {
  if (keys.empty()) return;
  JsonDoc* node = &doc;
  // Every key but the last is walked; operator[] creates a missing member, and a non-object on the
  // way is replaced. Example: keys {"env","KEY"} on {"env": 3} give {"env": {"KEY": value}}.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!node->is_object()) *node = JsonDoc::object();
    node = &(*node)[std::string(keys[i])];
  }
  // With a single key the root itself is the parent, and it is replaced when it is not an object.
  if (!node->is_object()) *node = JsonDoc::object();
  (*node)[std::string(keys.back())] = std::move(value);
}

// With no keys the loop never runs and nothing is removed.
void remove_json_path(JsonDoc& doc, const KeyPath& keys) {
  JsonDoc* node = &doc;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!node->is_object()) return;
    const std::string key(keys[i]);
    // Only the last key is erased; every earlier key must name an existing object, or the document
    // is left as it was.
    if (i + 1 == keys.size()) {
      node->erase(key);
      return;
    }
    auto it = node->find(key);
    if (it == node->end()) return;
    node = &*it;
  }
}

std::optional<std::string> get_json_string(const fs::path& path, const KeyPath& keys) {
  auto doc = read_json_config(path);
  // A file that cannot be read or parsed gives none, the same as a path that is not there.
  if (!doc) return std::nullopt;
  const JsonDoc* node = &*doc;
  for (const auto key : keys) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(std::string(key));
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  // A member of any other type at the path, a number for example, gives none.
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

}  // namespace corvel::config
