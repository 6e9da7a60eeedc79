/*
 * Installs Node.js from a .tar.xz archive into a folder under the user's home, puts its bin folder
 * first on PATH, and logs every step to a file. install_node_archive opens the log and unpacks
 * into a StagingDir created inside the resolved install root. It checks that the archive's top
 * folder has a bin folder, then move_into_place swaps that folder in by rename, parking any
 * earlier installation inside the staging folder. put_bin_first then edits the process PATH and
 * the user PATH. verify_installer is a separate step that compares the archive's SHA-256 with an
 * expected hex digest and deletes a file that does not match.
 */
#include "commands/env/installers/installer_node.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/env/path_upkeep.h"
#include "common/c_handle.h"
#include "common/fs.h"
#include "common/strings.h"
#include "platform/archive/extract.h"
#include "platform/file_digest.h"
#include "platform/known_folders.h"
#include "platform/path_env.h"
#include "platform/user_paths.h"

namespace corvel::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveSuffix = ".tar.xz";

std::string display(const fs::path& path) {
  return utf8_lossy(path.string());
}

// The installation log, written line by line as the installation goes.
class InstallLog {
 public:
  static Result<InstallLog> open(const fs::path& path) {
    // The "e" mode flag opens the file close-on-exec, so child processes do not inherit the log.
    CHandle<std::FILE, std::fclose> file(std::fopen(path.c_str(), "we"));
    if (!file) return fail(errno_text(errno));
    return InstallLog(std::move(file));
  }
  // Write errors are ignored, so a failing log never stops the installation.
  void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file_.get());
    std::fputc('\n', file_.get());
  }

 private:
  explicit InstallLog(CHandle<std::FILE, std::fclose> file) : file_(std::move(file)) {}
  CHandle<std::FILE, std::fclose> file_;
};

