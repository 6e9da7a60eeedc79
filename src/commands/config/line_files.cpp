#include "commands/config/line_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/fs.h"
#include "common/strings.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

using std::string_view_literals::operator""sv;

// The byte-order marks of the other Unicode encodings, each with the encoding's name. UTF-32 LE's
// mark begins with UTF-16 LE's, so it comes first.
constexpr std::pair<std::string_view, std::string_view> kOtherEncodingMarks[] = {
    {"\xFF\xFE\0\0"sv, "UTF-32 (little-endian)"},
    {"\0\0\xFE\xFF"sv, "UTF-32 (big-endian)"},
    {"\xFF\xFE"sv, "UTF-16 (little-endian)"},
    {"\xFE\xFF"sv, "UTF-16 (big-endian)"},
};

// Refuses text that is not UTF-8, naming its encoding when a byte-order mark names it, else the
// first line (counted from 1) that holds a NUL byte, which no settings text holds (UTF-16 or
// UTF-32 without a mark holds one beside every ASCII character), or is not UTF-8.
Status check_utf8_text(std::string_view text) {
  for (const auto& [mark, encoding] : kOtherEncodingMarks) {
    if (starts_with(text, mark)) {
      return fail(fmt::format("the file is {} text, not UTF-8", encoding));
    }
  }
  size_t number = 1;
  for (size_t start = 0; start < text.size(); ++number) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (line.find('\0') != std::string_view::npos) {
      return fail(fmt::format("the file holds a NUL byte (line {})", number));
    }
    if (!is_valid_utf8(line)) {
      return fail(fmt::format("the file is not UTF-8 text (line {})", number));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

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
  return parse_lines(*bytes, mark);
}

Result<LineFile> parse_lines(const std::optional<std::string>& bytes, ByteOrderMark mark) {
  if (!bytes) return LineFile{};
  if (auto utf8 = check_utf8_text(*bytes); !utf8) return fail("读取文件失败: " + utf8.error());
  LineFile file;
  std::string_view text = *bytes;
  if (mark != ByteOrderMark::InFirstLine && starts_with(text, kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
    file.byte_order_mark = mark == ByteOrderMark::Skipped;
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
  return std::move(file->lines);
}

namespace {

std::string text_of(const LineFile& file) {
  std::string bytes(file.byte_order_mark ? kByteOrderMark : std::string_view());
  for (const auto& line : file.lines) {
    bytes += line;
    bytes += '\n';
  }
  return bytes;
}

}  // namespace

Status write_lines(const fs::path& path, const LineFile& file, mode_t new_file_mode) {
  if (auto made = create_parent_folder(path); !made) return made;
  if (auto written = write_config_bytes(path, text_of(file), new_file_mode); !written) {
    return fail("写入文件失败: " + written.error());
  }
  return {};
}

Status edit_lines(const fs::path& path, ByteOrderMark mark,
                  const std::function<Result<Lines>(const Lines&)>& edit, mode_t new_file_mode,
                  bool owner_only) {
  return edit_config_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::string> {
        auto file = parse_lines(current, mark);
        if (!file) return fail(file.error());
        auto lines = edit(file->lines);
        if (!lines) return fail(lines.error());
        file->lines = std::move(*lines);
        return text_of(*file);
      },
      EditOptions{.new_file_mode = new_file_mode, .owner_only = owner_only});
}

}  // namespace corvel::config
