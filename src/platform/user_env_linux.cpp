#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/known_folders.h"
#include "platform/user_env.h"

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathName = "PATH";
constexpr std::string_view kPathTail = "${PATH}";

// Within this process, one writer of the store at a time; across processes, StoreLock.
std::mutex& store_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Holds the store's lock file (beside the store, "<store>.lock", which the session manager does
// not read) locked for one read-modify-write, so that two running instances of the program never
// drop each other's changes. The folder is created for it.
class StoreLock {
 public:
  static Result<StoreLock> take(const fs::path& store) {
    std::error_code ec;
    fs::create_directories(store.parent_path(), ec);
    if (ec) return fail(ec.message());
    const fs::path lock_path = store.string() + ".lock";
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(errno_text(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(errno_text(errno));
    }
    return StoreLock(std::move(fd));
  }

 private:
  explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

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

std::string_view rtrim_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// How a file writes NAME=value lines.
enum class Syntax {
  // /etc/environment: nothing between the name and '='.
  etc_environment,
  // environment.d, as the session manager reads it: white space around the name and after '='
  // allowed; lines starting with '#' or ';' are comments.
  environment_d,
};

// The value of a NAME=value line for that name, with one pair of enclosing quotes removed.
std::optional<std::string> line_value(std::string_view line, std::string_view name,
                                      Syntax syntax = Syntax::environment_d) {
  line = ltrim_blanks(line);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  std::string_view value = rtrim_blanks(line.substr(eq + 1));
  if (syntax == Syntax::environment_d) {
    key = rtrim_blanks(key);
    value = ltrim_blanks(value);
  }
  if (key != name) return std::nullopt;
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

// Writes the lines (under the store's lock). A store that is a link (a dotfiles setup) stays
// one: the file it points at is rewritten. The store holds tokens, so only its owner may read it,
// also when it was created otherwise (its other mode bits kept).
Status write_store(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return write_file_atomic(write_target(path), text,
                           WriteOptions{.new_file_mode = 0600, .owner_only = true});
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
  auto held = StoreLock::take(path);
  if (!held) return fail(held.error());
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return {};  // no store: nothing to remove, and nothing is created
  }
  auto held = StoreLock::take(path);
  if (!held) return fail(held.error());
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
  const fs::path path = user_env_store_path();
  auto held = StoreLock::take(path);
  if (!held) return fail(held.error());
  return write_user_path_locked(path, entries);
}

std::expected<bool, UserPathError> update_user_path(
    const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit) {
  std::lock_guard lock(store_mutex());
  const fs::path path = user_env_store_path();
  // Without the lock (no folder can hold the store) nothing can be written.
  auto held = StoreLock::take(path);
  if (!held) return std::unexpected(UserPathError{UserPathError::Step::write, held.error()});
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
    if (auto value = line_value(trimmed, kPathName, Syntax::etc_environment)) {
      found = std::move(value);
    }
  }
  return found;
}

}  // namespace corvel::platform
