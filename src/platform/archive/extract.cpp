// The archive extractor: the library reads (archive_reader), this file decides what may be
// written and writes it.
#include "platform/archive/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/archive/folders.h"
#include "platform/archive/reader.h"
#include "platform/install/journal.h"
#include "platform/install/stop.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

using archive_detail::ArchiveReader;
using archive_detail::check_hardlink_target;
using archive_detail::DataError;
using archive_detail::DataSink;
using archive_detail::deepest_existing;
using archive_detail::make_folders;
using archive_detail::ReadFault;
using archive_detail::resolved;
using Step = ExtractError::Step;

constexpr std::string_view kStoppedText = "the program is closing";

// A file that an entry's data goes into; holes are passed over, so they stay holes on disk.
class FileSink final : public DataSink {
 public:
  FileSink(int fd, bool stoppable) : fd_(fd), stoppable_(stoppable) {}
  Status write_at(uint64_t offset, std::string_view bytes) override {
    // An install that the program's end stops goes no further than this block.
    if (stoppable_ && install_stop_requested()) return fail(std::string(kStoppedText));
    if (offset != at_ && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail(errno_text(errno));
    }
    at_ = offset + bytes.size();
    return write_all(fd_, bytes);
  }
  Status end_at(uint64_t size) override {
    if (size != at_ && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return fail(errno_text(errno));
    }
    return {};
  }

 private:
  int fd_;
  bool stoppable_;
  uint64_t at_ = 0;
};

class Extraction {
 public:
  Extraction(const fs::path& archive, const fs::path& target, const ExtractOptions& options)
      : archive_(archive), target_(target), options_(options) {}

  std::expected<void, ExtractError> run();

 private:
  std::unexpected<ExtractError> error(Step step, std::string detail) const {
    return std::unexpected(
        ExtractError{step, utf8_lossy(archive_.string()), name_, clean_, std::move(detail)});
  }
  std::unexpected<ExtractError> error(Step step, const std::error_code& ec) const {
    return error(step, ec.message());
  }
  std::unexpected<ExtractError> error(const ReadFault& fault) const {
    return std::unexpected(
        ExtractError{fault.step, utf8_lossy(archive_.string()), fault.name, {}, fault.detail});
  }

  std::expected<void, ExtractError> entry(archive_entry* header);
  std::expected<void, ExtractError> check_kind(archive_entry* entry);
  std::expected<fs::path, ExtractError> place(const fs::path& out);
  std::expected<void, ExtractError> write_file(archive_entry* header, const fs::path& path);
  std::expected<void, ExtractError> write_data(int fd, archive_entry* header);

  const fs::path& archive_;
  const fs::path& target_;
  const ExtractOptions& options_;
  ArchiveReader* reader_ = nullptr;
  std::string name_;
  std::string clean_;
  uint64_t entries_ = 0;
  uint64_t unpacked_ = 0;
  std::set<std::string> made_links_;  // clean names of the links this archive made
  fs::path real_target_;              // the target resolved, at the first entry
};

std::expected<void, ExtractError> Extraction::run() {
  const archive_detail::Utf8Names utf8_names;
  if (options_.journal != nullptr) options_.journal->writing_into(target_);
  if (auto made = make_folders(target_, options_.journal); !made) {
    return error(Step::CreateTarget, made.error());
  }
  UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return error(Step::OpenArchive, errno_text(errno));
  // A zip's entries are all checked here, before anything is written.
  auto reader = ArchiveReader::open_fd(fd.get(), options_.format);
  if (!reader) return error(reader.error());
  reader_ = &*reader;
  for (;;) {
    name_.clear();
    clean_.clear();
    auto header = reader->next();
    if (!header) return error(header.error());
    if (*header == nullptr) return {};
    if (auto done = entry(*header); !done) return done;
  }
}

std::expected<void, ExtractError> Extraction::check_kind(archive_entry* entry) {
  const bool link = archive_entry_hardlink(entry) != nullptr;
  const unsigned type = archive_entry_filetype(entry);
  if ((link || type == AE_IFLNK) && !options_.allow_links) {
    return error(Step::Refused, "links are not allowed");
  }
  if (!link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return error(Step::Refused,
                 options_.allow_links ? "not a file, folder or link" : "not a file or folder");
  }
  return {};
}

