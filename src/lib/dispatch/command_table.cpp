// The command table: each row names a command, how it runs, its arguments in reading order,
// and how its operation's result becomes the reply.
#include <array>

#include "lib/dispatch/dispatcher.h"
#include "lib/operations.h"

namespace corvel {
namespace {

using enum ArgKind;
using A = const CommandArgs&;
using C = CommandContext&;

// Turns a Status-only operation into a reply. A failure carries the status's error, and a success
// becomes JSON null, so the page always gets a value back.
Reply null_reply(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// Moves the operation's value into ordered JSON. A vector<string> becomes a JSON array, a bool
// stays a JSON boolean and a uint64_t terminal id becomes a number; failures return before any
// conversion.
template <class T>
Reply value_reply(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  return Json(std::move(*result));
}

// Each lambda's indexes follow its own row's argument list, which is read in order. The array size
// must equal the row count: extra rows fail to compile, and fewer rows would leave
// value-initialized rows with an empty name and a null run pointer. The lambdas capture nothing,
// which lets them convert to CommandEntry's plain function pointer.
const std::array<CommandEntry, 24> table{{
    {"set_mirror", Execution::Short, {{"tool", Text}, {"url", Text}},
     [](A a, C) { return null_reply(ops::set_mirror(a.text(0), a.text(1))); }},
    {"set_all_mirrors", Execution::Short, {{"url", Text}},
     [](A a, C) { return null_reply(ops::set_all_mirrors(a.text(0))); }},
    {"get_current_mirrors", Execution::Short, {},
     [](A, C) { return value_reply(ops::get_current_mirrors()); }},
    {"apply_agent_config", Execution::Short, {{"agent", Text}, {"apiKey", Text}, {"model", Text}},
     [](A a, C) { return null_reply(ops::apply_agent_config(a.text(0), a.text(1), a.text(2))); }},
    {"clear_agent_config", Execution::Short, {{"agent", Text}},
     [](A a, C) { return null_reply(ops::clear_agent_config(a.text(0))); }},
    {"get_agent_configs", Execution::Short, {},
     [](A, C) { return value_reply(ops::get_agent_configs()); }},
    {"check_environment", Execution::Long, {},
     [](A, C) { return value_reply(ops::check_environment()); }},
    {"check_node_version", Execution::Short, {{"versionStr", Text}},
     [](A a, C) { return value_reply(ops::check_node_version(a.text(0))); }},
    {"install_software", Execution::Long, {{"software", Text}},
     [](A a, C) { return value_reply(ops::install_software(a.text(0))); }},
    {"install_all_software", Execution::Long, {{"app", App}, {"force", OptBool}},
     [](A a, C c) { return value_reply(ops::install_all_software(c.app, a.opt_bool(1))); }},
    {"upgrade_agent_software", Execution::Long, {{"software", Text}},
     [](A a, C) { return value_reply(ops::upgrade_agent_software(a.text(0))); }},
    {"spawn_terminal",
     Execution::Short,
     {{"app", App},
      {"state", State},
      {"cwd", Text},
      {"command", OptText},
      {"agent", OptText},
      {"cols", U16},
      {"rows", U16}},
     [](A a, C c) {
       // Indexes count every slot in the row, including App and State, which hold no value. That
       // is why cwd is text(2) and cols/rows are u16(5) and u16(6), while the handle and terminal
       // state come from the context.
       return value_reply(ops::spawn_terminal(c.app, c.state, a.text(2), a.opt_text(3),
                                              a.opt_text(4), a.u16(5), a.u16(6)));
     }},
    {"write_terminal", Execution::Short, {{"state", State}, {"id", U64}, {"data", Text}},
     [](A a, C c) { return null_reply(ops::write_terminal(c.state, a.u64(1), a.text(2))); }},
    {"resize_terminal",
     Execution::Short,
     {{"state", State}, {"id", U64}, {"cols", U16}, {"rows", U16}},
     [](A a, C c) {
       // The id is u64(1) because slot 0 is the State slot.
       return null_reply(ops::resize_terminal(c.state, a.u64(1), a.u16(2), a.u16(3)));
     }},
    {"kill_terminal", Execution::Short, {{"state", State}, {"id", U64}},
     [](A a, C c) { return null_reply(ops::kill_terminal(c.state, a.u64(1))); }},
    {"terminal_has_exited", Execution::Short, {{"state", State}, {"id", U64}},
     [](A a, C c) { return value_reply(ops::terminal_has_exited(c.state, a.u64(1))); }},
    {"read_terminal_buffer", Execution::Short,
     {{"state", State}, {"id", U64}, {"afterSeq", OptU64}},
     [](A a, C c) {
       // afterSeq is an OptU64 slot, so the operation gets a std::optional<uint64_t> and handles
       // the empty case itself.
       return value_reply(ops::read_terminal_buffer(c.state, a.u64(1), a.opt_u64(2)));
     }},
    {"open_terminal_in_path", Execution::Short,
     {{"path", Text}, {"command", Text}, {"agent", OptText}},
     [](A a, C) {
       return null_reply(ops::open_terminal_in_path(a.text(0), a.text(1), a.opt_text(2)));
     }},
    {"launch_desktop_service", Execution::Short, {{"name", Text}, {"path", Text}},
     [](A a, C) { return null_reply(ops::launch_desktop_service(a.text(0), a.text(1))); }},
    {"list_session_history", Execution::Short, {{"provider", Text}},
     [](A a, C) { return value_reply(ops::list_session_history(a.text(0))); }},
    {"list_pinned_session_projects", Execution::Short, {{"provider", Text}},
     [](A a, C) { return value_reply(ops::list_pinned_session_projects(a.text(0))); }},
    {"set_session_project_pinned", Execution::Short,
     {{"provider", Text}, {"projectPath", Text}, {"pinned", Bool}},
     [](A a, C) {
       // This setter returns a list of strings, so it goes through value_reply rather than
       // null_reply.
       return value_reply(
           ops::set_session_project_pinned(a.text(0), a.text(1), a.boolean(2)));
     }},
    {"delete_session_history", Execution::Short,
     {{"provider", Text}, {"sessionId", Text}, {"jsonlPath", Text}},
     [](A a, C) {
       return null_reply(ops::delete_session_history(a.text(0), a.text(1), a.text(2)));
     }},
    {"install_skill_package", Execution::Long,
     {{"projectPath", Text}, {"packageUrl", Text}, {"sha256", OptText}, {"installDirs", OptTextList}},
     [](A a, C) {
       // A Long command, so by its Execution it runs on the worker pool; installDirs reaches the
       // operation as an optional list.
       return value_reply(ops::install_skill_package(a.text(0), a.text(1), a.opt_text(2),
                                                     a.opt_text_list(3)));
     }},
}};

}  // namespace

// The span views the namespace-scope static array, so it stays valid for the whole program and
// callers may keep it.
std::span<const CommandEntry> command_table() { return table; }

}  // namespace corvel
