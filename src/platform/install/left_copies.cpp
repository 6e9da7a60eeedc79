// Finding a dead install's roll-back copies by their names, folder by folder.
#include "platform/install/left_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/fs.h"
#include "platform/install/folders.h"
#include "platform/install/names.h"
#include "platform/install/rollback.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

std::vector<fs::path> outermost(std::span<const fs::path> folders) {
  std::vector<fs::path> out;
  for (const fs::path& folder : folders) {
    const bool covered = std::any_of(folders.begin(), folders.end(), [&](const fs::path& other) {
      return other.native() != folder.native() && is_within(folder, other);
    });
    if (!covered && std::find(out.begin(), out.end(), folder) == out.end()) {
      out.push_back(folder);
    }
  }
  return out;
}

namespace {

// The roll-back copies of the pid in one folder, by the path each is a copy of, and the folders
// inside it. A copy whose name was cut to fit the limit is of the file beside it whose hidden
// name it is, else of the name it tells.
void look_in(const fs::path& folder, pid_t pid, std::map<fs::path, std::vector<fs::path>>& copies,
             std::vector<fs::path>& inside) {
  std::vector<std::string> names;
  std::vector<std::pair<fs::path, std::string>> cut;  // a copy, and the name it tells
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& item = it->path();
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      inside.push_back(item);
      continue;
    }
    names.push_back(item.filename().native());
    if (!fs::is_regular_file(status)) continue;
    const auto told = hidden_form(item.filename().native(), kReplacedMarker, pid);
    if (!told) continue;
    if (is_hidden_of(item, folder / *told, kReplacedMarker, pid)) {
      copies[folder / *told].push_back(item);
    } else {
      cut.emplace_back(item, *told);
    }
  }
  for (const auto& [copy, told] : cut) {
    auto of = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return is_hidden_of(copy, folder / name, kReplacedMarker, pid);
    });
    copies[folder / (of != names.end() ? *of : told)].push_back(copy);
  }
}

}  // namespace

void keep_left_copies_visible(std::span<const fs::path> folders, pid_t pid, std::time_t when) {
  std::map<fs::path, std::vector<fs::path>> copies;
  for (const fs::path& root : folders) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (std::vector<fs::path> next{root}; !next.empty();) {
      const fs::path folder = std::move(next.back());
      next.pop_back();
      look_in(folder, pid, copies, next);
    }
  }
  Folders places(true);
  for (const auto& [path, found] : copies) {
    for (const fs::path& copy : found) {
      if (found.size() == 1) {
        give_back_or_keep_visible(places, copy, path, when);
      } else {
        keep_visible(places, copy, path, when);
      }
    }
  }
}

}  // namespace corvel::platform::install
