// Replacing the running program with the update's.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/unique_fd.h"
#include "framework/plugins/updater_internal.h"

namespace corvel::framework {

Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents) {
  // The temporary file is made beside the target so the rename stays within one filesystem, where
  // it replaces the target in one step. A bare file name means the current folder.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  // Removed again unless it became the target.
  auto temp = TempFile::create(folder, "." + target.filename().string() + ".update-");
  UniqueFd fd;
  if (temp) fd.reset(::open(temp->path().c_str(), O_WRONLY | O_CLOEXEC));
  if (!temp || !fd) {
    // When the temporary file exists but open failed, errno still holds the error from open.
    return fail(fmt::format("Could not create a file in {}: {}", folder.string(),
                            temp ? errno_text(errno) : temp.error()));
  }
  if (auto written = write_all(fd.get(), contents); !written) {
    return fail(fmt::format("Could not write the update: {}", written.error()));
  }
  // fsync puts the contents on disk before the rename makes them visible. Closing here, through
  // release, lets a failed close be reported.
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return fail(fmt::format("Could not write the update: {}", errno_text(errno)));
  }
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return fail(fmt::format("Could not replace {}: {}", target.string(), errno_text(errno)));
  }
  temp->release();
  return {};
}

namespace self_update {

// On Linux, the /proc/self/exe link names the file of the running process.
Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Could not find the running program: {}", ec.message()));
  return path;
}

}  // namespace self_update
}  // namespace corvel::framework
