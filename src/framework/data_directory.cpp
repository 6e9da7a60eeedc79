#include "framework/data_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/fs.h"
#include "common/unique_fd.h"
#include "platform/known_folders.h"

namespace corvel::framework {

namespace {

constexpr mode_t kPrivateFolder = 0700;

// Whether the folder `st` describes is the user's home folder or a folder above it.
bool is_home_or_above(const struct stat& st) {
  const std::optional<std::filesystem::path> home = platform::home_folder();
  if (!home || !home->is_absolute()) return false;
  // The folders above it as they are on disk, past the links on its way.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(*home, ec);
  if (ec) real = home->lexically_normal();
  for (std::filesystem::path at = real;; at = at.parent_path()) {
    struct stat up {};
    if (::stat(at.c_str(), &up) == 0 && up.st_dev == st.st_dev && up.st_ino == st.st_ino) {
      return true;
    }
    if (at == at.parent_path()) return false;
  }
}

}  // namespace

std::optional<std::filesystem::path> data_directory(const AppManifest& manifest) {
  auto data_home = platform::data_home_folder();
  if (!data_home) return std::nullopt;
  return *data_home / manifest.identifier;
}

Status prepare_data_directory(const std::filesystem::path& folder) {
  const auto refused = [&folder](std::string_view why) {
    return fail(fmt::format("failed to prepare the data folder {}: {}", folder.string(), why));
  };
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return refused(ec.message());
  if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
    return refused(errno_text(errno));
  }
  // Opened as a folder, through a link when there is one: the mode is set on what was checked.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return refused(errno == ENOTDIR ? "it is not a folder" : errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(errno_text(errno));
  if (st.st_uid != ::geteuid()) return refused("it belongs to another user");
  // A link that leads to a folder that is not the program's to close: one users share (as /tmp),
  // one shared with a group, the home folder or a folder above it.
  struct stat link {};
  if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if ((st.st_mode & S_ISVTX) != 0) return refused("it leads to a folder shared between users");
    if ((st.st_mode & (S_ISGID | S_IWGRP)) != 0) {
      return refused("it leads to a folder shared with a group");
    }
    if (is_home_or_above(st)) return refused("it leads to the home folder or a folder above it");
  }
  if ((st.st_mode & 07777) != kPrivateFolder && ::fchmod(fd.get(), kPrivateFolder) != 0) {
    return refused(errno_text(errno));
  }
  return {};
}

}  // namespace corvel::framework
