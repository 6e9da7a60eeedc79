// Reading the program out of an update archive (a .tar.gz held in memory).
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>

#include "common/c_handle.h"
#include "framework/plugins/updater_internal.h"

namespace corvel::framework {

using self_update::kBinaryName;
using self_update::kMaxBinarySize;

Result<std::string> extract_update_binary(std::string_view tar_gz) {
  CHandle<archive, archive_read_free> reader(archive_read_new());
  if (!reader) return fail("Could not open the update archive");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
    return fail(
        fmt::format("Could not open the update archive: {}", archive_error_string(reader.get())));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(
          fmt::format("Could not read the update archive: {}", archive_error_string(reader.get())));
    }
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name != kBinaryName || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string contents;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n < 0) {
        return fail(fmt::format("Could not read the update archive: {}",
                                archive_error_string(reader.get())));
      }
      if (n == 0) break;
      if (contents.size() + static_cast<size_t>(n) > kMaxBinarySize) {
        return fail("The program in the update archive is too large");
      }
      contents.append(buffer.data(), static_cast<size_t>(n));
    }
    if (contents.empty()) return fail("The program in the update archive is empty");
    return contents;
  }
  return fail(fmt::format("The update archive does not contain {}", kBinaryName));
}

}  // namespace corvel::framework
