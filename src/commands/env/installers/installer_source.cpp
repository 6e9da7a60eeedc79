/*
 * Builds the download addresses of the pinned Node.js archive from two origins that tests can swap
 * through a shared override. Each call reads the current origins afresh, so a swap takes effect on
 * the next lookup.
 */
#include "commands/env/installers/installer_source.h"

#include <fmt/format.h>

#include "common/settings.h"
#include "common/test_override.h"

namespace corvel::env {

namespace {

constexpr std::string_view kNodeDistOrigin = "https://nodejs.org";

constinit TestOverride<InstallerOrigins> g_origins;

}  // namespace

InstallerOrigins installer_origins() {
  return g_origins.value_or(
      InstallerOrigins{.mirror = std::string(settings::installer_mirror_origin),
                       .node_dist = std::string(kNodeDistOrigin)});
}

void set_installer_origins_for_testing(std::optional<InstallerOrigins> origins) {
  g_origins.set(std::move(origins));
}

InstallerSource node_installer_source(std::string_view version) {
  const InstallerOrigins origins = installer_origins();
  std::string file_name = fmt::format("node-v{}-linux-x64.tar.xz", version);
  const std::string mirror_base = origins.mirror + "/-/binary/node";
  const std::string official_base = origins.node_dist + "/dist";
  // Both addresses end in the same file name, which is also the cache name. For example, version
  // 22.14.0 with mirror origin M gives M/-/binary/node/v22.14.0/node-v22.14.0-linux-x64.tar.xz
  // first, and the official origin followed by /dist/v22.14.0/ and the same file name second.
  return InstallerSource{
      .primary_url = fmt::format("{}/v{}/{}", mirror_base, version, file_name),
      .fallback_url = fmt::format("{}/v{}/{}", official_base, version, file_name),
      .file_name = std::move(file_name),
  };
}

}  // namespace corvel::env
