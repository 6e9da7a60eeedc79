// The archive extractor over libarchive: the library reads, this file decides what may be written
// and writes it.
#include "platform/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "common/c_handle.h"
#include "common/fs.h"
#include "common/quantities.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

using ArchiveReader = CHandle<archive, archive_read_free>;
using Step = ExtractError::Step;

constexpr size_t kBlock = 8192;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::vector<std::string_view> split(std::string_view text, bool backslash_too) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || (backslash_too && text[i] == '\\')) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// True when `path` is `base` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& base) {
  auto [base_end, path_end] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return base_end == base.end();
}

std::string library_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? utf8_lossy(text) : std::string("unknown archive error");
}

// The entry's stored name as UTF-8 text.
std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return utf8_lossy(raw);
  return {};
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Makes `dir` and the folders above it that are missing; the journal learns each one made.
std::error_code make_folders(const fs::path& dir, ExtractJournal* journal) {
  std::vector<fs::path> missing;
  fs::path at = dir;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    missing.push_back(at);
    fs::path up = at.parent_path();
    if (up == at || up.empty()) break;
    at = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      if (journal != nullptr) journal->made_folder(*it);
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// The deepest of `dir` and its ancestors up to `stop` that exists (a link counts, even one that
// leads nowhere).
fs::path deepest_existing(fs::path dir, const fs::path& stop) {
  struct stat st {};
  while (dir != stop && ::lstat(dir.c_str(), &st) != 0) {
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  return dir;
}

// A hard link may only name a regular file unpacked before it, reached through real folders.
Status check_hardlink_target(const fs::path& target, const std::string& name) {
  fs::path at = target;
  const std::vector<std::string_view> parts = split(name, false);
  for (size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    const bool last = i + 1 == parts.size();
    if (::lstat(at.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
      return fail(
          fmt::format("hard link target {} is not a file unpacked before it", utf8_lossy(name)));
    }
  }
  return {};
}

// A name beside `path` that nothing has yet.
fs::path aside_name(const fs::path& path) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kChars[random() % (sizeof kChars - 1)];
  return path.parent_path() / fmt::format(".{}.replaced-{}", path.filename().string(), suffix);
}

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

  std::expected<void, ExtractError> entry(archive* reader, archive_entry* entry);
  std::expected<void, ExtractError> check_kind(archive_entry* entry);
  std::expected<fs::path, ExtractError> place(const fs::path& out);
  std::expected<void, ExtractError> write_file(archive* reader, archive_entry* entry,
                                               const fs::path& path);

  const fs::path& archive_;
  const fs::path& target_;
  const ExtractOptions& options_;
  std::string name_;
  std::string clean_;
  uint64_t entries_ = 0;
  uint64_t unpacked_ = 0;
  std::array<char, kBlock> buffer_{};
  la_ssize_t first_ = 0;              // the bytes of the entry's first block in buffer_
  std::set<std::string> made_links_;  // clean names of the links this archive made
};

std::expected<void, ExtractError> Extraction::run() {
  if (std::error_code ec = make_folders(target_, options_.journal)) {
    return error(Step::CreateTarget, ec);
  }
  UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return error(Step::OpenArchive, errno_text(errno));
  ArchiveReader reader(archive_read_new());
  if (!reader) return error(Step::ReadArchive, "out of memory");
  if (options_.format == ArchiveFormat::Zip) {
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
  }
  // A descriptor that can seek lets the zip reader use the central directory.
  if (archive_read_open_fd(reader.get(), fd.get(), kBlock) != ARCHIVE_OK) {
    return error(Step::ReadArchive, library_error(reader.get()));
  }
  for (;;) {
    archive_entry* header = nullptr;
    const int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) return {};
    name_.clear();
    clean_.clear();
    if (status < ARCHIVE_WARN) return error(Step::ReadEntry, library_error(reader.get()));
    if (auto done = entry(reader.get(), header); !done) return done;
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

std::expected<void, ExtractError> Extraction::entry(archive* reader, archive_entry* header) {
  name_ = entry_name(header);
  if (options_.max_entries && ++entries_ > *options_.max_entries) {
    return error(Step::TooManyEntries,
                 fmt::format("holds more than {} entries", *options_.max_entries));
  }
  if (auto kind = check_kind(header); !kind) return kind;
  // The first block of data, so that an entry that cannot be read (an encrypted one, an unknown
  // compression method) fails before anything is made for it.
  first_ = archive_read_data(reader, buffer_.data(), buffer_.size());
  if (first_ < 0) return error(Step::ReadEntry, library_error(reader));

  auto clean = clean_entry_name(name_);
  if (!clean) return error(Step::UnsafeName, clean.error());
  if (clean->empty()) return error(Step::EmptyName, "empty name");
  clean_ = *clean;

  ExtractedEntry done{.name = clean_};
  std::string stored = name_;
  std::replace(stored.begin(), stored.end(), '\\', '/');
  const unsigned type = archive_entry_filetype(header);
  const char* hardlink = archive_entry_hardlink(header);
  if (hardlink != nullptr) {
    auto linked = clean_entry_name(hardlink);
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
    const char* link = archive_entry_symlink_utf8(header);
    if (link == nullptr) link = archive_entry_symlink(header);
    done.kind = ExtractedEntry::Kind::Link;
    done.target = link != nullptr ? link : "";
    if (auto inside = check_link_target(clean_, done.target); !inside) {
      return error(Step::Refused, inside.error());
    }
  } else if (type == AE_IFDIR || stored.ends_with('/')) {
    done.kind = ExtractedEntry::Kind::Folder;
  }

  const fs::path out = target_ / clean_;
  // Nothing goes through a link that this archive made, even one that stays inside.
  const std::vector<std::string_view> parts = split(clean_, false);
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
      if (std::error_code ec = make_folders(out, options_.journal)) {
        return error(Step::CreateFolder, ec);
      }
      break;
    case ExtractedEntry::Kind::Link:
      if (::symlink(done.target.c_str(), at.c_str()) != 0) {
        return error(Step::CreateFile, errno_text(errno));
      }
      if (options_.journal != nullptr) options_.journal->made_file(at);
      made_links_.insert(clean_);
      break;
    case ExtractedEntry::Kind::HardLink:
      if (::linkat(AT_FDCWD, (target_ / done.target).c_str(), AT_FDCWD, at.c_str(), 0) != 0) {
        return error(Step::CreateFile, errno_text(errno));
      }
      if (options_.journal != nullptr) options_.journal->made_file(at);
      break;
    case ExtractedEntry::Kind::File:
      if (auto written = write_file(reader, header, at); !written) return written;
      break;
  }
  if (options_.on_entry) options_.on_entry(done);
  return {};
}

// Makes the folder that receives `out` and returns it resolved, once it is known to lie inside
// the target: before anything is made (through the deepest folder that exists, so that no folder
// is made through a link leading outside) and after.
std::expected<fs::path, ExtractError> Extraction::place(const fs::path& out) {
  std::error_code ec;
  const fs::path real_target = fs::canonical(target_, ec);
  if (ec) return std::unexpected(error(Step::ResolveTarget, ec).error());
  const fs::path parent = out.has_parent_path() ? out.parent_path() : out;
  const fs::path existing = fs::canonical(deepest_existing(parent, target_), ec);
  if (ec) return std::unexpected(error(Step::ResolveParent, ec).error());
  if (!is_within(existing, real_target)) {
    return std::unexpected(error(Step::Escapes, "it leads outside the target folder").error());
  }
  if (std::error_code made = make_folders(parent, options_.journal)) {
    return std::unexpected(error(Step::CreateParent, made).error());
  }
  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected(error(Step::ResolveParent, ec).error());
  if (!is_within(real_parent, real_target)) {
    return std::unexpected(error(Step::Escapes, "it leads outside the target folder").error());
  }
  return real_parent;
}

std::expected<void, ExtractError> Extraction::write_file(archive* reader, archive_entry* header,
                                                         const fs::path& path) {
  const uint64_t limit = options_.max_unpacked_bytes.value_or(UINT64_MAX);
  const auto too_large = [&] {
    return error(Step::TooLarge, fmt::format("unpacks to more than {}", describe_size(limit)));
  };
  if (archive_entry_size_is_set(header) && archive_entry_size(header) > 0 &&
      static_cast<uint64_t>(archive_entry_size(header)) > limit - unpacked_) {
    return too_large();
  }

  // With a journal an existing file of the user's is kept aside, and comes back if the install
  // fails; without one it is overwritten in place.
  ExtractJournal* journal = options_.journal;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  bool replaced = false;
  if (journal != nullptr && exists && S_ISREG(old.st_mode) && !journal->made(path)) {
    if (auto aside = journal->set_aside(path); !aside) {
      return error(Step::CreateFile, aside.error());
    }
    replaced = true;
  }
  const bool fresh = !exists || replaced;
  flags |= fresh ? O_EXCL : O_TRUNC;
  const mode_t mode = options_.keep_modes ? (archive_entry_perm(header) & 0777) : 0666;
  UniqueFd file(::open(path.c_str(), flags, mode));
  if (!file) return error(Step::CreateFile, errno_text(errno));
  if (fresh && journal != nullptr) journal->made_file(path);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error(Step::CreateFile, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return error(Step::CreateFile, "not a regular file");
  // An existing file keeps its mode, but never a set-user-ID, set-group-ID or sticky bit.
  const mode_t wanted = replaced ? (old.st_mode & 0777) : (st.st_mode & 0777);
  if ((st.st_mode & 07777) != wanted && ::fchmod(file.get(), wanted) != 0) {
    return error(Step::CreateFile, errno_text(errno));
  }

  la_ssize_t got = first_;
  while (got > 0) {
    if (static_cast<uint64_t>(got) > limit - unpacked_) return too_large();
    unpacked_ += static_cast<uint64_t>(got);
    if (auto ok = write_all(file.get(), std::string_view(buffer_.data(), static_cast<size_t>(got)));
        !ok) {
      return error(Step::WriteFile, ok.error());
    }
    got = archive_read_data(reader, buffer_.data(), buffer_.size());
  }
  if (got < 0) return error(Step::WriteFile, library_error(reader));
  if (options_.keep_modes && archive_entry_mtime_is_set(header)) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {archive_entry_mtime(header), archive_entry_mtime_nsec(header)}};
    ::futimens(file.get(), times);
  }
  if (::close(file.release()) != 0) return error(Step::WriteFile, errno_text(errno));
  return {};
}

}  // namespace