std::expected<void, ExtractError> Extraction::entry(archive_entry* header) {
  name_ = reader_->name();
  if (options_.max_entries && ++entries_ > *options_.max_entries) {
    return error(Step::TooManyEntries, archive_detail::holds_more_than(*options_.max_entries));
  }
  if (auto kind = check_kind(header); !kind) return kind;
  if (auto started = reader_->start_data(); !started) {
    return error(Step::ReadEntry, started.error());
  }

  auto clean = clean_entry_name(name_);
  if (!clean) return error(Step::UnsafeName, clean.error());
  if (clean->empty()) return error(Step::EmptyName, "empty name");
  clean_ = *clean;

  ExtractedEntry done{.name = clean_};
  std::string stored = name_;
  std::replace(stored.begin(), stored.end(), '\\', '/');
  const unsigned type = archive_entry_filetype(header);
  if (auto hardlink = archive_detail::hardlink_name(header)) {
    auto linked = clean_entry_name(*hardlink);
    if (!linked) {
      return error(Step::Refused, fmt::format("hard link target: {}", linked.error()));
    }
    if (linked->empty()) return error(Step::Refused, "hard link to the install folder");
    if (auto real = check_hardlink_target(target_, *linked); !real) {
      return error(Step::Refused, real.error());
    }
    done.kind = ExtractedEntry::Kind::HardLink;
    done.target = *linked;
  } else if (type == AE_IFLNK) {
    done.kind = ExtractedEntry::Kind::Link;
    done.target = archive_detail::symlink_target(header).value_or("");
    if (auto inside = check_link_target(clean_, done.target); !inside) {
      return error(Step::Refused, inside.error());
    }
  } else if (type == AE_IFDIR || stored.ends_with('/')) {
    done.kind = ExtractedEntry::Kind::Folder;
  }

  const fs::path out = target_ / clean_;
  // Nothing goes through a link that this archive made, even one that stays inside.
  const std::vector<std::string_view> parts = archive_detail::split(clean_, false);
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + std::string(parts[i]);
    if (made_links_.contains(prefix)) {
      return error(Step::ThroughLink,
                   fmt::format("Cannot extract through symlink {}", out.string()));
    }
  }
  auto parent = place(out);
  if (!parent) return std::unexpected(parent.error());
  const fs::path at = *parent / out.filename();

  switch (done.kind) {
    case ExtractedEntry::Kind::Folder:
      if (auto made = make_folders(out, options_.journal); !made) {
        return error(Step::CreateFolder, made.error());
      }
      break;
    case ExtractedEntry::Kind::Link:
      if (::symlink(done.target.c_str(), at.c_str()) != 0) {
        return error(Step::CreateFile, errno_text(errno));
      }
      if (options_.journal != nullptr) options_.journal->made_link(at);
      made_links_.insert(clean_);
      break;
    case ExtractedEntry::Kind::HardLink:
      if (::linkat(AT_FDCWD, (target_ / done.target).c_str(), AT_FDCWD, at.c_str(), 0) != 0) {
        return error(Step::CreateFile, errno_text(errno));
      }
      if (options_.journal != nullptr) options_.journal->made_link(at);
      break;
    case ExtractedEntry::Kind::File:
      if (auto written = write_file(header, at); !written) return written;
      break;
  }
  if (options_.on_entry) options_.on_entry(done);
  return {};
}

