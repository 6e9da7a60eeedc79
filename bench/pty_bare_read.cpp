// Baseline of the terminal output benchmark: `cat` of a file on a pseudo terminal, read in a
// bare loop with the terminal's read size. Prints the bytes read and the time from the first
// byte to the end of the output.
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/terminal/terminal_state.h"
#include "platform/pty.h"

int main(int argc, char** argv) {
  using namespace corvel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: pty_bare_read <file>\n");
    return 2;
  }
  auto pty = platform::open_pty(30, 120);
  if (!pty) return std::fprintf(stderr, "%s\n", pty.error().c_str()), 1;
  platform::ProcessSpec command;
  command.program = "cat";
  command.args = {argv[1]};
  auto child = platform::spawn_command(command, pty->slave);
  if (!child) return std::fprintf(stderr, "%s\n", child.error().c_str()), 1;
  pty->slave.reset();
  auto reader = pty->master.clone_reader();
  if (!reader) return std::fprintf(stderr, "%s\n", reader.error().c_str()), 1;

  std::vector<char> block(terminal::TERMINAL_READ_SIZE);
  size_t total = 0;
  std::chrono::steady_clock::time_point first;
  for (;;) {
    const size_t got = reader->read(block);
    if (got == 0) break;
    if (total == 0) first = std::chrono::steady_clock::now();
    total += got;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  std::printf("bytes=%zu\nms=%.1f\n", total, ms);
  return 0;
}
