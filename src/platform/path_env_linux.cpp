/*
 * Keeps PATH in one mutex-guarded store, seeded from the environment the first time it is used.
 * Lookups split the current value into absolute entries and take the first executable regular
 * file. Child environments copy environ, leaving out PATH and every overridden name, then append
 * the store's PATH and the overrides.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/path_env.h"

extern char** environ;

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

struct PathStore {
  std::mutex mutex;
  std::string value;
};

// Initialised from this process's PATH on first use (before anyone can change it).
PathStore& store() {
  // The store is never deleted, so it stays usable during static destruction; a function-local
  // static is set up once, even when threads race to it.
  static PathStore* instance = [] {
    auto* s = new PathStore;
    if (const char* path = std::getenv("PATH")) s->value = path;
    return s;
  }();
  return *instance;
}

bool is_executable_file(const fs::path& candidate) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable regular file counts; access then checks
  // execute permission for the real user.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

// The name is the text before the first '='; an entry with no '=' is all name.
std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::string process_path() {
  PathStore& s = store();
  std::lock_guard lock(s.mutex);
  return s.value;
}

void set_process_path(std::string value) {
  PathStore& s = store();
  std::lock_guard lock(s.mutex);
  s.value = std::move(value);
}

void update_process_path(const std::function<std::string(const std::string&)>& edit) {
  PathStore& s = store();
  std::lock_guard lock(s.mutex);
  // edit runs while the lock is held, so it must not call the store's other functions: std::mutex
  // is not recursive.
  s.value = edit(s.value);
}

// For example, "/usr/bin::bin:/sbin:" gives "/usr/bin" and "/sbin"; the empty, relative and
// trailing empty entries are dropped.
std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    const size_t colon = value.find(':', start);
    const std::string_view entry = value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!entry.empty() && entry.front() == '/') entries.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

std::optional<fs::path> find_program_on(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  // A name containing '/' is checked as it is, even a relative one, and the PATH is not searched.
  if (name.find('/') != std::string_view::npos) {
    fs::path as_is(name);
    if (is_executable_file(as_is)) return as_is;
    return std::nullopt;
  }
  // PATH order decides: the first folder holding a match wins.
  for (const std::string& dir : split_path_list(path)) {
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name) {
  return find_program_on(name, process_path());
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // Later overrides of one name win over earlier ones.
  std::vector<std::pair<std::string, std::string>> effective;
  // Overrides {A=1, B=2, A=3} become {A=3, B=2}: the last value wins, at the place where the name
  // first appeared.
  for (const auto& [name, value] : overrides) {
    bool replaced = false;
    for (auto& existing : effective) {
      if (existing.first == name) {
        existing.second = value;
        replaced = true;
      }
    }
    if (!replaced) effective.emplace_back(name, value);
  }
  const auto overridden = [&](std::string_view name) {
    // PATH is always left out of the inherited entries, because either the store or an override
    // supplies it.
    if (name == "PATH") return true;
    for (const auto& pair : effective) {
      if (pair.first == name) return true;
    }
    return false;
  };

  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!overridden(env_name(text))) env.emplace_back(text);
  }
  bool path_given = false;
  for (const auto& pair : effective) path_given = path_given || pair.first == "PATH";
  // The store's PATH is appended only when no override names PATH.
  if (!path_given) env.push_back("PATH=" + process_path());
  // Overrides come after the inherited entries, and each name appears once.
  for (const auto& [name, value] : effective) env.push_back(name + "=" + value);
  return env;
}

}  // namespace corvel::platform
