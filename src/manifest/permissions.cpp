/*
 * Builds the access-control tables for plugin commands and answers per-request access checks.
 * build_permission_tables expands grant_table into three views. These are allowed grant lists
 * keyed "plugin:<name>|<command>" for the main window, a catalogue of allow-<command> permissions
 * with a default set per catalogue key, and shared URL scopes for the http commands. check_access
 * consults denied before allowed and returns the first matching grant with its scope.
 * scope_allows_url then tests a URL against that scope with glob_match.
 */
#include "manifest/permissions.h"

#include <fmt/format.h>

#include <array>

namespace corvel {
namespace {

// One plugin's row. The key name and the catalogue key differ only for built-in modules, which
// carry the core: prefix.
struct PluginGrants {
  std::string_view plugin;  // name in the command key
  std::string_view catalogue_key;
  std::vector<std::string_view> commands;  // granted commands, in key order
};

// The granted commands by plugin. Built-in modules appear under their bare names in the keys
// and under "core:" in the catalogue.
const std::vector<PluginGrants>& grant_table() {
  // Built once on the first call as a function-local static, so every caller shares this one
  // vector.
  static const std::vector<PluginGrants> table = {
      {"app",
       "core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "toolkit_version", "version"}},
      {"clipboard-manager", "clipboard-manager", {"read_text", "write_text"}},
      {"dialog", "dialog", {"message", "open", "save"}},
      {"event", "core:event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http",
       "http",
       {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", "core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       "core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       "core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", "process", {"exit", "restart"}},
      {"resources", "core:resources", {"close"}},
      {"shell", "shell", {"open"}},
      {"store",
       "store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"tray",
       "core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", "updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       "core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       "core:window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  return table;
}

// The http commands' scope ids, in the order of the http plugin's default set.
constexpr std::array<std::pair<std::string_view, uint64_t>, 5> http_scope_ids{{
    {"fetch", 1},
    {"fetch_cancel", 2},
    {"fetch_send", 3},
    {"fetch_read_body", 4},
    {"fetch_cancel_body", 5},
}};

// Example: ("allow", "fetch_cancel") gives "allow-fetch-cancel". Underscores in the prefix are
// converted too.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id = fmt::format("{}-{}", prefix, command);
  for (char& c : id) {
    if (c == '_') c = '-';
  }
  return id;
}

bool glob_at(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      p.remove_prefix(2);
      // i runs up to t.size() inclusive, so "**" can match an empty run or the whole rest of the
      // text.
      for (size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(p, t.substr(i))) return true;
      }
      return false;
    }
    if (p.front() == '*') {
      p.remove_prefix(1);
      for (size_t i = 0; i <= t.size(); ++i) {
        if (glob_at(p, t.substr(i))) return true;
        // A rest starting at the '/' is still tried before the break, but '*' never consumes the
        // '/' itself.
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    if (t.empty()) return false;
    if (p.front() != '?' && p.front() != t.front()) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  // A match needs the text fully consumed when the pattern runs out.
  return t.empty();
}

// An empty pattern list matches nothing, so a grant with no webviews relies on its windows alone.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (glob_match(pattern, label)) return true;
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return glob_at(pattern, text);
}

PermissionTables build_permission_tables() {
  PermissionTables tables;
  const CommandScope http_scope{
      {nlohmann::ordered_json{{"url", "https://**"}}, nlohmann::ordered_json{{"url", "http://**"}}},
      {}};
  // All five http command ids map to copies of one scope that allows any http or https URL and has
  // no deny entries.
  for (const auto& [command, id] : http_scope_ids) tables.scopes[id] = http_scope;

  for (const PluginGrants& plugin : grant_table()) {
    // operator[] creates the catalogue entry on first use, under the prefixed key for core:
    // modules.
    PermissionManifest& manifest = tables.catalogue[std::string(plugin.catalogue_key)];
    manifest.default_set.identifier = "default";
    for (std::string_view command : plugin.commands) {
      CommandGrant grant;
      grant.windows = {"main"};
      // Only http grants get a scope id, found by matching the command name in http_scope_ids.
      if (plugin.plugin == "http") {
        for (const auto& [name, id] : http_scope_ids) {
          if (name == command) grant.scope_id = id;
        }
      }
      // Key example: "plugin:http|fetch". push_back lets several grants build up under one key.
      tables.allowed[fmt::format("plugin:{}|{}", plugin.plugin, command)].push_back(grant);

      const std::string allow = permission_id("allow", command);
      manifest.permissions[allow] = Permission{allow, {std::string(command)}, {}};
      manifest.default_set.permissions.push_back(allow);
    }
  }
  // The clipboard's grants are two single permissions; its default set is empty.
  tables.catalogue["clipboard-manager"].default_set.permissions.clear();
  // The umbrella set of the built-in modules.
  tables.catalogue["core"].default_set =
      PermissionSet{"default",
                    "",
                    {"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"}};
  return tables;
}

// Deny entries win outright: any denied grant whose windows or webviews match the labels refuses,
// whatever the allowed list holds. The refusal text is the same for a missing key, a denial or no
// matching grant.
Result<ResolvedAccess> check_access(const PermissionTables& tables, const AccessRequest& request) {
  const auto refused = [&] {
    return fail(fmt::format("Command {} not allowed by ACL", request.key));
  };
  if (auto denied = tables.denied.find(request.key); denied != tables.denied.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (any_match(grant.windows, request.window_label) ||
          any_match(grant.webviews, request.webview_label)) {
        return refused();
      }
    }
  }
  auto it = tables.allowed.find(request.key);
  if (it == tables.allowed.end()) return refused();
  for (const CommandGrant& grant : it->second) {
    const bool label_ok = any_match(grant.windows, request.window_label) ||
                          any_match(grant.webviews, request.webview_label);
    // Local grants serve only requests from the local page, and grants of any other context serve
    // only requests not from it.
    const bool origin_ok = grant.context == ExecutionContext::Local ? request.from_local_page
                                                                    : !request.from_local_page;
    if (!label_ok || !origin_ok) continue;
    const CommandScope* scope = nullptr;
    if (grant.scope_id) {
      if (auto s = tables.scopes.find(*grant.scope_id); s != tables.scopes.end())
        scope = &s->second;
    }
    // The first grant that passes both checks decides, and later grants are not consulted. A scope
    // id missing from scopes gives a null scope, not a refusal.
    return ResolvedAccess{&grant, scope};
  }
  return refused();
}

bool scope_allows_url(const CommandScope& scope, std::string_view url) {
  const auto matches = [&](const std::vector<nlohmann::ordered_json>& entries) {
    for (const auto& entry : entries) {
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
          glob_match(entry["url"].get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  // Needs at least one allow match and no deny match, so an empty allow list refuses every URL.
  // Entries that are not objects with a string "url" are ignored.
  return matches(scope.allow) && !matches(scope.deny);
}

}  // namespace corvel
