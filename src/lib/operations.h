// The operations behind the application's own commands, one function per command, with the
// arguments the dispatcher read. Each subsystem implements its own group.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/event_sink.h"
#include "common/result.h"
#include "commands/terminal/terminal_state.h"

namespace corvel::ops {

using Json = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

// Environment detection and installs (src/commands/env/operations.cpp).
Result<Json> check_environment();  // the real operation never fails
Result<bool> check_node_version(const std::string& version_str);  // never fails once built
Result<std::string> install_software(const std::string& software);
Result<std::vector<std::string>> install_all_software(EventSink& app, std::optional<bool> force);
Result<std::string> upgrade_agent_software(const std::string& software);

// Agent configuration and mirrors (src/commands/config/operations.cpp).
Status set_mirror(const std::string& tool, const std::string& url);
Status set_all_mirrors(const std::string& url);
Result<Json> get_current_mirrors();  // never fails once built
Status apply_agent_config(const std::string& agent, const std::string& api_key,
                          const std::string& model);
Status clear_agent_config(const std::string& agent);
Result<Json> get_agent_configs();

// Embedded terminals (src/commands/terminal/operations.cpp).
Result<uint64_t> spawn_terminal(EventSink& app, TerminalState& state, const std::string& cwd,
                                const OptText& command, const OptText& agent, uint16_t cols,
                                uint16_t rows);
Status write_terminal(TerminalState& state, uint64_t id, const std::string& data);
Status resize_terminal(TerminalState& state, uint64_t id, uint16_t cols, uint16_t rows);
Status kill_terminal(TerminalState& state, uint64_t id);
Result<bool> terminal_has_exited(TerminalState& state, uint64_t id);
Result<Json> read_terminal_buffer(TerminalState& state, uint64_t id,
                                  std::optional<uint64_t> after_seq);

// Console and desktop-service launchers (src/lib/dispatch/launchers.cpp).
Status open_terminal_in_path(const std::string& path, const std::string& command,
                             const OptText& agent);
Status launch_desktop_service(const std::string& name, const std::string& path);

// Agent session history (src/commands/sessions/operations.cpp).
Result<Json> list_session_history(const std::string& provider);
Result<std::vector<std::string>> list_pinned_session_projects(const std::string& provider);
Result<std::vector<std::string>> set_session_project_pinned(const std::string& provider,
                                                            const std::string& project_path,
                                                            bool pinned);
Status delete_session_history(const std::string& provider, const std::string& session_id,
                              const std::string& jsonl_path);

// Skill packages (src/commands/skills/operations.cpp).
Result<Json> install_skill_package(const std::string& project_path,
                                   const std::string& package_url, const OptText& sha256,
                                   const std::optional<std::vector<std::string>>& install_dirs);

// The answer of a command whose operation this build does not have yet.
inline std::string not_available(const char* name) {
  return std::string(name) + " is not available yet";
}

}  // namespace corvel::ops
