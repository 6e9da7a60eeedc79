// Where the pinned installers come from: the file name and the two download addresses of each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::env {

// One installer: the mirror address tried first, the publisher's address tried second, and
// the file name it gets in the installer cache.
struct InstallerSource {
  std::string primary_url;
  std::string fallback_url;
  std::string file_name;
};

// The origins (scheme and host, no trailing slash) that the addresses start with.
struct InstallerOrigins {
  std::string mirror;     // the installer mirror (the build's setting)
  std::string node_dist;  // the official Node.js distribution site
};

// The current origins: the build's own unless a test replaced them.
InstallerOrigins installer_origins();
// Replaces the origins (tests only); none restores the build's own.
void set_installer_origins_for_testing(std::optional<InstallerOrigins> origins);

// The official Linux x64 build of Node.js of that version (a .tar.xz archive). The mirror
// keeps the Node.js releases under "/-/binary/node", the official site under "/dist"; the
// version is inserted as given.
InstallerSource node_installer_source(std::string_view version);

}  // namespace corvel::env
