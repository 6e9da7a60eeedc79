// Which plugin commands the page may call, resolved at build time, and the access check.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvel {

enum class ExecutionContext { Local, Remote };

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns for the calling window's label
  std::vector<std::string> webviews;  // glob patterns for the calling web view's label
  ExecutionContext context = ExecutionContext::Local;
  std::optional<uint64_t> scope_id;
};

struct CommandScope {
  std::vector<nlohmann::ordered_json> allow;
  std::vector<nlohmann::ordered_json> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

struct PermissionTables {
  std::map<std::string, std::vector<CommandGrant>, std::less<>>
      allowed;  // key "plugin:<plugin>|<command>"
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<uint64_t, CommandScope> scopes;
  std::map<std::string, CommandScope> global_scopes;
  bool has_app_acl = false;
  // Reference data: of each plugin's catalogue, the default set and the permissions the grants
  // use. Only the tables above decide.
  std::map<std::string, PermissionManifest> catalogue;
};

// The tables of the application (123 granted commands, all for window "main").
PermissionTables build_permission_tables();

struct AccessRequest {
  std::string_view key;  // "plugin:http|fetch"
  std::string_view window_label;
  std::string_view webview_label;
  bool from_local_page = true;  // the request came from the application's own pages
};

struct ResolvedAccess {
  const CommandGrant* grant;
  // The scope the command runs with (the grant's scope; the global scope is empty).
  const CommandScope* scope;
};

// Allowed: the grant and its scope; refused: "Command {} not allowed by ACL".
Result<ResolvedAccess> check_access(const PermissionTables& tables, const AccessRequest& request);

// Glob match: '*' any run without '/', '**' any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a URL is admitted by an http scope: matches an allow entry's "url" and no deny entry's.
bool scope_allows_url(const CommandScope& scope, std::string_view url);

}  // namespace corvel
