// A real exFAT volume for a test: an image file made with mkfs.exfat, attached to a loop device
// and mounted with exfat-fuse; unmounted and detached when the owner goes, whatever happened.
// Needs root and the exfatprogs and exfat-fuse packages: make() says why it cannot be had.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace corvel::testing {

class ExfatVolume {
 public:
  // The volume mounted at dir/mnt (its image at dir/exfat.img), or the reason it cannot be.
  static std::pair<std::optional<ExfatVolume>, std::string> make(const std::filesystem::path& dir,
                                                                 uint64_t bytes = 64ull << 20) {
    if (::geteuid() != 0) return {std::nullopt, "mounting a volume needs root"};
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
      if (std::system(("command -v " + std::string(tool) + " > /dev/null 2>&1").c_str()) != 0) {
        return {std::nullopt, std::string(tool) + " is not installed"};
      }
    }
    ExfatVolume volume;
    volume.image_ = dir / "exfat.img";
    volume.mount_ = dir / "mnt";
    std::filesystem::create_directories(volume.mount_);
    {
      const int fd = ::open(volume.image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        if (fd >= 0) ::close(fd);
        return {std::nullopt, "cannot make the image"};
      }
      ::close(fd);
    }
    if (run("mkfs.exfat -q '" + volume.image_.string() + "' > /dev/null 2>&1") != 0 &&
        run("mkfs.exfat '" + volume.image_.string() + "' > /dev/null 2>&1") != 0) {
      return {std::nullopt, "mkfs.exfat failed"};
    }
    // Tests running side by side may reach for the same free loop device: a few tries.
    for (int tries = 0; tries < 5 && volume.loop_.empty(); ++tries) {
      volume.loop_ = output("losetup -f --show '" + volume.image_.string() + "' 2> /dev/null");
    }
    if (volume.loop_.empty()) return {std::nullopt, "no loop device"};
    if (run("mount.exfat-fuse '" + volume.loop_ + "' '" + volume.mount_.string() +
            "' > /dev/null 2>&1") != 0) {
      return {std::nullopt, "mount.exfat-fuse failed (no FUSE here?)"};
    }
    volume.mounted_ = true;
    return {std::move(volume), ""};
  }

  ExfatVolume(ExfatVolume&& other) noexcept
      : image_(std::move(other.image_)),
        mount_(std::move(other.mount_)),
        loop_(std::exchange(other.loop_, "")),
        mounted_(std::exchange(other.mounted_, false)) {}
  ExfatVolume& operator=(ExfatVolume&&) = delete;
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;
  ~ExfatVolume() {
    if (mounted_ && run("umount '" + mount_.string() + "' > /dev/null 2>&1") != 0) {
      run("umount -l '" + mount_.string() + "' > /dev/null 2>&1");
    }
    if (!loop_.empty()) run("losetup -d '" + loop_ + "' > /dev/null 2>&1");
  }

  const std::filesystem::path& root() const { return mount_; }

 private:
  ExfatVolume() = default;
  static int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
      ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::filesystem::path image_;
  std::filesystem::path mount_;
  std::string loop_;
  bool mounted_ = false;
};

}  // namespace corvel::testing
