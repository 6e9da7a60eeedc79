#include "commands/sessions/session_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "common/strings.h"

namespace corvel::sessions {
namespace fs = std::filesystem;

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

bool has_jsonl_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "jsonl";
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

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace corvel::sessions
