// Paths reached without following links: a roll back acts on a path only through folders opened
// from the root down, one part at a time, none of them a symbolic link.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace corvel::platform::install {

// A path as its folder (a descriptor; -1 when the folder cannot be reached without a link) and
// its name in it.
struct Place {
  int dir = -1;
  std::string name;

  bool reachable() const { return dir >= 0 || dir == AT_FDCWD; }
};

// Opens the folders of paths and keeps the last one open for the paths beside it. With `walk`
// false, paths are taken as they are (a live install's own, resolved when it wrote them).
class Folders {
 public:
  explicit Folders(bool walk) : walk_(walk) {}

  Place place(const std::filesystem::path& path);

 private:
  int open(const std::filesystem::path& folder);

  bool walk_;
  std::filesystem::path last_;
  UniqueFd fd_;
};

}  // namespace corvel::platform::install
