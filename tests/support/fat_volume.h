// A real FAT volume for a test: an image file made with mkfs.vfat and mounted with fusefat (a FUSE
// file system that cannot set a file's mode: fchmod fails with ENOSYS); unmounted when the owner
// goes, whatever happened. Needs root and the dosfstools and fusefat packages: make() says why it
// cannot be had.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace corvel::testing {

class FatVolume {
 public:
  // The volume mounted at dir/fat (its image at dir/fat.img), or the reason it cannot be.
  static std::pair<std::optional<FatVolume>, std::string> make(const std::filesystem::path& dir) {
    if (::geteuid() != 0) return {std::nullopt, "mounting a volume needs root"};
    for (const char* tool : {"mkfs.vfat", "fusefat"}) {
      if (run("command -v " + std::string(tool) + " > /dev/null 2>&1") != 0) {
        return {std::nullopt, std::string(tool) + " is not installed"};
      }
    }
    const std::filesystem::path image = dir / "fat.img";
    FatVolume volume(dir / "fat");
    std::filesystem::create_directories(volume.mount_);
    if (run("truncate -s 64M '" + image.string() + "' && mkfs.vfat '" + image.string() +
            "' > /dev/null 2>&1") != 0) {
      return {std::nullopt, "mkfs.vfat failed"};
    }
    if (run("fusefat -o rw+ '" + image.string() + "' '" + volume.mount_.string() +
            "' > /dev/null 2>&1") != 0) {
      return {std::nullopt, "fusefat failed (no FUSE here?)"};
    }
    volume.mounted_ = true;
    return {std::move(volume), ""};
  }

  FatVolume(FatVolume&& other) noexcept
      : mount_(std::move(other.mount_)), mounted_(std::exchange(other.mounted_, false)) {}
  FatVolume& operator=(FatVolume&&) = delete;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;
  ~FatVolume() {
    if (mounted_ && run("umount '" + mount_.string() + "' > /dev/null 2>&1") != 0) {
      run("umount -l '" + mount_.string() + "' > /dev/null 2>&1");
    }
  }

  const std::filesystem::path& root() const { return mount_; }

 private:
  explicit FatVolume(std::filesystem::path mount) : mount_(std::move(mount)) {}
  static int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path mount_;
  bool mounted_ = false;
};

}  // namespace corvel::testing
