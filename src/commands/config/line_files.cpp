#include "commands/config/line_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/clock.h"
#include "common/fs.h"
#include "common/strings.h"
#include "platform/user_paths.h"
#include "platform/user_env.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStampFormat = "%Y%m%d%H%M%S";
constexpr size_t kStampDigits = 14;
// How many seconds past the clock a backup name may move when the earlier names are taken.
constexpr int kMaxStampShift = 120;

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The first name made by `make` from the stamp of the clock's time, or of a later second,
// that no file holds yet; none when kMaxStampShift seconds are all taken.
std::optional<fs::path> free_backup_path(const std::function<fs::path(const std::string&)>& make) {
  const auto start = corvel::now();
  for (int shift = 0; shift <= kMaxStampShift; ++shift) {
    const fs::path candidate =
        make(format_local_time(start + std::chrono::seconds(shift), kStampFormat));
    if (!name_taken(candidate)) return candidate;
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Lines> read_lines(const fs::path& path) {
  if (!path_exists(path)) return Lines{};
  auto bytes = read_file(path);
  if (!bytes) return fail("读取文件失败: " + bytes.error());
  Lines lines;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(text);  // a last line without "\n" keeps a final "\r"
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Status write_config_bytes(const fs::path& path, std::string_view bytes, mode_t new_file_mode) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // Rewrite the file the link points at, so a linked configuration stays linked.
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  return write_file_atomic(target, bytes, WriteOptions{.new_file_mode = new_file_mode});
}

Status write_lines(const fs::path& path, const Lines& lines, mode_t new_file_mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建目录失败: " + ec.message());
  }
  std::string bytes;
  for (const auto& line : lines) {
    bytes += line;
    bytes += '\n';
  }
  if (auto written = write_config_bytes(path, bytes, new_file_mode); !written) {
    return fail("写入文件失败: " + written.error());
  }
  return {};
}

bool is_file_backup_name(std::string_view name, std::string_view file_name) {
  const std::string prefix = std::string(file_name) + ".bak.";
  if (file_name.empty() || !starts_with(name, prefix)) return false;
  const std::string_view stamp = name.substr(prefix.size());
  return stamp.size() == kStampDigits && all_digits(stamp);
}

bool is_env_backup_name(std::string_view name, std::string_view variable) {
  const std::string prefix = std::string(variable) + ".";
  constexpr std::string_view suffix = ".bak";
  if (variable.empty() || !starts_with(name, prefix) || !ends_with(name, suffix)) return false;
  if (name.size() != prefix.size() + kStampDigits + suffix.size()) return false;
  return all_digits(name.substr(prefix.size(), kStampDigits));
}

Status prune_backups(const fs::path& dir, const std::function<bool(std::string_view)>& is_backup) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取备份目录失败: " + ec.message());
  std::vector<fs::path> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->path(), entry_ec)) continue;  // follows links
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !is_backup(name)) continue;
    found.push_back(it->path());
  }
  if (ec) return fail("读取备份目录失败: " + ec.message());
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  for (size_t i = kBackupsKept; i < found.size(); ++i) {
    std::error_code rm_ec;
    if (!fs::remove(found[i], rm_ec) && rm_ec) {
      return fail(fmt::format("清理旧备份失败 {}: {}", found[i].string(), rm_ec.message()));
    }
  }
  return {};
}

Status prune_file_backups(const fs::path& dir, std::string_view file_name) {
  return prune_backups(dir,
                       [&](std::string_view name) { return is_file_backup_name(name, file_name); });
}

Status prune_env_backups(const fs::path& dir, std::string_view variable) {
  return prune_backups(dir,
                       [&](std::string_view name) { return is_env_backup_name(name, variable); });
}

Status backup_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string base = path.string();
  const auto target =
      free_backup_path([&](const std::string& stamp) { return fs::path(base + ".bak." + stamp); });
  if (!target) return fail("备份失败: " + errno_text(EEXIST));
  auto bytes = read_file(path);
  if (!bytes) return fail("备份失败: " + bytes.error());
  // The copy is exactly as private as the file it copies.
  if (auto written = write_file_atomic(*target, *bytes, {.new_file_mode = st.st_mode & 07777});
      !written) {
    return fail("备份失败: " + written.error());
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string file_name = path.filename().string();
  if (!is_valid_utf8(file_name)) file_name.clear();
  return prune_file_backups(dir, file_name);
}

Status BackupScope::backup(const fs::path& path) {
  if (done_.contains(path)) return {};
  if (auto made = backup_file(path); !made) return made;
  done_.insert(path);
  return {};
}

fs::path env_backup_dir() {
  return app_data_dir() / "backups" / "env";
}

Status set_user_env_var(std::string_view name, std::string_view value) {
  const fs::path dir = env_backup_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建环境变量备份目录失败: " + ec.message());

  std::string old_value;
  if (const char* current = std::getenv(std::string(name).c_str()); current != nullptr) {
    if (is_valid_utf8(current)) old_value = current;
  }
  const auto target = free_backup_path(
      [&](const std::string& stamp) { return dir / fmt::format("{}.{}.bak", name, stamp); });
  if (!target) return fail(fmt::format("备份环境变量 {} 失败: {}", name, errno_text(EEXIST)));
  // The saved value may be a secret (an earlier API key).
  if (auto written = write_file_atomic(*target, fmt::format("{}={}", name, old_value),
                                       {.new_file_mode = kSecretFileMode});
      !written) {
    return fail(fmt::format("备份环境变量 {} 失败: {}", name, written.error()));
  }
  if (auto pruned = prune_env_backups(dir, name); !pruned) return pruned;

  if (auto set = platform::set_user_variable(name, value); !set) {
    return fail(fmt::format("设置环境变量 {} 失败: {}", name, set.error()));
  }
  return {};
}

Status delete_user_env_var(std::string_view name) {
  if (auto deleted = platform::delete_user_variable(name); !deleted) {
    return fail(fmt::format("删除环境变量 {} 失败: {}", name, deleted.error()));
  }
  return {};
}

}  // namespace corvel::config
