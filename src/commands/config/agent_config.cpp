#include "commands/config/agent_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/config/agent_env.h"
#include "commands/config/backups.h"
#include "commands/config/codex_config.h"
#include "commands/config/json_config.h"
#include "commands/config/line_files.h"
#include "commands/config/user_variables.h"
#include "common/settings.h"
#include "common/strings.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

// Characters the user environment store cannot hold in a value.
constexpr std::string_view kStoreUnsafeChars = "\"\\`$";

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string origin() {
  return std::string(settings::service_origin);
}

// Refuses, before anything is written, a value that would break the files or the user
// environment store: control characters would start new lines in .env and in the store.
Status check_value(std::string_view label, std::string_view value, bool goes_to_user_env) {
  if (has_control_chars(value)) return fail(fmt::format("{}不能包含控制字符", label));
  if (goes_to_user_env && value.find_first_of(kStoreUnsafeChars) != std::string_view::npos) {
    return fail(fmt::format("{}不能包含字符 \" \\ ` $（无法写入用户环境变量）", label));
  }
  return {};
}

// Each command reads and checks every file it edits before its first write (a backup
// included), so a file that is refused leaves nothing of the command behind. Its backups and
// variables come next; each file is then edited as one short step at the end (edit_config_file):
// read again, edited and replaced, never over a change that another program made meanwhile.
// Files that hold a key, and their backups, are the owner's alone.

// The edits of the agents' JSON documents.
void opencode_applied(JsonDoc& doc, std::string_view api_key, std::string_view model) {
  const std::string model_value = model.find('/') != std::string_view::npos
                                      ? std::string(model)
                                      : fmt::format("openai/{}", model);
  set_json_path(doc, {"model"}, model_value);
  set_json_path(doc, {"provider", "openai", "options", "apiKey"}, std::string(api_key));
  set_json_path(doc, {"provider", "openai", "options", "baseURL"}, origin());
}

void opencode_cleared(JsonDoc& doc) {
  remove_json_path(doc, {"model"});
  remove_json_path(doc, {"provider", "openai", "options", "apiKey"});
  remove_json_path(doc, {"provider", "openai", "options", "baseURL"});
}

void claude_applied(JsonDoc& doc, const std::array<std::string, 4>& values) {
  if (doc.is_object()) doc.erase("model");
  for (size_t i = 0; i < kClaudeEnvNames.size(); ++i) {
    set_json_path(doc, {"env", kClaudeEnvNames[i]}, values[i]);
  }
}

void claude_cleared(JsonDoc& doc) {
  remove_json_path(doc, {"model"});
  for (const auto name : kClaudeEnvNames) remove_json_path(doc, {"env", name});
}

Status apply_opencode(std::string_view api_key, std::string_view model) {
  const fs::path path = opencode_config_path();
  if (auto doc = read_json_config(path); !doc) return fail(doc.error());
  if (auto made = backup_file(path, true); !made) return made;
  return edit_json_config(
      path, [&](JsonDoc& doc) { opencode_applied(doc, api_key, model); }, true);
}

Status apply_claude(std::string_view api_key, std::string_view model) {
  const fs::path path = claude_settings_path();
  if (auto doc = read_json_config(path); !doc) return fail(doc.error());
  const std::array<std::string, 4> values = {std::string(api_key), std::string(model), origin(),
                                             std::string(kClaudeTimeoutMs)};
  if (auto made = backup_file(path, true); !made) return made;
  // The variables first: when one cannot be set, the settings file stays as it was.
  for (size_t i = 0; i < kClaudeEnvNames.size(); ++i) {
    if (auto set = set_user_env_var(kClaudeEnvNames[i], values[i]); !set) return set;
  }
  return edit_json_config(
      path, [&](JsonDoc& doc) { claude_applied(doc, values); }, true);
}

Status apply_codex(std::string_view api_key) {
  const fs::path config = codex_config_path();
  const fs::path env = codex_env_path();
  auto config_file = read_lines(config, kCodexConfigMark);
  if (!config_file) return fail(config_file.error());
  if (auto checked = codex_config_applied(config_file->lines); !checked) {
    return fail(checked.error());
  }
  if (auto env_file = read_lines(env, kCodexEnvMark); !env_file) return fail(env_file.error());

  if (auto made = backup_file(config); !made) return made;
  if (auto made = backup_file(env, true); !made) return made;
  if (auto edited = edit_lines(config, kCodexConfigMark, codex_config_applied); !edited) {
    return edited;
  }
  auto with_key = [&](const Lines& lines) -> Result<Lines> {
    return codex_env_key_lines(lines, api_key);
  };
  if (auto edited = edit_lines(env, kCodexEnvMark, with_key, kSecretFileMode, true); !edited) {
    return edited;
  }
  return set_user_env_var(kCodexApiKeyVar, api_key);
}

