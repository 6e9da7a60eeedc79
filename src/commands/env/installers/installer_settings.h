// What the system installers rely on: the programs that install the distribution's packages
// and the digest that the Node.js archive must have. Tests replace them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::env {

// The SHA-256 of node-v22.14.0-linux-x64.tar.xz as the Node.js project publishes it.
inline constexpr std::string_view NODE_ARCHIVE_SHA256 =
    "69b09dba5c8dcb05c4e4273a4340db1005abeafe3927efda2bc5b249e80437ec";

struct InstallerSettings {
  std::filesystem::path pkexec;   // asks for the administrator's consent, then runs apt-get
  std::filesystem::path apt_get;  // installs the distribution's packages
  std::string node_sha256;        // the digest the downloaded Node.js archive must have
};

// The current settings: the system's own unless a test replaced them.
InstallerSettings installer_settings();

// Replaces the settings (tests only); none restores the system's own.
void set_installer_settings_for_testing(std::optional<InstallerSettings> settings);

}  // namespace corvel::env
