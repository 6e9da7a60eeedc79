// Text files as lists of lines: how the settings files that are not JSON are read, edited and
// written back, every line that no edit touches kept as it was.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/config/config_file.h"
#include "common/result.h"

namespace corvel::config {

using Lines = std::vector<std::string>;

// The UTF-8 byte-order mark.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What becomes of a byte-order mark at the start of a file, after what the programs that read the
// file make of it.
enum class ByteOrderMark {
  InFirstLine,  // the mark is part of the first line (Codex's .env reader)
  Skipped,      // the mark belongs to no line and is written back first (the TOML readers, npm)
  Dropped,      // the mark belongs to no line and is not written back: the file's reader cannot
                // read a file that has one (pip's INI reader finds no section header after it)
};

// A file as lines, with a byte-order mark that its readers skip set apart: no edit of the lines
// can take the mark for part of the first line's text, or move it away from the start.
struct LineFile {
  Lines lines;
  bool byte_order_mark = false;  // the file begins with the mark; it is written back first
};

// The file's lines without their terminators ("\n", or "\r\n"); a "\r" anywhere else stays, also
// one that ends a last line without "\n". A missing file gives no lines. A UTF-8 byte-order mark
// at the start stays at the head of the first line, unless `mark` sets it apart. A file that is
// not UTF-8 text is refused, so that no edit adds UTF-8 lines to text of another encoding: one
// that begins with a UTF-16 or UTF-32 byte-order mark ("读取文件失败: the file is UTF-16
// (little-endian) text, not UTF-8"), holds a NUL byte, as UTF-16 without the mark does
// ("读取文件失败: the file holds a NUL byte (line 1)"), or holds bytes that are not UTF-8
// ("读取文件失败: the file is not UTF-8 text (line 3)").
Result<LineFile> read_lines(const std::filesystem::path& path,
                            ByteOrderMark mark = ByteOrderMark::InFirstLine);

// The lines of a file's bytes (none: there is no file), as read_lines reads them.
Result<LineFile> parse_lines(const std::optional<std::string>& bytes, ByteOrderMark mark);

// The lines as read_lines gives them, for readers that never fail: none when the file cannot be
// read or read_lines refuses it.
std::optional<Lines> read_text_lines(const std::filesystem::path& path, ByteOrderMark mark);

// Replaces the file's content with the lines, each followed by "\n", after the byte-order mark
// when the file has one. The parent folder is created first. The write is atomic and keeps an
// existing file's permissions; a new file gets `new_file_mode`. A symbolic link is followed: the
// file it points at is rewritten.
Status write_lines(const std::filesystem::path& path, const LineFile& file,
                   mode_t new_file_mode = kPlainFileMode);

// Edits the file's lines as one short step (edit_config_file): read as read_lines reads them,
// `edit` applied (its error is given as it is), written as write_lines writes them; redone on what
// the file holds when another program changed it meanwhile. `owner_only`: the edit writes a
// secret (the file then has no permission for group or others).
Status edit_lines(const std::filesystem::path& path, ByteOrderMark mark,
                  const std::function<Result<Lines>(const Lines&)>& edit,
                  mode_t new_file_mode = kPlainFileMode, bool owner_only = false);

// A value as the line readers give it: white space trimmed, then every leading and trailing '"',
// then every leading and trailing '\''. Escapes and comments are not decoded.
std::string unquote_value(std::string_view text);

}  // namespace corvel::config
