// Reading the program out of an update archive (a .tar.gz held in memory) with the program's one
// archive extractor, in the updater's words.
#include <fmt/format.h>

#include "framework/plugins/updater_internal.h"
#include "platform/archive/extract.h"

namespace corvel::framework {

using self_update::kBinaryName;
using self_update::kMaxBinarySize;

std::string self_update::archive_name(std::string_view url) {
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return std::string(last.empty() ? url : last);
}

Result<std::string> extract_update_binary(std::string_view tar_gz, std::string_view name) {
  using Step = platform::ExtractError::Step;
  auto binary = platform::read_archive_entry(
      tar_gz, kBinaryName,
      platform::ReadEntryOptions{.format = platform::ArchiveFormat::Tar,
                                 .max_unpacked_bytes = kMaxBinarySize,
                                 .archive_name = std::string(name)});
  // Extractor errors become updater messages for a size overrun, for failure to open or read the
  // archive itself, and for failures inside it, naming the entry when the error carries one.
  if (!binary) {
    const platform::ExtractError& error = binary.error();
    if (error.step == Step::TooLarge) return fail("The program in the update archive is too large");
    if (error.step == Step::OpenArchive || error.step == Step::ReadArchive) {
      return fail(
          fmt::format("Could not open the update archive: {}: {}", error.archive, error.detail));
    }
    if (error.name.empty()) {
      return fail(
          fmt::format("Could not read the update archive: {}: {}", error.archive, error.detail));
    }
    return fail(fmt::format("Could not read the update archive: {}: {}: {}", error.archive,
                            platform::shown_name(error.name), error.detail));
  }
  // The extractor succeeded but found no entry named kBinaryName. An entry of zero bytes is
  // refused next.
  if (!*binary) return fail(fmt::format("The update archive does not contain {}", kBinaryName));
  if ((*binary)->empty()) return fail("The program in the update archive is empty");
  return std::move(**binary);
}

}  // namespace corvel::framework
