// The six terminal commands.
#include "commands/terminal/operations.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/config/agent_env.h"
#include "commands/terminal/pty.h"
#include "commands/terminal/terminal_output.h"
#include "commands/terminal/terminal_session.h"
#include "platform/known_folders.h"

namespace corvel::ops {
namespace fs = std::filesystem;
using terminal::CommandSpec;

namespace {

std::string no_such_terminal(uint64_t id) {
  return fmt::format("Terminal {} does not exist", id);
}

// The user's login shell: $SHELL, else the passwd entry's shell, else bash, else sh.
std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && *shell != '\0') return shell;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && *found->pw_shell != '\0') {
    return found->pw_shell;
  }
  if (::access("/bin/bash", X_OK) == 0) return "/bin/bash";
  return "/bin/sh";
}

// The shell of a new terminal: interactive, in `cwd` (the home folder for "" and "~"; any other
// text as it is), with the agent's variables on top of this process's environment.
CommandSpec shell_command(const std::string& cwd, const OptText& agent) {
  CommandSpec command;
  command.program = login_shell();
  command.args = {"-i"};
  if (cwd.empty() || cwd == "~") {
    command.cwd = platform::home_folder().value_or(fs::path());
  } else {
    command.cwd = cwd;
  }
  command.set_env("TERM", "xterm-256color");
  if (agent) {
    for (auto& [name, value] : config::agent_terminal_env(*agent)) {
      command.set_env(std::move(name), std::move(value));
    }
  }
  return command;
}

}  // namespace

Result<uint64_t> spawn_terminal(EventSink& app, TerminalState& state, const std::string& cwd,
                                const OptText& command, const OptText& agent, uint16_t cols,
                                uint16_t rows) {
  auto pty = terminal::open_pty(rows, cols);
  if (!pty) return fail("Failed to create PTY: " + pty.error());
  auto child = terminal::spawn_command(shell_command(cwd, agent), pty->slave);
  if (!child) return fail("Failed to start shell: " + child.error());
  auto reader = pty->master.clone_reader();
  if (!reader) return fail("Failed to get PTY reader: " + reader.error());
  auto writer = pty->master.take_writer();
  if (!writer) return fail("Failed to get PTY writer: " + writer.error());

  const uint64_t id = state.next_id.fetch_add(1);
  {
    const std::lock_guard lock(state.terminals->mutex);
    state.terminals->value.insert_or_assign(
        id, std::make_shared<TerminalSession>(std::move(pty->master), std::move(*writer),
                                              std::move(*child)));
  }
  {
    const std::lock_guard lock(state.buffers->mutex);
    state.buffers->value.insert_or_assign(id, TerminalBuffer{});
  }
  try {
    std::thread(run_terminal_reader, std::ref(app), std::move(*reader), state.buffers,
                state.terminals, id)
        .detach();
  } catch (const std::system_error& error) {
    // Nobody would read the output: end the terminal rather than leave a shell that blocks.
    (void)kill_terminal(state, id);
    return fail(fmt::format("Failed to start terminal reader: {}", error.what()));
  }

  if (command && !command->empty()) {
    const std::lock_guard lock(state.terminals->mutex);
    if (auto it = state.terminals->value.find(id); it != state.terminals->value.end()) {
      auto& input = it->second->writer;
      const std::lock_guard write_lock(input.mutex);
      // The reader runs meanwhile, so the shell's first output is buffered before the command.
      std::this_thread::sleep_for(std::chrono::milliseconds(TERMINAL_COMMAND_DELAY_MS));
      (void)input.value.write_all(*command + "\r");
    }
  }
  // The slave side closes here; from now on only the shell and its children hold it.
  pty->slave.reset();
  return id;
}

Status write_terminal(TerminalState& state, uint64_t id, const std::string& data) {
  const std::lock_guard lock(state.terminals->mutex);
  auto it = state.terminals->value.find(id);
  if (it == state.terminals->value.end()) return fail(no_such_terminal(id));
  auto& writer = it->second->writer;
  const std::lock_guard write_lock(writer.mutex);
  std::string_view rest(data);
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, TERMINAL_WRITE_PIECE);
    if (auto written = writer.value.write_all(piece); !written) {
      return fail("Failed to write terminal data: " + written.error());
    }
    rest.remove_prefix(piece.size());
  }
  return {};
}

Status resize_terminal(TerminalState& state, uint64_t id, uint16_t cols, uint16_t rows) {
  const std::lock_guard lock(state.terminals->mutex);
  auto it = state.terminals->value.find(id);
  if (it == state.terminals->value.end()) return fail(no_such_terminal(id));
  if (auto resized = it->second->master.resize(rows, cols); !resized) {
    return fail("Failed to resize terminal: " + resized.error());
  }
  return {};
}

Status kill_terminal(TerminalState& state, uint64_t id) {
  const std::lock_guard lock(state.terminals->mutex);
  if (auto it = state.terminals->value.find(id); it != state.terminals->value.end()) {
    std::shared_ptr<TerminalSession> session = std::move(it->second);
    state.terminals->value.erase(it);
    {
      const std::lock_guard child_lock(session->child.mutex);
      session->child.value.kill();
    }
    // Releasing the master closes the terminal; the reader then sees the end of its stream.
    session.reset();
  }
  {
    const std::lock_guard buffers_lock(state.buffers->mutex);
    state.buffers->value.erase(id);
  }
  return {};
}

Result<bool> terminal_has_exited(TerminalState& state, uint64_t id) {
  const std::lock_guard lock(state.buffers->mutex);
  auto it = state.buffers->value.find(id);
  if (it == state.buffers->value.end()) return fail(no_such_terminal(id));
  return it->second.exited;
}

Result<Json> read_terminal_buffer(TerminalState& state, uint64_t id,
                                  std::optional<uint64_t> after_seq) {
  TerminalBufferRead read;
  {
    const std::lock_guard lock(state.buffers->mutex);
    auto it = state.buffers->value.find(id);
    if (it == state.buffers->value.end()) return fail(no_such_terminal(id));
    read.chunks = collect_chunks_after(it->second, after_seq.value_or(0));
    read.exited = it->second.exited;
  }
  return terminal_buffer_read_json(read);
}

}  // namespace corvel::ops

namespace corvel::terminal {

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&ops::spawn_terminal>("spawn_terminal", kShortLane,
                                    {"app", "state", "cwd", "command", "agent", "cols", "rows"}),
      declare<&ops::write_terminal>("write_terminal", kShortLane, {"state", "id", "data"}),
      declare<&ops::resize_terminal>("resize_terminal", kShortLane,
                                     {"state", "id", "cols", "rows"}),
      declare<&ops::kill_terminal>("kill_terminal", kShortLane, {"state", "id"}),
      declare<&ops::terminal_has_exited>("terminal_has_exited", kShortLane, {"state", "id"}),
      declare<&ops::read_terminal_buffer>("read_terminal_buffer", kShortLane,
                                          {"state", "id", "afterSeq"}),
  };
  return table;
}

}  // namespace corvel::terminal
