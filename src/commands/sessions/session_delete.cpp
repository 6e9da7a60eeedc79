#include "commands/sessions/session_delete.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "commands/sessions/session_paths.h"
#include "commands/sessions/session_provider.h"
#include "common/c_handle.h"
#include "common/fs.h"
#include "common/strings.h"
#include "platform/known_folders.h"

namespace corvel::sessions {
namespace fs = std::filesystem;

Result<fs::path> canonical_path(std::string_view path) {
  // The system would see only the text before a NUL byte: a different file than the one named.
  if (path.find('\0') != std::string_view::npos) {
    return fail("file name contained an unexpected NUL byte");
  }
  const std::string text(path);
  const CHandle<char, std::free> resolved(::realpath(text.c_str(), nullptr));
  if (!resolved) return fail(errno_text(errno));
  return fs::path(resolved.get());
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Status delete_session_history(std::string_view provider, std::string_view session_id,
                              std::string_view jsonl_path) {
  const std::string lowered = ascii_lower(provider);
  const auto home = platform::home_folder();
  if (!home) return fail("无法定位用户主目录");
  const SessionProvider* found = find_session_provider(lowered);
  if (found == nullptr) return fail(unsupported_provider_message(lowered));

  const fs::path root = session_root_of(*found, *home);
  auto canonical_root = canonical_path(root.native());
  if (!canonical_root) {
    return fail(fmt::format("无法定位会话目录 {}: {}", path_text(root), canonical_root.error()));
  }

  // The extension is that of the path as given, before any link is resolved.
  const auto name = final_path_name(jsonl_path);
  if (!name || !has_jsonl_extension(*name)) return fail("只允许删除 JSONL 会话文件");

  auto file = canonical_path(jsonl_path);
  if (!file) {
    return fail(fmt::format("会话文件不存在 {}: {}", utf8_lossy(jsonl_path), file.error()));
  }
  if (!path_is_within(*file, *canonical_root)) {
    return fail("会话文件不在当前 Agent 的会话目录中");
  }

  // The file is read as the listing reads it, without a title index.
  const TitleIndex no_titles;
  const TitleIndexSoFar no_index = [&no_titles] { return &no_titles; };
  const auto facts = found->read(*file, no_index, ReaderLimits{});
  if (!facts || !*facts) return fail("无法解析会话文件，已取消删除");
  if ((*facts)->session_id != session_id) return fail("会话文件与要删除的会话不匹配");

  // File permission bits do not protect a file from deletion here: a read-only session file
  // goes like any other.
  if (::unlink(file->c_str()) != 0) {
    return fail(fmt::format("删除会话文件失败 {}: {}", path_text(*file), errno_text(errno)));
  }
  return {};
}

}  // namespace corvel::sessions
