// Configuration file primitives: text files as lists of lines, time-stamped backups with
// pruning, and user environment variables whose previous value is saved first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvel::config {

using Lines = std::vector<std::string>;

// How many backups of one file (or one variable) remain after each new backup.
inline constexpr size_t kBackupsKept = 5;

// Mode of files that may hold an API key or another secret when this module creates them.
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr mode_t kPlainFileMode = 0644;

// The file's lines without their terminators ("\n", or "\r\n"). A missing file gives no lines.
// Bytes are kept as they are, so a line that is not valid UTF-8 is written back unchanged, and a
// byte-order mark at the start stays at the head of the first line.
Result<Lines> read_lines(const std::filesystem::path& path);

// The UTF-8 byte-order mark.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What the programs that read a file make of a byte-order mark at its start.
enum class ByteOrderMark {
  InFirstLine,  // the mark is part of the first line (pip's INI reader, Codex's .env reader)
  Skipped,      // the mark belongs to no line (the TOML readers, npm)
};

// A file as lines, with a byte-order mark that its readers skip set apart: no edit of the lines
// can take the mark for part of the first line's text, or move it away from the start.
struct LineFile {
  Lines lines;
  bool byte_order_mark = false;  // the file begins with the mark; it is written back first
};

// The file's lines as read_lines reads them; when `mark` is Skipped, a byte-order mark that
// begins the file is set apart from the first line.
Result<LineFile> read_line_file(const std::filesystem::path& path, ByteOrderMark mark);

// The text without a byte-order mark at its start, when `mark` is Skipped.
std::string_view text_after_mark(std::string_view text, ByteOrderMark mark);

// A value as the line readers give it: white space trimmed, then every leading and trailing '"',
// then every leading and trailing '\''. Escapes and comments are not decoded.
std::string unquote_value(std::string_view text);

// Replaces the file's content with the lines, each followed by "\n". The parent folder is
// created first. The write is atomic and keeps an existing file's permissions; a new file gets
// `new_file_mode`. A symbolic link is followed: the file it points at is rewritten.
Status write_lines(const std::filesystem::path& path, const Lines& lines,
                   mode_t new_file_mode = kPlainFileMode);
// The same, with the byte-order mark first when the file has one.
Status write_line_file(const std::filesystem::path& path, const LineFile& file,
                       mode_t new_file_mode = kPlainFileMode);

// Writes bytes the same way as write_lines (atomic, permissions kept, links followed). The
// parent folder must exist. The error is the system's description alone.
Status write_config_bytes(const std::filesystem::path& path, std::string_view bytes,
                          mode_t new_file_mode);

// Copies an existing file to "<path>.bak.<stamp>" beside it (with the file's own permissions)
// and prunes that file's backups, never the one just made. A missing file is success and nothing
// happens. The stamp is the moment of the copy, and an existing backup is never replaced: when a
// backup of the same second holds the name, the copy waits for the next second.
Status backup_file(const std::filesystem::path& path);

// True when `name` is a backup name of the file `file_name`: the file name, ".bak." and
// exactly 14 digits.
bool is_file_backup_name(std::string_view name, std::string_view file_name);
// True when `name` is a saved value of the variable: the name, ".", 14 digits and ".bak".
bool is_env_backup_name(std::string_view name, std::string_view variable);

// Deletes every regular file in `dir` whose name passes `is_backup`, except the file named `keep`
// (the backup just made) and the greatest other names (the newest, since the stamps sort in time
// order), kBackupsKept in all.
Status prune_backups(const std::filesystem::path& dir,
                     const std::function<bool(std::string_view)>& is_backup,
                     std::string_view keep = {});
Status prune_file_backups(const std::filesystem::path& dir, std::string_view file_name,
                          std::string_view keep = {});
Status prune_env_backups(const std::filesystem::path& dir, std::string_view variable,
                         std::string_view keep = {});

// Backups made during one command: each file is backed up at most once, before its first
// change, so the newest backup holds the file as it was before the command.
class BackupScope {
 public:
  Status backup(const std::filesystem::path& path);

 private:
  std::set<std::filesystem::path> done_;
};

// Saves the variable's value in this process's environment (backups/env in the application
// data folder, stamped like a file backup), prunes the saved values of that name, then sets the
// variable in the user environment store.
Status set_user_env_var(std::string_view name, std::string_view value);

// Removes the variable from the user environment store (an absent variable is success).
Status delete_user_env_var(std::string_view name);

// The folder holding the saved values of user environment variables.
std::filesystem::path env_backup_dir();

}  // namespace corvel::config
