#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/strings.h"
#include "platform/known_folders.h"
#include "platform/user_env.h"

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathName = "PATH";
constexpr std::string_view kPathTail = "${PATH}";

// One lock around every read-modify-write of the store file.
std::mutex& store_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

bool is_variable_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// A value the NAME="value" line can hold without quoting rules: the session manager expands
// '$' and '`' and interprets '\\' and '"'.
bool is_storable_value(std::string_view value) {
  if (has_control_chars(value)) return false;
  return value.find_first_of("\"\\`$") == std::string_view::npos;
}

const char* kUnsafeValue =
    "the value holds a character that the user environment file cannot store (a control "
    "character, '\"', '\\', '`' or '$')";
const char* kBadName = "not a valid variable name";

std::string_view ltrim_blanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The value of a NAME=value line for that name, with one pair of enclosing quotes removed.
std::optional<std::string> line_value(std::string_view line, std::string_view name) {
  line = ltrim_blanks(line);
  if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
      line[name.size()] != '=') {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

Result<std::vector<std::string>> read_store(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No store (or no folder for it) is an empty store.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return fail(std::generic_category().message(errno));
  }
  auto text = read_file(path);
  if (!text) return fail(text.error());
  return split_lines(*text);
}

// The last assignment of a name wins, as when the session manager reads the file.
std::optional<std::string> find_value(const std::vector<std::string>& lines,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& line : lines) {
    if (auto value = line_value(line, name)) found = std::move(value);
  }
  return found;
}

// Replaces the first assignment of the name (dropping any later ones), or appends it.
void put_line(std::vector<std::string>& lines, std::string_view name, std::string line) {
  bool placed = false;
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  for (std::string& existing : lines) {
    if (line_value(existing, name)) {
      if (!placed) out.push_back(line);
      placed = true;
    } else {
      out.push_back(std::move(existing));
    }
  }
  if (!placed) out.push_back(std::move(line));
  lines = std::move(out);
}

Status write_store(const fs::path& path, const std::vector<std::string>& lines) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  // The file holds tokens: only its owner may read it, also when it was created otherwise.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0) return fail(std::generic_category().message(errno));
  }
  return write_file_atomic(path, text, WriteOptions{.new_file_mode = 0600});
}

std::optional<std::string> entries_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v == kPathTail) return std::string();
  if (ends_with(v, std::string(":") + std::string(kPathTail))) {
    v.remove_suffix(kPathTail.size() + 1);
  }
  return std::string(v);
}

std::string path_line(std::string_view entries) {
  std::string line = "PATH=\"";
  if (!entries.empty()) {
    line += entries;
    line += ':';
  }
  line += kPathTail;
  line += '"';
  return line;
}

Result<std::optional<std::string>> read_user_path_locked(const fs::path& path) {
  auto lines = read_store(path);
  if (!lines) return fail(lines.error());
  return entries_of(find_value(*lines, kPathName));
}

Status write_user_path_locked(const fs::path& path, std::string_view entries) {
  if (!is_storable_value(entries)) return fail(kUnsafeValue);
  auto lines = read_store(path);
  if (!lines) return fail(lines.error());
  put_line(*lines, kPathName, path_line(entries));
  return write_store(path, *lines);
}

}  // namespace

fs::path user_env_store_path() {
  const fs::path roaming = roaming_folder().value_or(fs::path(".") / ".config");
  return roaming / "environment.d" / "60-corvel-agent.conf";
}

Result<std::optional<std::string>> get_user_variable(std::string_view name) {
  if (name == kPathName) return get_user_path();
  std::lock_guard lock(store_mutex());
  auto lines = read_store(user_env_store_path());
  if (!lines) return fail(lines.error());
  return find_value(*lines, name);
}

Status set_user_variable(std::string_view name, std::string_view value) {
  if (name == kPathName) return set_user_path(value);
  if (!is_variable_name(name)) return fail(kBadName);
  if (!is_storable_value(value)) return fail(kUnsafeValue);
  std::lock_guard lock(store_mutex());
  const fs::path path = user_env_store_path();
  auto lines = read_store(path);
  if (!lines) return fail(lines.error());
  std::string line(name);
  line += "=\"";
  line += value;
  line += '"';
  put_line(*lines, name, std::move(line));
  return write_store(path, *lines);
}

Status delete_user_variable(std::string_view name) {
  if (!is_variable_name(name)) return fail(kBadName);
  std::lock_guard lock(store_mutex());
  const fs::path path = user_env_store_path();
  auto lines = read_store(path);
  if (!lines) return fail(lines.error());
  const size_t before = lines->size();
  std::erase_if(*lines,
                [&](const std::string& line) { return line_value(line, name).has_value(); });
  if (lines->size() == before) return {};
  return write_store(path, *lines);
}

Result<std::optional<std::string>> get_user_path() {
  std::lock_guard lock(store_mutex());
  return read_user_path_locked(user_env_store_path());
}

Status set_user_path(std::string_view entries) {
  std::lock_guard lock(store_mutex());
  return write_user_path_locked(user_env_store_path(), entries);
}

std::expected<bool, UserPathError> update_user_path(
    const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit) {
  std::lock_guard lock(store_mutex());
  const fs::path path = user_env_store_path();
  auto current = read_user_path_locked(path);
  if (!current) {
    return std::unexpected(UserPathError{UserPathError::Step::read, current.error()});
  }
  const std::optional<std::string> next = edit(*current);
  if (!next) return false;
  if (auto written = write_user_path_locked(path, *next); !written) {
    return std::unexpected(UserPathError{UserPathError::Step::write, written.error()});
  }
  return true;
}

std::optional<std::string> machine_path_from(const fs::path& environment_file) {
  auto text = read_file(environment_file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  for (const std::string& line : split_lines(*text)) {
    const std::string_view trimmed = ltrim_blanks(line);
    if (!trimmed.empty() && trimmed.front() == '#') continue;
    if (auto value = line_value(trimmed, kPathName)) found = std::move(value);
  }
  return found;
}

std::optional<std::string> machine_path() {
  return machine_path_from("/etc/environment");
}

}  // namespace corvel::platform
