/*
 * Supplies the installer settings through one shared test override: when no test has set one, each
 * call builds the fixed pkexec and apt-get paths and the pinned Node.js digest.
 */
#include "commands/env/installers/installer_settings.h"

#include "common/test_override.h"

namespace corvel::env {

namespace {

constinit TestOverride<InstallerSettings> g_settings;

}  // namespace

InstallerSettings installer_settings() {
  return g_settings.value_or(InstallerSettings{
      .pkexec = "/usr/bin/pkexec",
      .apt_get = "/usr/bin/apt-get",
      .node_sha256 = std::string(NODE_ARCHIVE_SHA256),
  });
}

void set_installer_settings_for_testing(std::optional<InstallerSettings> settings) {
  g_settings.set(std::move(settings));
}

}  // namespace corvel::env
