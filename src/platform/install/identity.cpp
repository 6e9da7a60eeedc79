// File identities: statx's birth time, the inode generation, the content's CRC-32.
#include "platform/install/identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "common/crc32.h"
#include "common/unique_fd.h"

namespace corvel::platform::install {

namespace {

// File systems whose inode numbers do not last from one look to the next.
bool is_weak_file_system(int fd) {
  // A failed fstatfs counts as weak, so holds() then decides by size and CRC alone rather than
  // trusting an inode number it could not vouch for.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546:  // FUSE
    case 0x2011BAB0:  // exFAT
    case 0x4d44:      // FAT
    case 0x7366746e:  // NTFS (ntfs3)
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x01021997:  // 9p
      return true;
    default:
      return false;
  }
}

// AT_SYMLINK_NOFOLLOW looks at a link itself, so a link at the name fails the S_ISREG checks of
// its callers; an unreachable place fails here, making holds() and same_content() answer false.
bool stat_at(const Place& at, struct statx& st) {
  if (!at.reachable()) return false;
  return ::statx(at.dir, at.name.c_str(), AT_SYMLINK_NOFOLLOW,
                 STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &st) == 0;
}

dev_t device_of(const struct statx& st) {
  return makedev(st.stx_dev_major, st.stx_dev_minor);
}

// Reads from the descriptor's current offset to its end in 64 KiB pieces, retrying on EINTR; an
// empty file gives the starting 0. Any other read error gives no CRC, which never equals a known
// one.
std::optional<uint32_t> crc_of(int fd) {
  uint32_t crc = 0;
  std::string buffer(size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return crc;
    crc = crc32_update(crc, std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

// O_NONBLOCK keeps the open from hanging if the name became a FIFO since it was looked at; the
// inode check in holds() then rejects it.
UniqueFd open_at(const Place& at) {
  if (!at.reachable()) return UniqueFd();
  return UniqueFd(
      ::openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The ioctl fills an int; going through unsigned int keeps a value with the top bit set positive
// (-1 reads as 4294967295), which read_birth's check against negatives accepts back.
std::optional<int64_t> generation(int fd) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) return std::nullopt;
  return static_cast<int64_t>(static_cast<unsigned int>(value));
}

}  // namespace

// Nanoseconds are not zero-padded: 12 s and 5 ns give "b12.5", which read_birth reads back as 5
// ns.
std::string FileId::birth_text() const {
  switch (birth) {
    case Birth::Time:
      return "b" + std::to_string(birth_value) + "." + std::to_string(birth_nsec);
    case Birth::Generation:
      return "g" + std::to_string(birth_value);
    case Birth::None:
      break;
  }
  return "-";
}

// Values are reset first, so a failed read leaves no stale numbers, though `birth` may already be
// set. "b12.5" gives 12 and 5; "b12" (no dot), "g" (no digits) and "g-3" (negative) give false.
bool FileId::read_birth(std::string_view text) {
  auto number = [](std::string_view digits, auto& out) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  };
  birth_value = 0;
  birth_nsec = 0;
  if (text == "-") {
    birth = Birth::None;
    return true;
  }
  if (text.starts_with('g')) {
    birth = Birth::Generation;
    return number(text.substr(1), birth_value) && birth_value >= 0;
  }
  if (!text.starts_with('b')) return false;
  birth = Birth::Time;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  return number(text.substr(1, dot - 1), birth_value) && number(text.substr(dot + 1), birth_nsec) &&
         birth_nsec < 1000000000u;
}

// The descriptor itself is looked at (AT_EMPTY_PATH); a birth time wins over a generation, and
// neither leaves Birth::None. On failure errno still holds statx's error, which put() reports.
std::optional<FileId> identify(int fd, std::optional<uint32_t> crc) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  FileId id{device_of(st), st.stx_ino};
  id.size = static_cast<off_t>(st.stx_size);
  id.crc = crc;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id.birth = FileId::Birth::Time;
    id.birth_value = st.stx_btime.tv_sec;
    id.birth_nsec = st.stx_btime.tv_nsec;
  } else if (auto value = generation(fd)) {
    id.birth = FileId::Birth::Generation;
    id.birth_value = *value;
  }
  return id;
}

// Only a device's first sighting calls fstatfs on `fd`; later calls answer from the map, whatever
// descriptor they pass.
bool FileSystems::weak(int fd, dev_t dev) {
  auto [it, added] = weak_.try_emplace(dev, false);
  if (added) it->second = is_weak_file_system(fd);
  return it->second;
}

bool holds(const Place& at, const FileId& id, FileSystems& file_systems) {
  struct statx st {};
  if (!stat_at(at, st) || !S_ISREG(st.stx_mode) || static_cast<off_t>(st.stx_size) != id.size) {
    return false;
  }
  // Opening by name and comparing the open file's inode and device to the stat's makes the checks
  // below read the file that was looked at.
  UniqueFd fd = open_at(at);
  struct statx opened {};
  // The file read is the file looked at.
  if (!fd || ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO, &opened) != 0 ||
      opened.stx_ino != st.stx_ino || device_of(opened) != device_of(st)) {
    return false;
  }
  // Here only a known CRC can match: with none, the file is never taken as the install's.
  if (file_systems.weak(fd.get(), device_of(st))) return id.crc && crc_of(fd.get()) == id.crc;
  if (device_of(st) != id.dev || st.stx_ino != id.ino) return false;
  switch (id.birth) {
    case FileId::Birth::Time:
      if ((st.stx_mask & STATX_BTIME) == 0 || st.stx_btime.tv_sec != id.birth_value ||
          st.stx_btime.tv_nsec != id.birth_nsec) {
        return false;
      }
      break;
    case FileId::Birth::Generation:
      // A generation that cannot be read now is an empty optional, which never equals the recorded
      // value.
      if (generation(fd.get()) != id.birth_value) return false;
      break;
    case FileId::Birth::None:
      // Nothing tells a reused inode number: the content must be the install's. A file system
      // that gives a birth or a generation now gave it then.
      if (!id.crc || (st.stx_mask & STATX_BTIME) != 0 || generation(fd.get())) return false;
      break;
  }
  // With no CRC recorded, the identity checks alone decide.
  return !id.crc || crc_of(fd.get()) == id.crc;
}

bool same_content(const Place& a, const Place& b) {
  struct statx sa {};
  struct statx sb {};
  if (!stat_at(a, sa) || !stat_at(b, sb) || !S_ISREG(sa.stx_mode) || !S_ISREG(sb.stx_mode)) {
    return false;
  }
  // One inode on one device is one file: no read is needed.
  if (device_of(sa) == device_of(sb) && sa.stx_ino == sb.stx_ino) return true;
  if (sa.stx_size != sb.stx_size) return false;
  UniqueFd fa = open_at(a);
  UniqueFd fb = open_at(b);
  if (!fa || !fb) return false;
  std::string ba(size_t{1} << 16, '\0');
  std::string bb(ba.size(), '\0');
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    size_t got = 0;
    // A read of b may return fewer bytes than a's chunk, so b is read until it has as many; b
    // ending early means a difference.
    while (got < static_cast<size_t>(na)) {
      const ssize_t nb = ::read(fb.get(), bb.data() + got, static_cast<size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (ba.compare(0, got, bb, 0, got) != 0) return false;
    // At a's end nothing was compared, and b must give no further byte, so a b that grew since its
    // stat does not match.
    if (na == 0) {
      char extra = 0;
      return ::read(fb.get(), &extra, 1) == 0;
    }
  }
}

}  // namespace corvel::platform::install
