// The application's own commands: the command table, argument reading and the one reply.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/event_sink.h"
#include "common/result.h"
#include "commands/terminal/terminal_state.h"

namespace corvel {

using Json = nlohmann::ordered_json;
using Reply = Result<Json>;
using ReplyFn = std::function<void(Reply)>;

// One invocation from the page. The payload is normally JSON; the transport can also deliver
// raw bytes, which carry no keys.
struct CommandRequest {
  std::string name;
  std::variant<Json, std::string> payload = Json::object();
};

// What commands get from the running application instead of from the payload.
struct CommandContext {
  EventSink& app;
  TerminalState& state;
};

enum class ArgKind { Text, OptText, U64, U16, Bool, OptBool, OptU64, OptTextList, State, App };

struct ArgSpec {
  const char* key;
  ArgKind kind;
};

using ArgValue = std::variant<std::monostate, std::string, std::optional<std::string>, uint64_t,
                              uint16_t, bool, std::optional<bool>, std::optional<uint64_t>,
                              std::optional<std::vector<std::string>>>;

// The arguments of one command, in the table's order (state and application handle hold
// nothing: they come from the context).
class CommandArgs {
 public:
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& text(size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::optional<std::string>& opt_text(size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  uint64_t u64(size_t i) const { return std::get<uint64_t>(values_.at(i)); }
  uint16_t u16(size_t i) const { return std::get<uint16_t>(values_.at(i)); }
  bool boolean(size_t i) const { return std::get<bool>(values_.at(i)); }
  std::optional<bool> opt_bool(size_t i) const { return std::get<std::optional<bool>>(values_.at(i)); }
  std::optional<uint64_t> opt_u64(size_t i) const {
    return std::get<std::optional<uint64_t>>(values_.at(i));
  }
  const std::optional<std::vector<std::string>>& opt_text_list(size_t i) const {
    return std::get<std::optional<std::vector<std::string>>>(values_.at(i));
  }

 private:
  std::vector<ArgValue> values_;
};

// Long commands run on the worker pool; short ones one at a time on the command thread.
enum class Execution { Short, Long };

struct CommandEntry {
  std::string_view name;
  Execution execution;
  std::vector<ArgSpec> args;
  Reply (*run)(const CommandArgs& args, CommandContext& context);
};

// The 24 commands.
std::span<const CommandEntry> command_table();

// The entry of a command name (exact, case-sensitive match), or null.
const CommandEntry* find_command(std::string_view name);

// Reads one argument from a request's payload; the error is the full argument-error text.
Result<ArgValue> read_argument(const CommandRequest& request, const ArgSpec& spec);

// Serves a request: false (and no reply) for a name outside the table; otherwise reads the
// arguments in order, calls the operation and sends exactly one reply before returning true.
bool dispatch_command(const CommandRequest& request, CommandContext& context, const ReplyFn& reply);

// "Command {} not found": the framework's answer for a name dispatch_command did not handle.
std::string command_not_found(std::string_view name);

}  // namespace corvel
