// The launch commands: a console window in a folder, and the local desktop front ends.
#include "commands/launch/operations.h"

#include "commands/launch/launchers.h"

namespace corvel::launch {

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&open_terminal_in_path>("open_terminal_in_path", kShortLane,
                                      {"path", "command", "agent"}),
      declare<&launch_desktop_service>("launch_desktop_service", kShortLane, {"name", "path"}),
  };
  return table;
}

}  // namespace corvel::launch