// Makes the folder that receives `out` and returns it resolved, once it is known to lie inside
// the target: before anything is made (through the deepest folder that exists, so that no folder
// is made through a link leading outside) and after. The target is resolved once, at the first
// entry: a target swapped for a link afterwards leads outside what it was.
std::expected<fs::path, ExtractError> Extraction::place(const fs::path& out) {
  std::error_code ec;
  if (real_target_.empty()) {
    real_target_ = fs::canonical(target_, ec);
    if (ec) return error(Step::ResolveTarget, ec);
  }
  const fs::path parent = out.has_parent_path() ? out.parent_path() : out;
  const fs::path deepest = deepest_existing(parent, target_);
  bool folder = false;
  fs::path existing = resolved(deepest, folder, ec);
  if (ec) return error(Step::ResolveParent, ec);
  if (!is_within(existing, real_target_)) {
    return error(Step::Escapes, "it leads outside the target folder");
  }
  // The folder is there already (most entries): it was just resolved.
  if (deepest == parent && folder) return existing;
  if (auto made = make_folders(parent, options_.journal); !made) {
    return error(Step::CreateParent, made.error());
  }
  fs::path real_parent = resolved(parent, folder, ec);
  if (ec) return error(Step::ResolveParent, ec);
  if (!is_within(real_parent, real_target_)) {
    return error(Step::Escapes, "it leads outside the target folder");
  }
  return real_parent;
}

std::expected<void, ExtractError> Extraction::write_file(archive_entry* header,
                                                         const fs::path& path) {
  if (ExtractJournal* journal = options_.journal) {
    // Written beside its path and renamed there once whole: the path holds the old or the new
    // content at every moment, and a file of someone else's there keeps a roll-back copy.
    struct stat old {};
    std::optional<mode_t> mode;
    const bool replacing = ::lstat(path.c_str(), &old) == 0;
    if (replacing) {
      if (auto replaceable = replaceable_file(old); !replaceable) {
        return error(Step::CreateFile, replaceable.error());
      }
      mode = old.st_mode & 0777;  // an existing file keeps its mode (without special bits)
    }
    if (options_.keep_modes) mode = archive_entry_perm(header) & 0777;
    auto staged = journal->stage(path, mode, replacing);
    if (!staged) return error(Step::CreateFile, staged.error());
    if (auto written = write_data(staged->fd(), header); !written) return written;
    if (auto put = journal->put(path, std::move(*staged), reader_->data_crc()); !put) {
      return error(Step::CreateFile, put.error());
    }
    return {};
  }

  // Without a journal an existing file is overwritten in place.
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exists ? O_TRUNC : O_EXCL);
  const mode_t mode = options_.keep_modes ? (archive_entry_perm(header) & 0777) : 0666;
  UniqueFd file(::open(path.c_str(), flags, mode));
  if (!file) return error(Step::CreateFile, errno_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error(Step::CreateFile, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return error(Step::CreateFile, "not a regular file");
  // An existing file keeps its mode, but never a set-user-ID, set-group-ID or sticky bit.
  if ((st.st_mode & 07777) != (st.st_mode & 0777) && ::fchmod(file.get(), st.st_mode & 0777) != 0) {
    return error(Step::CreateFile, errno_text(errno));
  }
  if (auto written = write_data(file.get(), header); !written) return written;
  if (::close(file.release()) != 0) return error(Step::WriteFile, errno_text(errno));
  return {};
}

// The entry's data into the open file, at its declared size, within the cap on unpacked bytes.
std::expected<void, ExtractError> Extraction::write_data(int fd, archive_entry* header) {
  const uint64_t limit = options_.max_unpacked_bytes.value_or(UINT64_MAX);
  FileSink sink(fd, options_.journal != nullptr);
  auto written = reader_->copy_data(header, sink, limit - unpacked_);
  if (!written) {
    if (written.error().kind == DataError::Kind::TooLarge) {
      return error(Step::TooLarge, archive_detail::unpacks_to_more_than(limit));
    }
    return error(Step::WriteFile, written.error().detail);
  }
  unpacked_ += *written;
  if (options_.keep_modes && archive_entry_mtime_is_set(header)) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {archive_entry_mtime(header), archive_entry_mtime_nsec(header)}};
    ::futimens(fd, times);
  }
  return {};
}

}  // namespace

std::expected<void, ExtractError> extract_archive(const fs::path& archive, const fs::path& target,
                                                  const ExtractOptions& options) {
  return Extraction(archive, target, options).run();
}

}  // namespace corvel::platform