// A folder with a unique name beside the installation, removed with its contents when the
// owner goes away: the archive is unpacked there and then moved into place in one rename.
class StagingDir {
 public:
  static Result<StagingDir> create(const fs::path& parent) {
    std::string pattern = (parent / ".node-unpack-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
    return StagingDir(fs::path(pattern));
  }
  // A moved-from StagingDir is left with an empty path, which the destructor skips, so only one
  // owner removes the folder.
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The folder the archive holds everything in: its file name without ".tar.xz".
std::string top_folder_name(const fs::path& package) {
  const std::string name = package.filename().string();
  // "node-x.tar.xz" gives "node-x"; a name without that suffix loses only its last extension, as
  // stem does.
  if (ends_with(name, kArchiveSuffix)) return name.substr(0, name.size() - kArchiveSuffix.size());
  return package.stem().string();
}

// Moves the unpacked folder into place; an earlier installation goes into the staging
// folder (and away with it), and comes back when the move fails.
Status move_into_place(const fs::path& unpacked, const fs::path& target, const fs::path& staging,
                       InstallLog& log) {
  std::error_code ec;
  const fs::path previous = staging / "previous";
  // symlink_status counts a link at the target as an earlier installation, so the link itself is
  // moved aside rather than what it points at.
  const bool had_previous = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  if (had_previous) {
    // The target and the staging folder both lie in the real root, where the staging folder was
    // created, so this is a rename within one folder tree.
    fs::rename(target, previous, ec);
    if (ec) {
      return fail(fmt::format("cannot move the earlier installation {} aside: {}", display(target),
                              ec.message()));
    }
    log.line(fmt::format("Moved the earlier installation {} aside", display(target)));
  }
  fs::rename(unpacked, target, ec);
  if (ec) {
    const std::string why = ec.message();
    // The result of the restoring rename is not checked; the error reported is the failed move's.
    if (had_previous) fs::rename(previous, target, ec);
    return fail(fmt::format("cannot move {} to {}: {}", display(unpacked), display(target), why));
  }
  return {};
}

Result<std::string> put_bin_first(const std::string& bin, InstallLog& log) {
  // The process PATH is changed first, so programs this process starts next find the new node even
  // if saving the user PATH then fails.
  platform::update_process_path(
      [&](const std::string& current) { return put_path_entry_first(current, bin); });
  log.line(fmt::format("Put {} first on the process PATH", bin));
  auto updated =
      edit_user_path([&](const std::string& old) { return put_path_entry_first(old, bin); });
  if (!updated) {
    log.line(updated.error());
    return fail(updated.error());
  }
  // The value inside updated says whether edit_user_path changed anything; false means the entry
  // was already first.
  log.line(*updated ? fmt::format("Put {} first on the user PATH", bin)
                    : fmt::format("The user PATH already starts with {}", bin));
  // An empty success text; install_node_archive builds the final message itself.
  return std::string();
}

}  // namespace

fs::path node_install_log_path(const fs::path& package) {
  std::string stem = package.stem().string();
  // A stem that is empty or not valid UTF-8 becomes "installer". For "node-x.tar.xz" the stem is
  // "node-x.tar", so the log is named "node-msi-node-x.tar.log".
  if (stem.empty() || !is_valid_utf8(stem)) stem = "installer";
  return app_data_dir() / "logs" / fmt::format("{}-{}.log", "node-msi", stem);
}

fs::path node_install_root() {
  // Without a home folder, the root is relative to the current directory: "./.local/opt".
  return platform::home_folder().value_or(".") / ".local" / "opt";
}

std::string put_path_entry_first(std::string_view list, std::string_view entry) {
  std::string result(entry);
  size_t start = 0;
  // The entry goes to the front and every other copy of it is dropped: "/a:/b:/a" with "/b" gives
  // "/b:/a:/a". An empty list gives only the entry, and empty items are kept, so "/a::" with "/b"
  // gives "/b:/a::".
  while (start <= list.size() && !list.empty()) {
    const size_t colon = list.find(':', start);
    const size_t end = colon == std::string_view::npos ? list.size() : colon;
    const std::string_view item = list.substr(start, end - start);
    if (item != entry) {
      result += ':';
      result += item;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return result;
}

Status verify_installer(const fs::path& package, std::string_view expected) {
  auto digest = platform::file_sha256_hex(package);
  if (!digest) {
    return fail(
        fmt::format("Failed to verify installer {}: {}", display(package), digest.error().detail));
  }
  // Only the expected digest is lowercased before the comparison.
  if (*digest == ascii_lower(expected)) return {};
  std::error_code ec;
  // The mismatching file is deleted because download_with_fallback reuses any regular file under
  // the installer's name.
  fs::remove(package, ec);
  return fail(
      fmt::format("Installer {} failed verification: its SHA-256 is {}, expected {}. {}",
                  display(package), *digest, ascii_lower(expected),
                  ec ? fmt::format("It could not be deleted: {}", ec.message())
                     : std::string("It was deleted; the next install downloads it again.")));
}

Result<std::string> install_node_archive(const fs::path& package) {
  const fs::path log_path = node_install_log_path(package);
  std::error_code ec;
  fs::create_directories(log_path.parent_path(), ec);
  if (ec) return fail(fmt::format("Failed to create installer log directory: {}", ec.message()));
  auto opened = InstallLog::open(log_path);
  if (!opened) {
    return fail(
        fmt::format("Failed to open installer log {}: {}", display(log_path), opened.error()));
  }
  InstallLog& log = *opened;
  // Each failure from here to the move goes through failed, which writes it to the log and names
  // the log in the returned error.
  const auto failed = [&](const std::string& detail) {
    log.line(fmt::format("Installation failed: {}", detail));
    return fail(fmt::format("Node.js installation failed: {}. Log: {}", detail, display(log_path)));
  };

  const fs::path root = node_install_root();
  const std::string top = top_folder_name(package);
  const fs::path target = root / top;
  log.line(fmt::format("Installing {} into {}", display(package), display(target)));

  fs::create_directories(root, ec);
  if (ec) return failed(fmt::format("cannot create {}: {}", display(root), ec.message()));
  // Resolving the root through links places the staging folder and the final target in the same
  // real folder, so the final move is a plain rename.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return failed(fmt::format("cannot resolve {}: {}", display(root), ec.message()));
  auto staging = StagingDir::create(real_root);
  if (!staging) {
    return failed(fmt::format("cannot create a folder in {}: {}", display(root), staging.error()));
  }
  const platform::ExtractOptions options{
      .format = platform::ArchiveFormat::Tar,
      .allow_links = true,
      .keep_modes = true,
      .on_entry = [&](const platform::ExtractedEntry& entry) { log.line(describe(entry)); }};
  if (auto unpacked = platform::extract_archive(package, staging->path(), options); !unpacked) {
    return failed(unpacked.error().text());
  }
  const fs::path unpacked = staging->path() / top;
  // The staging folder must contain a folder named after the archive, with bin inside it
  // (node-x/bin for "node-x.tar.xz"). Otherwise nothing is moved, and the staging folder is
  // removed with its contents.
  if (!fs::is_directory(unpacked / "bin", ec)) {
    return failed(fmt::format("the archive holds no {}/bin folder", top));
  }
  if (auto moved = move_into_place(unpacked, real_root / top, staging->path(), log); !moved) {
    return failed(moved.error());
  }
  log.line(fmt::format("Installed {}", display(target)));

  // PATH receives the path under the unresolved root, so a home reached through a link keeps its
  // linked spelling.
  auto on_path = put_bin_first((target / "bin").string(), log);
  // put_bin_first has already logged this error, so it is returned without the failed wrapper and
  // without the log path.
  if (!on_path) return fail(on_path.error());
  log.line("Installation finished");
  return fmt::format("Successfully installed Node.js: {} (log: {})", display(package),
                     display(log_path));
}

}  // namespace corvel::env