Result<std::string> clean_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("name with a NUL byte");
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') {
    return fail("name with a drive or share prefix");
  }
  if (!name.empty() && is_separator(name.front())) return fail("absolute name");
  std::string clean;
  for (std::string_view part : split(name, true)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("name with a \"..\" component");
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

Status check_link_target(std::string_view entry, std::string_view target) {
  if (target.empty()) return fail("empty link target");
  if (target.front() == '/') {
    return fail(fmt::format("absolute link target {}", utf8_lossy(target)));
  }
  // Depth below the target folder of the folder that holds the link. Those folders are real
  // folders (nothing is unpacked through a link), so climbing stays countable; a ".." after a
  // name could climb out of another link's target, so it is refused.
  long depth = -1;
  for (std::string_view part : split(entry, false)) {
    if (!part.empty()) ++depth;
  }
  bool descended = false;
  for (std::string_view part : split(target, false)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      descended = true;
    } else if (descended) {
      return fail(fmt::format("link target {} climbs after a name", utf8_lossy(target)));
    } else if (--depth < 0) {
      return fail(fmt::format("link target {} leaves the install folder", utf8_lossy(target)));
    }
  }
  return {};
}

std::string describe(const ExtractedEntry& entry) {
  switch (entry.kind) {
    case ExtractedEntry::Kind::File:
      return fmt::format("file {}", entry.name);
    case ExtractedEntry::Kind::Folder:
      return fmt::format("dir {}", entry.name);
    case ExtractedEntry::Kind::Link:
      return fmt::format("link {} -> {}", entry.name, entry.target);
    case ExtractedEntry::Kind::HardLink:
      return fmt::format("hardlink {} -> {}", entry.name, entry.target);
  }
  return entry.name;
}

