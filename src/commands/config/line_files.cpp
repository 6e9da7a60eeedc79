#include "commands/config/line_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/fs.h"
#include "common/strings.h"

namespace corvel::config {
namespace fs = std::filesystem;

std::string unquote_value(std::string_view text) {
  const auto strip = [](std::string_view value, char c) {
    while (!value.empty() && value.front() == c) value.remove_prefix(1);
    while (!value.empty() && value.back() == c) value.remove_suffix(1);
    return value;
  };
  return std::string(strip(strip(trim(text), '"'), '\''));
}

Result<LineFile> read_lines(const fs::path& path, ByteOrderMark mark) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return LineFile{};
  auto bytes = read_file(path);
  if (!bytes) return fail("读取文件失败: " + bytes.error());
  LineFile file;
  std::string_view text = *bytes;
  if (mark == ByteOrderMark::Skipped && starts_with(text, kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
    file.byte_order_mark = true;
  }
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      file.lines.emplace_back(text);  // a last line without "\n" keeps a final "\r"
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    file.lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return file;
}

std::optional<Lines> read_text_lines(const fs::path& path, ByteOrderMark mark) {
  auto file = read_lines(path, mark);
  if (!file) return std::nullopt;
  const bool valid = std::all_of(file->lines.begin(), file->lines.end(),
                                 [](const std::string& line) { return is_valid_utf8(line); });
  if (!valid) return std::nullopt;
  return std::move(file->lines);
}

Status write_lines(const fs::path& path, const LineFile& file, mode_t new_file_mode) {
  if (auto made = create_parent_folder(path); !made) return made;
  std::string bytes(file.byte_order_mark ? kByteOrderMark : std::string_view());
  for (const auto& line : file.lines) {
    bytes += line;
    bytes += '\n';
  }
  if (auto written = write_config_bytes(path, bytes, new_file_mode); !written) {
    return fail("写入文件失败: " + written.error());
  }
  return {};
}

}  // namespace corvel::config
