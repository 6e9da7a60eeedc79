// Scaffold: the terminal commands are not built yet; each answers that it is not available.
// The embedded-terminal work replaces this file.
#include "lib/operations.h"

namespace corvel::ops {

Result<uint64_t> spawn_terminal(EventSink&, TerminalState&, const std::string&, const OptText&,
                                const OptText&, uint16_t, uint16_t) {
  return fail(not_available("spawn_terminal"));
}
Status write_terminal(TerminalState&, uint64_t, const std::string&) {
  return fail(not_available("write_terminal"));
}
Status resize_terminal(TerminalState&, uint64_t, uint16_t, uint16_t) {
  return fail(not_available("resize_terminal"));
}
Status kill_terminal(TerminalState&, uint64_t) { return fail(not_available("kill_terminal")); }
Result<bool> terminal_has_exited(TerminalState&, uint64_t) {
  return fail(not_available("terminal_has_exited"));
}
Result<Json> read_terminal_buffer(TerminalState&, uint64_t, std::optional<uint64_t>) {
  return fail(not_available("read_terminal_buffer"));
}

}  // namespace corvel::ops
