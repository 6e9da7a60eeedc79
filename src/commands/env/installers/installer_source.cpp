#include "commands/env/installers/installer_source.h"

#include <fmt/format.h>

#include <mutex>

#include "common/settings.h"

namespace corvel::env {

namespace {

constexpr std::string_view kNodeDistOrigin = "https://nodejs.org";

struct Override {
  std::mutex mutex;
  std::optional<InstallerOrigins> origins;
};

Override& override_slot() {
  static Override* slot = new Override;
  return *slot;
}

}  // namespace

InstallerOrigins installer_origins() {
  Override& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.origins) return *slot.origins;
  return InstallerOrigins{.mirror = std::string(settings::installer_mirror_origin),
                          .node_dist = std::string(kNodeDistOrigin)};
}

void set_installer_origins_for_testing(std::optional<InstallerOrigins> origins) {
  Override& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  slot.origins = std::move(origins);
}

InstallerSource node_installer_source(std::string_view version) {
  const InstallerOrigins origins = installer_origins();
  std::string file_name = fmt::format("node-v{}-linux-x64.tar.xz", version);
  const std::string mirror_base = origins.mirror + "/-/binary/node";
  const std::string official_base = origins.node_dist + "/dist";
  return InstallerSource{
      .primary_url = fmt::format("{}/v{}/{}", mirror_base, version, file_name),
      .fallback_url = fmt::format("{}/v{}/{}", official_base, version, file_name),
      .file_name = std::move(file_name),
  };
}

}  // namespace corvel::env
