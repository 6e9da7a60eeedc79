// The application manifest: identity, the window, the embedded front end, plugin settings and
// the permission tables, all compiled in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "manifest/asset_table.h"
#include "manifest/permissions.h"

namespace corvel {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, without the '-'
  std::string build;  // build metadata, without the '+'
  std::string to_string() const;
};

// Parses major.minor.patch with optional pre-release and build parts, nothing before or after.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool file_drop = true;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins;  // plugin name -> settings; only "updater"
  std::optional<std::string> csp;  // none
  AssetTable assets;
  std::array<uint8_t, 32 * 32 * 4> window_icon_rgba{};
  PackageInfo package;
  PermissionTables permissions;
};

// Builds the manifest around the embedded front end. Reads nothing; all values are constants.
AppManifest build_generated_context(AssetTable assets);

}  // namespace corvel
