// A file as an install left it, and whether a path still holds that very file.
//
// A path is the install's own while it holds the very file the install left there, with the
// content it wrote: the same device and inode, and the same birth time (statx) or, where the file
// system gives none, the same inode generation (FS_IOC_GETVERSION), so that a reused inode number
// is not taken for the file; and the same size and CRC-32 as the data written, when that is
// known. The change time and the modification time never count: touch, chmod, chown, extended
// attributes, a hard link made or removed, a backup tool's read leave the file the install's. A
// save (a new file renamed over the path) or a change of its content is someone else's. On file
// systems whose inode numbers do not last (exFAT, FAT, FUSE, NTFS through the kernel's driver,
// SMB, 9p), the content alone decides: size and CRC-32. Where a file system gives neither a birth
// time nor a generation, the inode and the content decide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/install/folders.h"

namespace corvel::platform::install {

struct FileId {
  enum class Birth : char { Time = 'b', Generation = 'g', None = '-' };
  dev_t dev = 0;
  ino_t ino = 0;
  Birth birth = Birth::None;
  int64_t birth_value = 0;  // the birth time's seconds, or the generation
  uint32_t birth_nsec = 0;
  off_t size = 0;
  std::optional<uint32_t> crc{};  // the CRC-32 of the data written, when known

  // The birth as a record's field ("b<s>.<ns>", "g<generation>", "-"), and back.
  std::string birth_text() const;
  bool read_birth(std::string_view text);
};

// The identity of the open file (a regular file the install has written whole).
std::optional<FileId> identify(int fd, std::optional<uint32_t> crc);

// Whether inode numbers of file systems do not last, by device (fstatfs once per device).
class FileSystems {
 public:
  bool weak(int fd, dev_t dev);

 private:
  std::map<dev_t, bool> weak_;
};

// Whether the place holds the very file `id` describes (see above).
bool holds(const Place& at, const FileId& id, FileSystems& file_systems);

// Whether two places hold one file, or files of one size and the same bytes (a copy made where
// the file system has no hard links).
bool same_content(const Place& a, const Place& b);

}  // namespace corvel::platform::install
