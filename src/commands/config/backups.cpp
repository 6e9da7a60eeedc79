#include "commands/config/backups.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "commands/config/config_file.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/strings.h"
#include "platform/user_paths.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStampFormat = "%Y%m%d%H%M%S";
constexpr size_t kStampDigits = 14;
// How many seconds a backup waits for a name of its own before it gives up.
constexpr int kStampAttempts = 5;

// Writes a backup under the name that `make` forms from the stamp of the moment, and never
// replaces one: when a backup of the same second holds the name, it waits for the next second,
// so every name tells when its backup was made. The value is the name written.
Result<fs::path> write_stamped(const std::function<fs::path(const std::string&)>& make,
                               std::string_view bytes, mode_t mode) {
  for (int attempt = 0; attempt < kStampAttempts; ++attempt) {
    const auto moment = corvel::now();
    const fs::path target = make(format_local_time(moment, kStampFormat));
    auto written = write_new_file(target, bytes, {.new_file_mode = mode});
    if (!written) return fail(written.error());
    if (*written) return target;
    const auto into_second = std::chrono::duration_cast<std::chrono::milliseconds>(
        moment.time_since_epoch() % std::chrono::seconds(1));
    corvel::sleep_for(std::chrono::seconds(1) - into_second);
  }
  return fail(errno_text(EEXIST));
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes group and others' permissions from a backup (one an earlier version made of a file that
// holds a secret); one that cannot be changed is left as it is.
void make_private(const fs::path& backup) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(backup.c_str(), st.st_mode & 07700);
  }
}

}  // namespace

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

Status prune_backups(const fs::path& dir, const std::function<bool(std::string_view)>& is_backup,
                     std::string_view keep, bool owner_only) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取备份目录失败: " + ec.message());
  std::vector<fs::path> found;
  bool keeping = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->path(), entry_ec)) continue;  // follows links
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !is_backup(name)) continue;
    if (!keep.empty() && name == keep) {
      keeping = true;
      continue;
    }
    found.push_back(it->path());
  }
  if (ec) return fail("读取备份目录失败: " + ec.message());
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  const size_t kept = std::min(found.size(), kBackupsKept - (keeping ? 1 : 0));
  if (owner_only)
    std::for_each(found.begin(), found.begin() + static_cast<ptrdiff_t>(kept), make_private);
  for (size_t i = kept; i < found.size(); ++i) {
    std::error_code rm_ec;
    if (!fs::remove(found[i], rm_ec) && rm_ec) {
      return fail(fmt::format("清理旧备份失败 {}: {}", found[i].string(), rm_ec.message()));
    }
  }
  return {};
}

Status prune_file_backups(const fs::path& dir, std::string_view file_name, std::string_view keep,
                          bool owner_only) {
  return prune_backups(
      dir, [&](std::string_view name) { return is_file_backup_name(name, file_name); }, keep,
      owner_only);
}

Status prune_env_backups(const fs::path& dir, std::string_view variable, std::string_view keep) {
  return prune_backups(
      dir, [&](std::string_view name) { return is_env_backup_name(name, variable); }, keep);
}

Status backup_file(const fs::path& path, bool owner_only) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto bytes = read_file(path);
  if (!bytes) return fail("备份失败: " + bytes.error());
  const std::string base = path.string();
  // The copy is as private as the file it copies, or the owner's alone when it holds a secret.
  const mode_t mode = st.st_mode & 07777 & (owner_only ? ~mode_t{077} : ~mode_t{0});
  auto made = write_stamped(
      [&](const std::string& stamp) { return fs::path(base + ".bak." + stamp); }, *bytes, mode);
  if (!made) return fail("备份失败: " + made.error());
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string file_name = path.filename().string();
  if (!is_valid_utf8(file_name)) file_name.clear();
  return prune_file_backups(dir, file_name, made->filename().string(), owner_only);
}

fs::path env_backup_dir() {
  return app_data_dir() / "backups" / "env";
}

Status backup_env_value(std::string_view name, std::string_view value) {
  const fs::path dir = env_backup_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建环境变量备份目录失败: " + ec.message());
  // The saved value may be a secret (an earlier API key).
  auto saved = write_stamped(
      [&](const std::string& stamp) { return dir / fmt::format("{}.{}.bak", name, stamp); },
      fmt::format("{}={}", name, value), kSecretFileMode);
  if (!saved) return fail(fmt::format("备份环境变量 {} 失败: {}", name, saved.error()));
  return prune_env_backups(dir, name, saved->filename().string());
}

}  // namespace corvel::config
