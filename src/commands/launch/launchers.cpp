// The console launcher and the desktop-service launcher: each starts one program outside the
// window and returns at once; the program is never waited for and outlives the host.
#include "commands/launch/launchers.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "commands/config/agent_env.h"
#include "common/fs.h"
#include "platform/path_env.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace corvel::launch {
namespace fs = std::filesystem;

fs::path terminal_program() {
  if (auto found = platform::find_program("x-terminal-emulator")) return *found;
  if (const char* terminal = std::getenv("TERMINAL"); terminal != nullptr && *terminal != '\0') {
    return fs::path(terminal);
  }
  return fs::path("x-terminal-emulator");
}

std::string posix_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string console_script(std::string_view folder, std::string_view command,
                           std::string_view shell) {
  const std::string cd = "cd -- " + posix_quote(folder);
  const std::string keep_open = "exec " + posix_quote(shell);
  if (command.empty()) return cd + "; " + keep_open;
  // The command keeps lines of its own, so a blank command, a comment or a trailing
  // separator in it can neither break the script nor swallow the final shell.
  return fmt::format("{} || {}\n{}\n{}", cd, keep_open, command, keep_open);
}

fs::path aionui_program(const std::string& path) {
  const fs::path joined = join(path, kAionUiExecutable);
  std::error_code ec;
  fs::path program = fs::exists(joined, ec) ? joined : fs::path(path);
  // A name without a folder means a file in the current folder, not a program on PATH.
  if (!program.empty() && program.string().find('/') == std::string::npos) {
    program = fs::path(".") / program;
  }
  return program;
}

namespace {

platform::ProcessSpec claudecodeui_spec(const std::string& path) {
  return {.program = "npm", .args = {"start"}, .cwd = fs::path(path), .env = {}};
}

platform::ProcessSpec aionui_spec(const std::string& path) {
  return {.program = aionui_program(path), .args = {}, .cwd = std::nullopt, .env = {}};
}

struct DesktopService {
  std::string_view name;  // compared byte for byte
  platform::ProcessSpec (*prepare)(const std::string& path);
  std::string_view failure;  // "{}" takes the start error
};

constexpr std::array<DesktopService, 2> kDesktopServices{{
    {"claudecodeui", claudecodeui_spec, "启动 claudecodeui 失败: {}"},
    {"aionui", aionui_spec, "启动 aionui 失败: {}"},
}};

}  // namespace

Status open_terminal_in_path(const std::string& path, const std::string& command,
                             const std::optional<std::string>& agent) {
  const std::string shell = platform::login_shell();
  platform::ProcessSpec spec;
  spec.program = terminal_program();
  spec.args = {"-e", shell, "-c", console_script(path, command, shell)};
  if (agent) spec.env = config::agent_terminal_env(*agent);
  if (auto started = platform::spawn_detached(spec); !started) {
    return fail(fmt::format("打开终端失败: {}", started.error()));
  }
  return {};
}

Status launch_desktop_service(const std::string& name, const std::string& path) {
  for (const auto& service : kDesktopServices) {
    if (service.name != name) continue;
    if (auto started = platform::spawn_detached(service.prepare(path)); !started) {
      return fail(fmt::format(fmt::runtime(service.failure), started.error()));
    }
    return {};
  }
  return fail(fmt::format("不支持的服务: {}", name));
}

}  // namespace corvel::launch
