// The command dispatcher: the application's commands, assembled from the tables that the
// command modules declare, and the one handler that serves a request by name.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"

namespace corvel {

// The modules' tables as one, in module order. A name declared twice, or one lane name declared
// with two worker counts, is a programming error: std::logic_error.
std::vector<CommandDecl> assemble_commands(
    std::initializer_list<std::span<const CommandDecl>> modules);

// Every command of the application, module by module; assembled once, on the first call.
std::span<const CommandDecl> command_table();

// The command of that name (exact, case-sensitive match), or null.
const CommandDecl* find_command(std::string_view name);

// Serves a request: false (and no reply) for a name outside the table; otherwise reads the
// arguments in order, calls the operation and sends exactly one reply before returning true.
bool dispatch_command(const CommandRequest& request, CommandContext& context, const ReplyFn& reply);

// The table as the page's bridge client must see it: per command its name, its lane and its
// arguments (key and kind), in table order.
Json command_table_json();

}  // namespace corvel
