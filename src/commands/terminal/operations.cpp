// The six terminal commands.
#include "commands/terminal/operations.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands/config/agent_env.h"
#include "commands/terminal/terminal_input.h"
#include "commands/terminal/terminal_output.h"
#include "commands/terminal/terminal_session.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/shell.h"

namespace corvel::terminal {
using platform::ProcessSpec;

namespace {

std::string no_such_terminal(uint64_t id) {
  return fmt::format("Terminal {} does not exist", id);
}

// The live session of a terminal, taken from the map under its lock; null when there is none.
std::shared_ptr<TerminalSession> find_session(TerminalState& state, uint64_t id) {
  const std::lock_guard lock(state.terminals->mutex);
  auto it = state.terminals->value.find(id);
  return it == state.terminals->value.end() ? nullptr : it->second;
}

// The shell of a new terminal: interactive, in `cwd` (the home folder for "" and "~"; any other
// text as it is), with the agent's variables on top of this process's environment.
ProcessSpec shell_command(const std::string& cwd, const OptText& agent) {
  ProcessSpec command;
  command.program = platform::login_shell();
  command.args = {"-i"};
  if (cwd.empty() || cwd == "~") {
    command.cwd = platform::home_folder();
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
  auto pty = platform::open_pty(rows, cols);
  if (!pty) return fail("Failed to create PTY: " + pty.error());
  auto child = platform::spawn_command(shell_command(cwd, agent), pty->slave);
  if (!child) return fail("Failed to start shell: " + child.error());
  const auto started = std::chrono::steady_clock::now();
  auto reader = pty->master.clone_reader();
  if (!reader) return fail("Failed to get PTY reader: " + reader.error());
  auto writer = pty->master.take_writer();
  if (!writer) return fail("Failed to get PTY writer: " + writer.error());
  auto input = TerminalInput::start(std::move(*writer));
  if (!input) return fail("Failed to start terminal writer: " + input.error());

  const uint64_t id = state.next_id.fetch_add(1);
  auto session = std::make_shared<TerminalSession>(std::move(pty->master), std::move(*input),
                                                   std::move(*child));
  {
    const std::lock_guard lock(state.terminals->mutex);
    state.terminals->value.insert_or_assign(id, session);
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
    session.reset();
    (void)kill_terminal(state, id);
    return fail(fmt::format("Failed to start terminal reader: {}", error.what()));
  }

  if (command && !command->empty()) {
    // Typed by the terminal's input lane once the delay has passed; the reader runs meanwhile,
    // so the shell's first output is buffered before the command arrives.
    (void)session->input->push(*command + "\r",
                               started + std::chrono::milliseconds(TERMINAL_COMMAND_DELAY_MS));
  }
  // The slave side closes here; from now on only the shell and its children hold it.
  pty->slave.reset();
  return id;
}

Status write_terminal(TerminalState& state, uint64_t id, const std::string& data) {
  const auto session = find_session(state, id);
  if (!session) return fail(no_such_terminal(id));
  if (auto queued = session->input->push(data); !queued) {
    return fail("Failed to write terminal data: " + queued.error());
  }
  return {};
}

Status resize_terminal(TerminalState& state, uint64_t id, uint16_t cols, uint16_t rows) {
  const auto session = find_session(state, id);
  if (!session) return fail(no_such_terminal(id));
  if (auto resized = session->master.resize(rows, cols); !resized) {
    return fail("Failed to resize terminal: " + resized.error());
  }
  return {};
}

Status kill_terminal(TerminalState& state, uint64_t id) {
  std::shared_ptr<TerminalSession> session;
  {
    const std::lock_guard lock(state.terminals->mutex);
    if (auto it = state.terminals->value.find(id); it != state.terminals->value.end()) {
      session = std::move(it->second);
      state.terminals->value.erase(it);
    }
  }
  if (session) {
    // What is still queued is dropped, then the shell ends; releasing the master closes the
    // terminal and the reader then sees the end of its stream.
    session->input->stop();
    session->child.kill();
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

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&spawn_terminal>("spawn_terminal", kShortLane,
                               {"app", "state", "cwd", "command", "agent", "cols", "rows"}),
      declare<&write_terminal>("write_terminal", kShortLane, {"state", "id", "data"}),
      declare<&resize_terminal>("resize_terminal", kShortLane, {"state", "id", "cols", "rows"}),
      declare<&kill_terminal>("kill_terminal", kShortLane, {"state", "id"}),
      declare<&terminal_has_exited>("terminal_has_exited", kShortLane, {"state", "id"}),
      declare<&read_terminal_buffer>("read_terminal_buffer", kShortLane,
                                     {"state", "id", "afterSeq"}),
  };
  return table;
}

}  // namespace corvel::terminal
