#include "commands/env/installers/installer_settings.h"

#include <mutex>

namespace corvel::env {

namespace {

struct Override {
  std::mutex mutex;
  std::optional<InstallerSettings> settings;
};

Override& override_slot() {
  static Override* slot = new Override;
  return *slot;
}

}  // namespace

InstallerSettings installer_settings() {
  Override& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.settings) return *slot.settings;
  return InstallerSettings{
      .pkexec = "/usr/bin/pkexec",
      .apt_get = "/usr/bin/apt-get",
      .node_sha256 = std::string(NODE_ARCHIVE_SHA256),
  };
}

void set_installer_settings_for_testing(std::optional<InstallerSettings> settings) {
  Override& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  slot.settings = std::move(settings);
}

}  // namespace corvel::env
