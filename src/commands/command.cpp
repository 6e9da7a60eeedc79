// Reading one argument from a request's payload: the argument protocol of every command.
#include "commands/command.h"

#include <fmt/format.h>

#include <limits>

namespace corvel {
namespace {

// Describes a JSON value for error texts: its kind, plus its value for scalars. A string goes
// through dump, so it keeps its JSON quotes and escapes (`string "ab"`); arrays and objects show
// no contents.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// invalid_type is for a value of the wrong JSON kind, and invalid_value below is for the right
// kind out of range; both end in the expected kind's name.
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

// Converts a present, non-null value to the argument's kind; the error is the reason text.
Result<ArgValue> convert(const Json& value, ArgKind kind) {
  // Accepts only integers held as unsigned, up to max. Other integers (after parsing, the negative
  // ones) are an invalid value, and floats and other kinds are an invalid type. For U16, 70000
  // gives "invalid value: integer `70000`, expected u16", and 1.0 gives "invalid type: floating
  // point `1.0`, expected u16".
  const auto unsigned_in = [&](uint64_t max, std::string_view name) -> Result<uint64_t> {
    if (value.is_number_unsigned()) {
      const uint64_t n = value.get<uint64_t>();
      if (n <= max) return n;
      return fail(invalid_value(value, name));
    }
    if (value.is_number_integer()) return fail(invalid_value(value, name));
    return fail(invalid_type(value, name));
  };
  // Each optional kind converts like its required counterpart and differs only in being wrapped in
  // std::optional. An absent value never reaches here; read_argument handles that first.
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      if (!value.is_string()) return fail(invalid_type(value, "a string"));
      if (kind == ArgKind::Text) return ArgValue(value.get<std::string>());
      return ArgValue(std::optional<std::string>(value.get<std::string>()));
    case ArgKind::U64:
    case ArgKind::OptU64: {
      auto n = unsigned_in(std::numeric_limits<uint64_t>::max(), "u64");
      if (!n) return fail(n.error());
      if (kind == ArgKind::U64) return ArgValue(*n);
      return ArgValue(std::optional<uint64_t>(*n));
    }
    case ArgKind::U16: {
      auto n = unsigned_in(std::numeric_limits<uint16_t>::max(), "u16");
      if (!n) return fail(n.error());
      return ArgValue(static_cast<uint16_t>(*n));
    }
    case ArgKind::Bool:
    case ArgKind::OptBool:
      if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
      if (kind == ArgKind::Bool) return ArgValue(value.get<bool>());
      return ArgValue(std::optional<bool>(value.get<bool>()));
    case ArgKind::OptTextList: {
      if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
      std::vector<std::string> items;
      items.reserve(value.size());
      for (const Json& item : value) {
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        items.push_back(item.get<std::string>());
      }
      return ArgValue(std::optional<std::vector<std::string>>(std::move(items)));
    }
    // State and App come from the context; read_argument returns before calling convert for them,
    // so this path only yields monostate.
    case ArgKind::State:
    case ArgKind::App:
      break;
  }
  return ArgValue{};
}

// These are the four kinds for which a missing or null key is allowed and reads as empty.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptBool || kind == ArgKind::OptU64 ||
         kind == ArgKind::OptTextList;
}

// Returns the empty optional of exactly the variant alternative that the parameter's held type
// expects, so std::get in read_one matches it.
ArgValue none_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::OptText:
      return std::optional<std::string>();
    case ArgKind::OptBool:
      return std::optional<bool>();
    case ArgKind::OptU64:
      return std::optional<uint64_t>();
    case ArgKind::OptTextList:
      return std::optional<std::vector<std::string>>();
    default:
      return std::monostate{};
  }
}

}  // namespace

// Gives the names used in the command table's JSON. "unknown" is returned only for a value outside
// the enum.
const char* arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptText:
      return "optional text";
    case ArgKind::U64:
      return "u64";
    case ArgKind::U16:
      return "u16";
    case ArgKind::Bool:
      return "boolean";
    case ArgKind::OptBool:
      return "optional boolean";
    case ArgKind::OptU64:
      return "optional u64";
    case ArgKind::OptTextList:
      return "optional list of texts";
    case ArgKind::State:
      return "state";
    case ArgKind::App:
      return "app";
  }
  return "unknown";
}

Result<ArgValue> read_argument(const CommandRequest& request, const ArgSpec& spec) {
  // Context-supplied kinds read nothing and never fail; read_one fills them from the context
  // instead.
  if (spec.kind == ArgKind::State || spec.kind == ArgKind::App) return ArgValue{};
  const auto error = [&](std::string reason) {
    return fail(
        fmt::format("invalid args `{}` for command `{}`: {}", spec.key, request.name, reason));
  };
  // A bytes payload carries no keys, so every payload argument of such a request fails here.
  const Json* payload = std::get_if<Json>(&request.payload);
  if (payload == nullptr) {
    return error(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    request.name, spec.key));
  }
  const Json* value = nullptr;
  // A payload that is not an object counts as having no keys: required arguments report a missing
  // key, and optional ones read as none.
  if (payload->is_object()) {
    if (auto it = payload->find(spec.key); it != payload->end()) value = &*it;
  }
  // A null value for a required key is not "missing". It goes on to convert, which for Text
  // replies "invalid type: null, expected a string".
  if (value == nullptr || value->is_null()) {
    if (is_optional(spec.kind)) return none_of(spec.kind);
    if (value == nullptr) {
      return error(fmt::format("command {} missing required key {}", request.name, spec.key));
    }
  }
  // Every reason is wrapped with the key and the command, as in "invalid args `port` for command
  // `x`: invalid value: …".
  auto converted = convert(*value, spec.kind);
  if (!converted) return error(converted.error());
  return converted;
}

namespace command_detail {

// Used by read_one when the managed state holds no value of a state parameter's type.
std::string state_missing(const char* key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: the application manages no such state",
                     key, command);
}

}  // namespace command_detail
}  // namespace corvel
