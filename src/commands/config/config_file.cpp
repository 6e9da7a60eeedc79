#include "commands/config/config_file.h"

#include <system_error>

#include "common/fs.h"

namespace corvel::config {
namespace fs = std::filesystem;

Status create_parent_folder(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建目录失败: " + ec.message());
  return {};
}

Status write_config_bytes(const fs::path& path, std::string_view bytes, mode_t new_file_mode) {
  // A linked configuration stays linked: the file the link points at is rewritten.
  return write_file_atomic(write_target(path), bytes, WriteOptions{.new_file_mode = new_file_mode});
}

}  // namespace corvel::config
