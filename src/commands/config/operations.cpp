// The configuration commands: package mirrors and agent configuration.
#include "commands/config/operations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/config/agent_config.h"
#include "commands/config/mirrors.h"
#include "common/strings.h"

namespace corvel::config {
namespace {

// A URL with a line break would add lines of its own to the settings files.
Status check_mirror_url(std::string_view url) {
  if (has_control_chars(url)) return fail("镜像地址不能包含控制字符");
  return {};
}

Json optional_text(const std::optional<std::string>& text) {
  // An absent value becomes JSON null instead of a missing key, so the object always holds all of
  // its keys.
  return text ? Json(*text) : Json(nullptr);
}

Json agent_config_json(const AgentConfig& config) {
  Json out = Json::object();
  out["api_key"] = optional_text(config.api_key);
  out["base_url"] = optional_text(config.base_url);
  out["model"] = optional_text(config.model);
  return out;
}

}  // namespace

Status set_mirror(std::string_view tool, std::string_view url) {
  // The tool is looked up before the URL is checked, so an unknown tool is reported even when the
  // URL is also refused.
  Status (*setter)(std::string_view) = nullptr;
  if (tool == "npm") {
    setter = set_npm_mirror;
  } else if (tool == "pip") {
    setter = set_pip_mirror;
  } else if (tool == "uv") {
    setter = set_uv_mirror;
  } else {
    return fail(fmt::format("不支持的工具: {}", tool));
  }
  if (auto ok = check_mirror_url(url); !ok) return ok;
  return setter(url);
}

Status set_all_mirrors(std::string_view url) {
  // The URL is checked once, before any tool runs, so a refused URL leaves all three files
  // untouched.
  if (auto ok = check_mirror_url(url); !ok) return ok;
  const std::pair<const char*, Status (*)(std::string_view)> tools[] = {
      {"npm", set_npm_mirror},
      {"pip", set_pip_mirror},
      {"uv", set_uv_mirror},
  };
  std::vector<std::string> failures;
  // Every setter runs even after an earlier one fails, so a failure for pip still leaves npm and
  // uv written; the failures are joined as "pip: <error>; uv: <error>".
  for (const auto& [name, setter] : tools) {
    if (auto done = setter(url); !done)
      failures.push_back(fmt::format("{}: {}", name, done.error()));
  }
  if (failures.empty()) return {};
  return fail(fmt::format("部分配置失败: {}", fmt::join(failures, "; ")));
}

Json to_json(const CurrentMirrors& mirrors) {
  Json out = Json::object();
  out["npm"] = optional_text(mirrors.npm);
  out["pip"] = optional_text(mirrors.pip);
  out["uv"] = optional_text(mirrors.uv);
  return out;
}

Json get_agent_configs() {
  Json out = Json::object();
  // Only the claude and codex configurations are reported here.
  out["claude"] = agent_config_json(claude_agent_config());
  out["codex"] = agent_config_json(codex_agent_config());
  return out;
}

std::span<const CommandDecl> commands() {
  // The table is static, so the span returned to the caller stays valid after the call.
  static const CommandDecl table[] = {
      declare<&set_mirror>("set_mirror", kShortLane, {"tool", "url"}),
      declare<&set_all_mirrors>("set_all_mirrors", kShortLane, {"url"}),
      declare<&current_mirrors>("get_current_mirrors", kShortLane),
      declare<&apply_agent_config>("apply_agent_config", kShortLane, {"agent", "apiKey", "model"}),
      declare<&clear_agent_config>("clear_agent_config", kShortLane, {"agent"}),
      declare<&get_agent_configs>("get_agent_configs", kShortLane),
  };
  return table;
}

}  // namespace corvel::config
