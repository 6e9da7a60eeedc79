/*
 * Writes and edits configuration files, following a symbolic link through write_target so that the
 * file it points at is the one replaced. An edit reads that file with a stamp, runs the caller's
 * EditText on its bytes and has replace_if_unchanged swap the new text in only while the stamp
 * still matches, looping up to kEditTries times. g_before_replace is a test hook, set through
 * set_before_replace_for_testing and run between each read and its replace.
 */
#include "commands/config/config_file.h"

#include <system_error>

#include "common/fs.h"
#include "common/test_override.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

constinit TestOverride<std::function<void(const fs::path&)>> g_before_replace;

}  // namespace

Status create_parent_folder(const fs::path& path) {
  // A bare file name such as "config.json" has no parent path, so nothing is created and success
  // is returned.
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

Status edit_config_file(const fs::path& path, const EditText& edit, const EditOptions& options) {
  if (auto made = create_parent_folder(path); !made) return made;
  // A linked configuration stays linked: the file the link points at is edited.
  const fs::path target = write_target(path);
  // When the link points into another folder, that folder may not exist yet, so it is created as
  // well.
  if (target != path) {
    if (auto made = create_parent_folder(target); !made) return made;
  }
  const WriteOptions write{.new_file_mode = options.new_file_mode,
                           .owner_only = options.owner_only};
  for (int tries = 0; tries < kEditTries; ++tries) {
    auto read = read_file_stamped(target);
    if (!read) return fail(std::string(options.read_failure) + read.error());
    auto text = edit(read->bytes);
    if (!text) return fail(text.error());
    // The hook is given the path as the caller passed it, not the resolved target.
    if (auto hook = g_before_replace.get()) (*hook)(path);
    auto replaced = replace_if_unchanged(target, *text, read->stamp, write);
    if (!replaced) return fail(std::string(options.write_failure) + replaced.error());
    // A false result means the file changed after it was read, so the loop reads it again and
    // redoes the edit on the new content.
    if (*replaced) return {};
  }
  return fail(std::string(options.write_failure) +
              "another program kept changing the file while it was written");
}

void set_before_replace_for_testing(std::optional<std::function<void(const fs::path&)>> hook) {
  g_before_replace.set(std::move(hook));
}

}  // namespace corvel::config
