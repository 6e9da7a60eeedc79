// An install's record: born locked, written in place, removed when its install has ended whole.
#include "platform/install/record_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "common/fs.h"
#include "common/strings.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

namespace {

// 64 KiB: entries go in without changing the file's length until they pass this.
constexpr off_t kFirstRoom = off_t{64} << 10;  // how long a record is made at first
// After this many taken names, creation fails with EEXIST.
constexpr int kNameTries = 100;

std::string record_name(std::string_view extension) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  // "<pid>-<16 hex digits>" then the extension; the generator is per thread, seeded once.
  return fmt::format("{}-{:016x}{}", ::getpid(), random(), extension);
}

Status write_at(int fd, std::string_view text, off_t offset) {
  // Loops over short writes and retries on EINTR; a write of zero bytes counts as EIO.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// The header written into a new, locked record, its room made.
Status fill(int fd, std::string_view header) {
  // Locked before anything is written, so the record is already held when it gets a name that is
  // read.
  if (::flock(fd, LOCK_EX) != 0) return fail(errno_text(errno));
  if (auto written = write_at(fd, header, 0); !written) return written;
  // Made 64 KiB long, or the header's size when longer; the length past the header reads as zeros.
  if (::ftruncate(fd, std::max<off_t>(kFirstRoom, static_cast<off_t>(header.size()))) != 0) {
    return fail(errno_text(errno));
  }
  return {};
}

std::string failure(const fs::path& path, std::string_view why) {
  return fmt::format("{}: {}", utf8_lossy(path.string()), why);
}

}  // namespace

Result<RecordFile> RecordFile::create(const fs::path& records, std::string_view header) {
  const off_t size = static_cast<off_t>(header.size());
  const off_t room = std::max(kFirstRoom, size);
  // O_TMPFILE on the folder makes a file with no name in it.
  UniqueFd fd(::open(records.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) {
    if (auto filled = fill(fd.get(), header); !filled)
      return fail(failure(records, filled.error()));
    const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
    for (int tries = 0; tries < kNameTries; ++tries) {
      const fs::path path = records / record_name(kRecordExtension);
      // Linking the /proc/self/fd path with AT_SYMLINK_FOLLOW gives the open, nameless file a
      // name; EEXIST only means that name is taken, so another is drawn.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return RecordFile(path, std::move(fd), size, room);
      }
      if (errno != EEXIST) return fail(failure(path, errno_text(errno)));
    }
    return fail(failure(records, errno_text(EEXIST)));
  }
  // These errors mean this system or folder makes no O_TMPFILE; any other error is returned.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return fail(failure(records, errno_text(errno)));
  }
  // No O_TMPFILE here: made under a name that clearings do not read, then renamed.
  for (int tries = 0; tries < kNameTries; ++tries) {
    const fs::path made = records / record_name(kUnfinishedExtension);
    // O_EXCL: a name already taken draws another.
    fd.reset(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return fail(failure(made, errno_text(errno)));
    // A half-made file is removed before failing.
    if (auto filled = fill(fd.get(), header); !filled) {
      ::unlink(made.c_str());
      return fail(failure(made, filled.error()));
    }
    const fs::path path = fs::path(made).replace_extension(kRecordExtension);
    // RENAME_NOREPLACE never replaces another record; where it is not supported (EINVAL, ENOSYS),
    // a plain rename is used instead.
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ||
        ((errno == EINVAL || errno == ENOSYS) && ::rename(made.c_str(), path.c_str()) == 0)) {
      return RecordFile(path, std::move(fd), size, room);
    }
    // A record of that name already: made again under another.
    const int err = errno;
    ::unlink(made.c_str());
    // Only a name clash retries; any other error ends creation.
    if (err != EEXIST) return fail(failure(path, errno_text(err)));
  }
  return fail(failure(records, errno_text(EEXIST)));
}

Result<off_t> RecordFile::append(std::string_view text) {
  const off_t before = size_;
  const off_t end = size_ + static_cast<off_t>(text.size());
  if (end > room_) {
    // Grows to at least twice the old length: a 64 KiB record needing 70 KiB becomes 128 KiB.
    const off_t room = std::max(end, 2 * room_);
    if (::ftruncate(fd_.get(), room) != 0) return fail(errno_text(errno));
    room_ = room;
  }
  if (auto written = write_at(fd_.get(), text, size_); !written) {
    // Zeros over whatever part was written, so a half entry reads as the record's zero tail.
    forget(before);
    return fail(written.error());
  }
  size_ = end;
  // The entry's start offset, which forget() takes to drop it again.
  return before;
}

void RecordFile::forget(off_t size) {
  // Nothing written past `size`: nothing to zero.
  if (size_ <= size) return;
  const std::string zeros(static_cast<size_t>(size_ - size), '\0');
  // The size moves back only once the zeros are written.
  if (write_at(fd_.get(), zeros, size)) size_ = size;
}

void RecordFile::remove() {
  // Unlinked only while open; close() then clears the path.
  if (fd_) ::unlink(path_.c_str());
  close();
}

void RecordFile::close() {
  fd_.reset();
  path_.clear();
  size_ = 0;
  room_ = 0;
}

Status prepare_records_folder(const fs::path& records) {
  auto refused = [&](std::string_view why) {
    return fail(
        fmt::format("Cannot keep install records in {}: {}", utf8_lossy(records.string()), why));
  };
  std::error_code ec;
  // Parents are made with default modes; only the records folder itself is checked below.
  fs::create_directories(records.parent_path(), ec);
  if (ec) return refused(errno_text(ec.value()));
  if (::mkdir(records.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno_text(errno));
  struct stat st {};
  // lstat, so that a link in the records folder's place is seen as a link and not followed.
  if (::lstat(records.c_str(), &st) != 0) return refused(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused("it is not a folder");
  if (st.st_uid != ::geteuid()) return refused("it belongs to another user");
  // The mode is set to 0700 only when it differs.
  if ((st.st_mode & 0777) != 0700 && ::chmod(records.c_str(), 0700) != 0) {
    return refused(errno_text(errno));
  }
  return {};
}

}  // namespace corvel::platform::install