std::string ExtractError::text() const {
  switch (step) {
    case Step::CreateTarget:
      return fmt::format("Failed to create the folder to unpack {} into: {}", archive, detail);
    case Step::OpenArchive:
    case Step::ReadArchive:
      return fmt::format("Failed to open archive {}: {}", archive, detail);
    case Step::ReadEntry:
      return fmt::format("Failed to read archive {}: {}", archive, detail);
    case Step::UnsafeName:
    case Step::EmptyName:
    case Step::Refused:
      return fmt::format("Refused archive entry {}: {}", name, detail);
    case Step::TooManyEntries:
    case Step::TooLarge:
      return fmt::format("Archive {} {}", archive, detail);
    default:
      return fmt::format("Failed to unpack {}: {}", clean.empty() ? name : clean, detail);
  }
}

ExtractJournal::~ExtractJournal() {
  if (!finished_) roll_back();
}

void ExtractJournal::made_folder(const fs::path& path) {
  made_.emplace_back(path, true);
  made_set_.insert(path);
}

void ExtractJournal::made_file(const fs::path& path) {
  made_.emplace_back(path, false);
  made_set_.insert(path);
}

bool ExtractJournal::made(const fs::path& path) const {
  return made_set_.contains(path);
}

Status ExtractJournal::set_aside(const fs::path& path) {
  for (int tries = 0; tries < 100; ++tries) {
    const fs::path aside = aside_name(path);
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: the name is checked first instead.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      moved = ::rename(path.c_str(), aside.c_str());
    }
    if (moved == 0) {
      aside_.emplace_back(path, aside);
      return {};
    }
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
}

void ExtractJournal::commit() {
  for (const auto& [original, aside] : aside_) ::unlink(aside.c_str());
  finished_ = true;
}

void ExtractJournal::roll_back() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (!it->second) ::unlink(it->first.c_str());
  }
  for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) {
    ::rename(it->second.c_str(), it->first.c_str());
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->second) ::rmdir(it->first.c_str());
  }
  made_.clear();
  made_set_.clear();
  aside_.clear();
  finished_ = true;
}

std::optional<fs::path> link_leading_outside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  const fs::path real_base = fs::canonical(base, ec);
  fs::path at = base;
  for (const fs::path& part : path.lexically_relative(base)) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // the rest is made afresh
    if (!S_ISLNK(st.st_mode)) continue;
    const fs::path real = fs::canonical(at, ec);
    if (ec || real_base.empty() || !is_within(real, real_base)) return at;
  }
  return std::nullopt;
}

std::expected<void, ExtractError> extract_archive(const fs::path& archive, const fs::path& target,
                                                  const ExtractOptions& options) {
  return Extraction(archive, target, options).run();
}

}  // namespace corvel::platform
