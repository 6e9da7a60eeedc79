/*
 * Checks the asset table, the generated application manifest, version parsing and the permission
 * tables with their access check, all against fixed expected values. Asset lookups use a small
 * fixture table built by make_asset_table. Other tests read the embedded table, or the release
 * settings file from the source folder. Permission rows build the tables and query check_access,
 * then test the returned scope against URLs.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/settings.h"

namespace corvel {
namespace {

// One zero byte shared by every fixture asset; only the keys matter to resolve.
const unsigned char bytes[] = {0};
const EmbeddedAsset fixture[] = {
    {"/index.html", bytes, 1},          {"/about.html", bytes, 1},   {"/docs/index.html", bytes, 1},
    {"/assets/index-abc.js", bytes, 1}, {"/app-icon.svg", bytes, 1},
};

TEST(AssetTable, RequestPathsFallBackToTheDocument) {
  // The second argument becomes the table's only global hash, as checked below.
  const AssetTable table = make_asset_table(fixture, "'sha256-x'");
  const struct {
    const char* path;
    const char* key;
  } rows[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/about", "/about.html"},       // key + ".html"
      {"/docs", "/docs/index.html"},   // key + "/index.html"
      {"/docs/", "/docs/index.html"},  // trailing "/" removed first
      {"/terminal", "/index.html"},    // a route of the page
      {"/vantrel/register", "/index.html"},
      {"/assets/missing.js", "/index.html"},
  };
  // Lookup order: an empty path or "/" goes to the document, then the exact key, then key plus
  // .html, then key plus /index.html after a trailing '/' is dropped. Any other path, a missing
  // asset included, falls back to /index.html, so resolve gives non-null here.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const EmbeddedAsset* asset = table.resolve(row.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->key, row.key);
  }
  EXPECT_EQ(table.global_hashes, std::vector<std::string>{"'sha256-x'"});
  EXPECT_TRUE(table.page_hashes.empty());
}

TEST(AssetTable, ContentTypes) {
  EXPECT_EQ(content_type_for("/assets/index-abc.js", ""), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index.css", ""), "text/css");
  EXPECT_EQ(content_type_for("/index.html", ""), "text/html");
  EXPECT_EQ(content_type_for("/app-icon.svg", ""), "image/svg+xml");
  EXPECT_EQ(content_type_for("/app-icon.png", ""), "image/png");
  // When the extension is not known the content decides: the PNG signature gives image/png even
  // though "/v1.0/blob" has a dot in its folder, and unknown bytes give application/octet-stream.
  EXPECT_EQ(content_type_for("/v1.0/blob", "\x89PNG\r\n"), "image/png");
  EXPECT_EQ(content_type_for("/blob", "??"), "application/octet-stream");
}

TEST(EmbeddedFrontEnd, HoldsTheDocumentAndOneScriptHash) {
  const AssetTable table = make_embedded_asset_table();
  ASSERT_NE(table.resolve("/"), nullptr);
  EXPECT_EQ(table.resolve("/")->key, "/index.html");
  ASSERT_EQ(table.global_hashes.size(), 1u);
  // 53 = 8 for "'sha256-" + 44 base64 characters of a 32-byte digest + 1 closing quote.
  EXPECT_EQ(table.global_hashes[0].size(), 53u);
  EXPECT_TRUE(table.global_hashes[0].starts_with("'sha256-"));
}

TEST(Manifest, IdentityWindowAndUpdater) {
  const AppManifest m = build_generated_context(make_asset_table(fixture, "'h'"));
  EXPECT_EQ(m.product_name, "CorvelAgent助手");
  EXPECT_EQ(m.identifier, "com.quorvane.app");
  EXPECT_EQ(m.package.version.to_string(), "0.3.1");
  EXPECT_EQ(m.package.description, "AI Agent 开发环境一键安装工具");
  ASSERT_EQ(m.windows.size(), 1u);
  const WindowConfig& w = m.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "CorvelAgent助手 - Veyrholt出品");
  EXPECT_EQ(w.width, 1366);
  EXPECT_EQ(w.height, 768);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.center);
  ASSERT_EQ(m.plugins.size(), 1u);
  const auto& updater = m.plugins["updater"];
  std::vector<std::string> keys;
  // nlohmann::json objects keep keys sorted, so this checks exactly these three keys.
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "endpoints", "pubkey"}));
  const std::string endpoint = updater["endpoints"][0];
  // The placeholders stay literal, double braces included.
  EXPECT_EQ(endpoint, std::string(settings::update_origin) +
                          "/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(endpoint.ends_with("/updates/{{target}}/{{arch}}/{{current_version}}"));
  // Only the key's length is checked.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_FALSE(m.csp.has_value());
  EXPECT_EQ(m.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
}

// The release build asks the service origin's host for updates, over https; only a test build's
// settings point the feed elsewhere.
TEST(Manifest, ReleaseSettingsAskTheServiceHostForUpdatesOverHttps) {
  // CORVEL_SOURCE_DIR comes from the build; the file read is the release settings.
  std::ifstream in(std::string(CORVEL_SOURCE_DIR) + "/config/settings.json");
  ASSERT_TRUE(in) << "config/settings.json";
  const auto release = nlohmann::json::parse(in);
  std::string host = release.at("serviceOrigin").get<std::string>();
  // Keeps what follows the scheme, so any port or path must match in updateOrigin too.
  host = host.substr(host.find("://") + 3);
  EXPECT_EQ(release.at("updateOrigin"), "https://" + host);
}

TEST(SemVer, ParsesOnlyCompleteVersions) {
  const struct {
    const char* text;
    bool ok;
  } rows[] = {{"0.3.1", true},     {"22.14.0", true}, {"1.2.3-rc.1+b5", true}, {"1.2", false},
              {"1.2.3.4", false},  {"01.2.3", false}, {" 1.2.3", false},       {"1.2.3-", false},
              {"1.2.3-01", false}, {"v1.2.3", false}, {"1.2.x", false},        {"", false}};
  // A version needs exactly three numeric parts with no leading zero, prefix or blank. A
  // pre-release must be non-empty with no leading zero in a numeric part, and build metadata may
  // follow.
  for (const auto& row : rows) EXPECT_EQ(parse_semver(row.text).has_value(), row.ok) << row.text;
}

TEST(PermissionTables, GrantsExactlyTheApplicationsCommands) {
  const PermissionTables t = build_permission_tables();
  // Each of the 123 commands has one grant for window main, run locally; only http plugin commands
  // carry a scope id.
  EXPECT_EQ(t.allowed.size(), 123u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.has_app_acl);
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    EXPECT_EQ(grants[0].scope_id.has_value(), key.starts_with("plugin:http|")) << key;
  }
  // fetch uses scope 1 and fetch_cancel_body scope 5.
  EXPECT_EQ(t.allowed.at("plugin:http|fetch")[0].scope_id, 1u);
  EXPECT_EQ(t.allowed.at("plugin:http|fetch_cancel_body")[0].scope_id, 5u);
  ASSERT_EQ(t.scopes.size(), 5u);
  for (const auto& [id, scope] : t.scopes) {
    ASSERT_EQ(scope.allow.size(), 2u);
    // Every scope allows any https or http URL and denies nothing.
    EXPECT_EQ(scope.allow[0]["url"], "https://**");
    EXPECT_EQ(scope.allow[1]["url"], "http://**");
    EXPECT_TRUE(scope.deny.empty());
  }
}

TEST(PermissionTables, AccessCheck) {
  const PermissionTables t = build_permission_tables();
  const struct {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } rows[] = {
      {"plugin:http|fetch", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:clipboard-manager|write_text", "main", true, true},
      {"plugin:clipboard-manager|read_image", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:app|version", "other", true, false},
      {"plugin:app|version", "main2", true, false},
      {"plugin:app|version", "main", false, false},  // a remote page
      {"plugin:nothing|here", "main", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " from " + row.window);
    // The same label is passed twice. A label must equal main exactly, so main2 fails, and a
    // non-local request is refused; the error names the command.
    auto access = check_access(t, AccessRequest{row.key, row.window, row.window, row.local});
    EXPECT_EQ(access.has_value(), row.allowed);
    if (!access) {
      EXPECT_EQ(access.error(), std::string("Command ") + row.key + " not allowed by ACL");
    }
  }
  auto fetch = check_access(t, AccessRequest{"plugin:http|fetch", "main", "main", true});
  ASSERT_TRUE(fetch && fetch->scope);
  // The fetch scope accepts any http or https URL, a loopback port included, and rejects other
  // schemes.
  EXPECT_TRUE(scope_allows_url(*fetch->scope, "https://api.example.com/v1/models"));
  EXPECT_TRUE(scope_allows_url(*fetch->scope, "http://127.0.0.1:8080/api"));
  EXPECT_FALSE(scope_allows_url(*fetch->scope, "file:///etc/passwd"));
  EXPECT_FALSE(scope_allows_url(*fetch->scope, "ftp://example.com/"));
}

}  // namespace
}  // namespace corvel
