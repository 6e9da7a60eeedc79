// Reading the program out of an update archive (a .tar.gz held in memory) with the program's one
// archive extractor, in the updater's words.
#include <fmt/format.h>

#include "framework/plugins/updater_internal.h"
#include "platform/archive_extract.h"

namespace corvel::framework {

using self_update::kBinaryName;
using self_update::kMaxBinarySize;

Result<std::string> extract_update_binary(std::string_view tar_gz) {
  using Step = platform::ExtractError::Step;
  auto binary = platform::read_archive_entry(
      tar_gz, kBinaryName,
      platform::ReadEntryOptions{.format = platform::ArchiveFormat::Tar,
                                 .max_unpacked_bytes = kMaxBinarySize});
  if (!binary) {
    const platform::ExtractError& error = binary.error();
    if (error.step == Step::TooLarge) return fail("The program in the update archive is too large");
    if (error.step == Step::OpenArchive || error.step == Step::ReadArchive) {
      return fail(fmt::format("Could not open the update archive: {}", error.detail));
    }
    if (error.name.empty()) {
      return fail(fmt::format("Could not read the update archive: {}", error.detail));
    }
    return fail(fmt::format("Could not read the update archive: {}: {}",
                            platform::shown_name(error.name), error.detail));
  }
  if (!*binary) return fail(fmt::format("The update archive does not contain {}", kBinaryName));
  if ((*binary)->empty()) return fail("The program in the update archive is empty");
  return std::move(**binary);
}

}  // namespace corvel::framework
