/*
 * Assembles the compiled-in application manifest and checks its version string.
 * build_generated_context fills in identity, one window, bundle icons, updater plugin settings,
 * the caller's asset table, the window icon pixels and the permission tables. It then parses the
 * identity version with parse_semver and throws if the version is not in valid major.minor.patch
 * form. parse_semver relies on parse_number for the three numeric fields and on valid_identifiers
 * for the dot-separated pre-release and build parts.
 */
#include "manifest/manifest.h"

#include <charconv>
#include <stdexcept>

#include "common/settings.h"
#include "manifest/identity.h"

namespace corvel {
namespace {

constexpr uint8_t window_icon[] = {
#include "manifest/window_icon_rgba.inc"
};
// The included bytes must be exactly one 32x32 image at four bytes per pixel, matching
// window_icon_rgba, so the copy into it neither overruns nor leaves bytes unset.
static_assert(sizeof window_icon == 32 * 32 * 4);

bool parse_number(std::string_view text, uint64_t& out) {
  // Empty fields and leading zeros are rejected: "0" passes but "01" fails. from_chars fails on a
  // sign or on values above uint64_t, and the end check rejects trailing text such as ".4".
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  size_t start = 0;
  // Looping while start <= size lets a trailing dot yield an empty last part. "rc." is rejected,
  // as are "rc..1" and a leading dot.
  while (start <= text.size()) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      const bool alnum =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // Only the pre-release applies the leading-zero rule. "rc.01" fails as a pre-release, while
    // build metadata "01" passes; "0a" is not numeric, so it passes either way.
    if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is split off at the first '+' before any '-' is looked for, so a '-' inside the
  // build part stays there. "1.0.0-rc.1+b-7" gives pre "rc.1" and build "b-7".
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

AppManifest build_generated_context(AssetTable assets) {
  AppManifest m;
  m.product_name = identity::product_name;
  m.version = identity::version;
  m.identifier = identity::identifier;
  m.dev_url = "http://localhost:1420/";
  m.frontend_dist = "../dist";

  WindowConfig window;
  window.title = "CorvelAgent助手 - Veyrholt出品";
  window.width = 1366;
  window.height = 768;
  window.min_width = 800;
  window.min_height = 600;
  window.center = true;
  m.windows.push_back(window);

  m.bundle_icons.assign(std::begin(identity::bundle_icons), std::end(identity::bundle_icons));

  nlohmann::ordered_json updater;
  updater["active"] = true;
  updater["endpoints"] = nlohmann::ordered_json::array(
      {std::string(settings::update_origin) + "/updates/{{target}}/{{arch}}/{{current_version}}"});
  updater["pubkey"] = std::string(settings::update_pubkey);
  m.plugins = nlohmann::ordered_json::object();
  m.plugins["updater"] = updater;

  m.assets = std::move(assets);
  std::copy(std::begin(window_icon), std::end(window_icon), m.window_icon_rgba.begin());

  auto version = parse_semver(m.version);
  // A version that does not parse throws std::logic_error, and no manifest is returned.
  if (!version) throw std::logic_error("the application version does not parse");
  m.package = PackageInfo{m.product_name, *version, "you", std::string(identity::description),
                          std::string(identity::package_name)};
  m.permissions = build_permission_tables();
  return m;
}

}  // namespace corvel
