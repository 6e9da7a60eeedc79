/*
 * Unpacks tar archives with libarchive while refusing anything that could land outside the
 * destination folder. Every entry name is cleaned by safe_entry_name and every link target is
 * checked: symbolic links by counting folder depth in check_link_target, hard links against files
 * already on disk in check_hardlink_target. Only folders, regular files and the two kinds of link
 * pass. Names and hard link targets are then rewritten to absolute paths under dest before the
 * disk writer, with its own link and ".." guards, extracts the entry. The first refusal or error
 * stops the unpack and returns its reason.
 */
#include "installer/downloader/tar_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "common/strings.h"

namespace corvel::downloader {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Splits on every slash and keeps empty parts: "a//b/" gives "a", "", "b", "", and "" gives one
// empty part. The condition start <= size is what yields the trailing empty part.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    parts.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string library_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? utf8_lossy(text) : std::string("unknown archive error");
}

std::string refused(std::string_view name, std::string_view reason) {
  return fmt::format("Refused archive entry {}: {}", utf8_lossy(name), reason);
}

// A hard link may only name a regular file unpacked before it, reached through real folders.
Status check_hardlink_target(const fs::path& dest, const std::string& target) {
  // Each prefix is examined with symlink_status, so a symbolic link anywhere on the way fails the
  // check. Every folder must be a real folder and the last part must be a regular file that
  // already exists.
  fs::path at = dest;
  const std::vector<std::string_view> parts = components(target);
  for (size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    const bool last = i + 1 == parts.size();
    if (ec || (last ? status.type() != fs::file_type::regular
                    : status.type() != fs::file_type::directory)) {
      return fail(
          fmt::format("hard link target {} is not a file unpacked before it", utf8_lossy(target)));
    }
  }
  return {};
}

}  // namespace

Result<std::string> safe_entry_name(std::string_view name) {
  // Only a leading slash makes a name absolute. Empty and "." parts are dropped, so "" and "./"
  // both give "", which the unpacker skips.
  if (!name.empty() && name.front() == '/') return fail("absolute name");
  std::string clean;
  for (std::string_view part : components(name)) {
    if (part.empty() || part == ".") continue;
    // ".." is refused anywhere in the name, even where it would stay inside, as in "a/../b".
    if (part == "..") return fail("name with a \"..\" component");
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

Status check_link_target(std::string_view entry, std::string_view target) {
  if (target.empty()) return fail("empty link target");
  if (target.front() == '/')
    return fail(fmt::format("absolute link target {}", utf8_lossy(target)));
  // Depth below the unpack folder of the folder that holds the link. Those folders are real
  // folders (nothing is unpacked through a link), so climbing stays countable; a ".." after a
  // name could climb out of another link's target, so it is refused.
  long depth = 0;
  for (std::string_view part : components(entry)) {
    if (!part.empty()) ++depth;
  }
  // The link's own name does not count toward depth: "a/b/l" has three parts and sits at depth 2.
  // "../../x" then climbs to 0 and is accepted, "../../../x" reaches -1 and is refused, and
  // "x/../y" is refused for climbing after a name.
  --depth;
  bool descended = false;
  for (std::string_view part : components(target)) {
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

Status unpack_tar_safely(const fs::path& archive, const fs::path& dest, const UnpackLog& log) {
  const std::string shown = utf8_lossy(archive.string());
  std::unique_ptr<struct archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer)
    return fail(fmt::format("Failed to open archive {}: out of memory", shown));
  // Any compression filter is accepted, but only tar formats.
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(fmt::format("Failed to open archive {}: {}", shown, library_error(reader.get())));
  }
  // Names are made absolute below (after their checks), so the writer needs no working
  // folder; it still refuses ".." and writing through a symbolic link on its own.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int got = archive_read_next_header(reader.get(), &entry);
    if (got == ARCHIVE_EOF) break;
    // Warnings are accepted here; only a failed or fatal header read stops the unpack.
    if (got < ARCHIVE_WARN) {
      return fail(fmt::format("Failed to read archive {}: {}", shown, library_error(reader.get())));
    }
    const char* raw = archive_entry_pathname(entry);
    // The native name is tried first, then the UTF-8 name.
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return fail(refused("<unreadable name>", "the name cannot be read"));
    const std::string original = raw;
    auto name = safe_entry_name(original);
    if (!name) return fail(refused(original, name.error()));
    // An entry naming the destination itself, such as "./", is skipped together with its data.
    if (name->empty()) {
      archive_read_data_skip(reader.get());
      continue;
    }

    std::string line;
    const unsigned type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = safe_entry_name(hardlink);
      if (!target)
        return fail(refused(original, fmt::format("hard link target: {}", target.error())));
      if (target->empty()) return fail(refused(original, "hard link to the install folder"));
      if (auto plain = check_hardlink_target(dest, *target); !plain) {
        return fail(refused(original, plain.error()));
      }
      // The hard link target is made absolute under dest, the same way as the entry's own name.
      archive_entry_set_hardlink(entry, (dest / *target).c_str());
      line = fmt::format("hardlink {} -> {}", *name, *target);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr) target = archive_entry_symlink_utf8(entry);
      // A missing target becomes empty, which check_link_target refuses.
      const std::string link = target != nullptr ? target : "";
      if (auto inside = check_link_target(*name, link); !inside) {
        return fail(refused(original, inside.error()));
      }
      line = fmt::format("link {} -> {}", *name, link);
    } else if (type == AE_IFDIR) {
      line = fmt::format("dir {}", *name);
    } else if (type == AE_IFREG) {
      line = fmt::format("file {}", *name);
    } else {
      // Devices, FIFOs and sockets are refused.
      return fail(refused(original, "not a file, folder or link"));
    }
    // Only the rwx bits are kept, so 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // The absolute path is set only after every check on the clean name has passed.
    archive_entry_set_pathname(entry, (dest / *name).c_str());

    // A warning counts too: writing through a link is refused with one.
    if (archive_read_extract2(reader.get(), entry, writer.get()) != ARCHIVE_OK) {
      const char* why = archive_error_string(reader.get());
      return fail(fmt::format("Failed to unpack {}: {}", utf8_lossy(*name),
                              why != nullptr ? utf8_lossy(why) : library_error(writer.get())));
    }
    // A line is logged only once its entry has been extracted.
    if (log) log(utf8_lossy(line));
  }
  // The disk writer applies folder metadata it deferred when it closes, so a failure here also
  // fails the unpack.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(fmt::format("Failed to unpack {}: {}", shown, library_error(writer.get())));
  }
  return {};
}

}  // namespace corvel::downloader
