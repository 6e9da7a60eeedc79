/*
 * Implements the three system installers. Git and Python run an apt install of their package lists
 * and turn its outcome into success or error text. Node.js downloads its pinned archive into the
 * cache, checks it against the digest from the installer settings and only then unpacks it.
 */
#include "commands/env/installers/system_installers.h"

#include <fmt/format.h>

#include "commands/env/installers/installer_apt.h"
#include "commands/env/installers/installer_download.h"
#include "commands/env/installers/installer_node.h"
#include "commands/env/installers/installer_settings.h"
#include "commands/env/installers/installer_source.h"
#include "common/strings.h"

namespace corvel::env {

// The cache folder goes unused here. A run that could not start is reported against the pkexec
// program from the settings; a finished run is judged by its exit code and standard error.
Result<std::string> install_git(const std::filesystem::path&) {
  auto run = run_apt_install(GIT_PACKAGES);
  if (!run) {
    return fail(fmt::format("Failed to run installer {}: {}",
                            utf8_lossy(installer_settings().pkexec.string()), run.error()));
  }
  if (run->success())
    return fmt::format("Successfully installed Git: {}", package_list(GIT_PACKAGES));
  return fail(fmt::format("Git installation failed (exit code {}): {}", run->exit_code,
                          utf8_lossy(run->err)));
}

Result<std::string> install_node_msi(const std::filesystem::path& cache_dir) {
  const InstallerSource source = node_installer_source(NODE_VERSION);
  auto package = download_with_fallback(source, cache_dir);
  if (!package) return fail(package.error());
  // Verification comes before unpacking, so an archive whose digest differs never reaches
  // install_node_archive, and a failed download stops before either step.
  if (auto verified = verify_installer(*package, installer_settings().node_sha256); !verified) {
    return fail(verified.error());
  }
  return install_node_archive(*package);
}

Result<std::string> install_python(const std::filesystem::path&) {
  auto run = run_apt_install(PYTHON_PACKAGES);
  if (!run) return fail(fmt::format("Failed to run Python installer: {}", run.error()));
  if (run->success()) {
    return fmt::format("Successfully installed Python: {}", package_list(PYTHON_PACKAGES));
  }
  return fail(fmt::format("Python installation failed (exit code {}): {}", run->exit_code,
                          utf8_lossy(run->err)));
}

}  // namespace corvel::env
