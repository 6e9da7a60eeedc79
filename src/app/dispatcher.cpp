/*
 * Builds one command table from six modules' declarations and serves name lookups, dispatch and a
 * JSON description from it. The table is built on the first call to command_table, and
 * assemble_commands throws a logic_error if two commands share a name or one lane is given two
 * worker counts, so a bad table fails at first use. Lookup is a linear scan that returns the first
 * match.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "commands/config/operations.h"
#include "commands/env/operations.h"
#include "commands/launch/operations.h"
#include "commands/sessions/operations.h"
#include "commands/skills/operations.h"
#include "commands/terminal/operations.h"

namespace corvel {
std::vector<CommandDecl> assemble_commands(
    std::initializer_list<std::span<const CommandDecl>> modules) {
  std::vector<CommandDecl> table;
  for (const auto module : modules) table.insert(table.end(), module.begin(), module.end());
  std::set<std::string_view> names;
  std::map<std::string_view, unsigned> lane_workers;
  for (const CommandDecl& command : table) {
    if (!names.insert(command.name).second) {
      throw std::logic_error(fmt::format("command {} is declared twice", command.name));
    }
    // The first command on a lane fixes its worker count; a later one on the same lane with a
    // different count throws.
    const auto [it, added] = lane_workers.emplace(command.lane.name, command.lane.workers);
    if (!added && it->second != command.lane.workers) {
      throw std::logic_error(
          fmt::format("lane {} is declared with two worker counts", command.lane.name));
    }
  }
  return table;
}

// Built once as a function-local static; if assembly throws, the next call tries again.
std::span<const CommandDecl> command_table() {
  static const std::vector<CommandDecl> table =
      assemble_commands({config::commands(), env::commands(), terminal::commands(),
                         launch::commands(), sessions::commands(), skills::commands()});
  return table;
}

// Returns nullptr for an unknown name; a returned pointer stays valid because the table is never
// rebuilt.
const CommandDecl* find_command(std::string_view name) {
  for (const CommandDecl& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool dispatch_command(const CommandRequest& request, CommandContext& context,
                      const ReplyFn& reply) {
  const CommandDecl* command = find_command(request.name);
  // An unknown command returns false without calling reply; a known one calls it once with serve's
  // result.
  if (command == nullptr) return false;
  reply(command->serve(request, context));
  return true;
}

// One entry per command, in table order, with its lane name and each argument's key and kind.
Json command_table_json() {
  Json out = Json::array();
  for (const CommandDecl& command : command_table()) {
    Json args = Json::array();
    for (const ArgSpec& arg : command.args) {
      args.push_back(Json{{"key", arg.key}, {"kind", arg_kind_name(arg.kind)}});
    }
    out.push_back(Json{{"name", command.name}, {"lane", command.lane.name}, {"args", args}});
  }
  return out;
}

}  // namespace corvel