Status clear_opencode() {
  const fs::path path = opencode_config_path();
  if (!file_exists(path)) return {};
  if (auto doc = read_json_config(path); !doc) return fail(doc.error());
  if (auto made = backup_file(path, true); !made) return made;
  return edit_json_config(path, opencode_cleared, false);
}

Status clear_claude() {
  const fs::path path = claude_settings_path();
  if (file_exists(path)) {
    if (auto doc = read_json_config(path); !doc) return fail(doc.error());
    if (auto made = backup_file(path, true); !made) return made;
    if (auto edited = edit_json_config(path, claude_cleared, false); !edited) return edited;
  }
  // Every variable the apply set goes (each saved first): none may keep the key or the service
  // in force for a new login.
  for (const auto name : kClaudeEnvNames) {
    if (auto deleted = delete_user_env_var(name); !deleted) return deleted;
  }
  return {};
}

Status clear_codex() {
  const fs::path config = codex_config_path();
  const fs::path env = codex_env_path();
  const bool has_config = file_exists(config);
  if (has_config) {
    auto file = read_lines(config, kCodexConfigMark);
    if (!file) return fail(file.error());
    if (auto checked = codex_config_cleared(file->lines); !checked) return fail(checked.error());
  }
  auto env_file = read_lines(env, kCodexEnvMark);
  if (!env_file) return fail(env_file.error());
  if (auto deleted = delete_user_env_var(kCodexApiKeyVar); !deleted) return deleted;
  if (has_config) {
    if (auto made = backup_file(config); !made) return made;
    if (auto edited = edit_lines(config, kCodexConfigMark, codex_config_cleared); !edited) {
      return edited;
    }
  }
  // The key's line in .env goes too (the file saved first): terminals and reads see no key.
  if (codex_env_key_removed(env_file->lines) == env_file->lines) return {};
  if (auto made = backup_file(env, true); !made) return made;
  auto without_key = [](const Lines& lines) -> Result<Lines> {
    return codex_env_key_removed(lines);
  };
  return edit_lines(env, kCodexEnvMark, without_key, kSecretFileMode);
}

}  // namespace

Status apply_agent_config(std::string_view agent, std::string_view api_key,
                          std::string_view model) {
  const bool claude = agent == "claude";
  const bool codex = agent == "codex";
  if (!claude && !codex && agent != "opencode") {
    return fail(fmt::format("不支持的 agent: {}", agent));
  }
  if (auto ok = check_value("API Key ", api_key, claude || codex); !ok) return ok;
  if (auto ok = check_value("模型名称", model, claude); !ok) return ok;
  if (claude) return apply_claude(api_key, model);
  if (codex) return apply_codex(api_key);
  return apply_opencode(api_key, model);
}

Status clear_agent_config(std::string_view agent) {
  if (agent == "opencode") return clear_opencode();
  if (agent == "claude") return clear_claude();
  if (agent == "codex") return clear_codex();
  return fail(fmt::format("不支持的 agent: {}", agent));
}

AgentConfig claude_agent_config() {
  const fs::path path = claude_settings_path();
  AgentConfig config{
      .api_key = get_json_string(path, {"env", "ANTHROPIC_AUTH_TOKEN"}),
      .base_url = get_json_string(path, {"env", "ANTHROPIC_BASE_URL"}),
      .model = get_json_string(path, {"env", "ANTHROPIC_MODEL"}),
  };
  if (!config.model) config.model = get_json_string(path, {"model"});
  return config;
}

AgentConfig codex_agent_config() {
  const fs::path config = codex_config_path();
  return AgentConfig{
      .api_key = read_codex_api_key(codex_env_path()),
      .base_url = read_toml_value(config, kCodexProviderTable, "base_url"),
      .model = read_toml_value(config, std::nullopt, "model"),
  };
}

EnvPairs agent_terminal_env(std::string_view agent) {
  EnvPairs pairs;
  if (agent == "codex") {
    if (auto key = read_codex_api_key(codex_env_path())) {
      pairs.emplace_back(std::string(kCodexApiKeyVar), std::move(*key));
    }
  } else if (agent == "claude") {
    const fs::path path = claude_settings_path();
    for (const auto name : kClaudeEnvNames) {
      if (auto value = get_json_string(path, {"env", name})) {
        pairs.emplace_back(std::string(name), std::move(*value));
      }
    }
  }
  return retain_changed_env(std::move(pairs));
}

EnvPairs retain_changed_env(EnvPairs pairs) {
  EnvPairs kept;
  for (auto& [name, value] : pairs) {
    const char* current = std::getenv(name.c_str());
    if (current != nullptr && is_valid_utf8(current) && value == current) continue;
    kept.emplace_back(std::move(name), std::move(value));
  }
  return kept;
}

}  // namespace corvel::config
