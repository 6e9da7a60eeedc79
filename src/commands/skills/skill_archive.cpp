// Unpacking a skill package (zip) into one target folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "commands/skills/skill_package.h"
#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace corvel::skills {
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 8192;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// True when `path` is `base` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& base) {
  auto [base_end, path_end] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return base_end == base.end();
}

// The entry's stored name as UTF-8 text.
std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return utf8_lossy(raw);
  return {};
}

// Checks that `dir`, once its links are resolved, lies inside the canonical target.
// Used before a folder is created (on its deepest existing ancestor, so that no folder is made
// through a link that leads outside) and again after.
Status check_inside(const fs::path& dir, const fs::path& canonical_target,
                    const std::string& name) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) return fail(fmt::format("Failed to resolve target directory: {}", ec.message()));
  if (!is_within(resolved, canonical_target)) {
    return fail(fmt::format("Skill archive escapes target directory: {}", name));
  }
  return {};
}

// The deepest of `dir` and its ancestors up to `target` that exists (a link counts, even one
// that leads nowhere).
fs::path deepest_existing(fs::path dir, const fs::path& target) {
  std::error_code ec;
  while (dir != target && !fs::exists(fs::symlink_status(dir, ec))) {
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  return dir;
}

}  // namespace

Result<std::vector<std::string>> extract_skill_package(const fs::path& archive_path,
                                                       const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(fmt::format("Failed to create skills directory: {}", ec.message()));

  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("Failed to open skill package: {}", errno_text(errno)));

  ArchivePtr reader(archive_read_new());
  if (!reader) return fail("Failed to read skill package: out of memory");
  archive_read_support_format_zip(reader.get());
  // A file descriptor that can seek lets the reader use the central directory.
  if (archive_read_open_fd(reader.get(), fd.get(), kBlock) != ARCHIVE_OK) {
    return fail(fmt::format("Failed to read skill package: {}", archive_error(reader.get())));
  }

  std::vector<std::string> written;
  std::array<char, kBlock> buffer{};
  for (;;) {
    // Open the entry: its header, then its first block of data, so that an encrypted entry or
    // an unknown compression method fails here, before anything is written for it.
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return fail(fmt::format("Failed to read zip entry: {}", archive_error(reader.get())));
    }
    std::string name = entry_name(entry);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
      return fail(fmt::format("Failed to read zip entry: {}: links are not allowed", name));
    }
    la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
    if (got < 0) {
      return fail(fmt::format("Failed to read zip entry: {}", archive_error(reader.get())));
    }

    auto relative = sanitize_archive_path(name);
    if (!relative) return fail(relative.error());
    const fs::path out = target / *relative;

    const fs::path canonical_target = fs::canonical(target, ec);
    if (ec) return fail(fmt::format("Failed to resolve skills directory: {}", ec.message()));

    const fs::path parent = out.has_parent_path() ? out.parent_path() : out;
    if (auto inside = check_inside(deepest_existing(parent, target), canonical_target, name);
        !inside) {
      return fail(inside.error());
    }
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("Failed to create skill directory: {}", ec.message()));
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return fail(fmt::format("Failed to resolve target directory: {}", ec.message()));
    if (!is_within(canonical_parent, canonical_target)) {
      return fail(fmt::format("Skill archive escapes target directory: {}", name));
    }

    if (name.ends_with('/')) {
      fs::create_directories(out, ec);
      if (ec) return fail(fmt::format("Failed to create directory: {}", ec.message()));
      continue;
    }

    // No link is followed for the file itself, and a FIFO cannot block the open.
    UniqueFd file(::open((canonical_parent / out.filename()).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file) return fail(fmt::format("Failed to write skill file: {}", errno_text(errno)));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      return fail(fmt::format("Failed to write skill file: {}", errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail("Failed to write skill file: not a regular file");
    }
    // An existing file keeps its mode, but never a set-user-ID, set-group-ID or sticky bit.
    if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0 &&
        ::fchmod(file.get(), st.st_mode & 0777) != 0) {
      return fail(fmt::format("Failed to write skill file: {}", errno_text(errno)));
    }
    while (got > 0) {
      if (auto ok =
              write_all(file.get(), std::string_view(buffer.data(), static_cast<size_t>(got)));
          !ok) {
        return fail(fmt::format("Failed to extract skill file: {}", ok.error()));
      }
      got = archive_read_data(reader.get(), buffer.data(), buffer.size());
    }
    if (got < 0) {
      return fail(fmt::format("Failed to extract skill file: {}", archive_error(reader.get())));
    }
    if (::close(file.release()) != 0) {
      return fail(fmt::format("Failed to extract skill file: {}", errno_text(errno)));
    }
    written.push_back(utf8_lossy(relative->generic_string()));
  }
  return written;
}

}  // namespace corvel::skills
