// How a command module declares its commands: the name, the lane it runs on, and the module's
// own function that serves it, whose parameter types give the arguments' kinds and whose keys
// are written once beside it. Reading the arguments, calling the function and turning its
// result into the one reply are the same for every command and live here.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/event_sink.h"
#include "common/lane.h"
#include "common/managed_state.h"
#include "common/request.h"
#include "common/result.h"

namespace corvel {

// What a command gets from the running application instead of from the payload.
struct CommandContext {
  EventSink& app;
  ManagedState& state;
};

enum class ArgKind { Text, OptText, U64, U16, Bool, OptBool, OptU64, OptTextList, State, App };

struct ArgSpec {
  const char* key;
  ArgKind kind;
};

// The kind's name in the command table's JSON form.
const char* arg_kind_name(ArgKind kind);

using ArgValue = std::variant<std::monostate, std::string, std::optional<std::string>, uint64_t,
                              uint16_t, bool, std::optional<bool>, std::optional<uint64_t>,
                              std::optional<std::vector<std::string>>>;

// Reads one argument from a request's payload; the error is the full argument-error text.
// State and application handle read nothing and never fail.
Result<ArgValue> read_argument(const CommandRequest& request, const ArgSpec& spec);

class CommandDecl {
 public:
  using Invoke = Reply (*)(const CommandRequest&, std::span<const ArgSpec>, CommandContext&);

  CommandDecl(std::string_view name, Lane lane, std::vector<ArgSpec> args, Invoke invoke)
      : name(name), lane(lane), args(std::move(args)), invoke_(invoke) {}

  std::string_view name;
  Lane lane;
  std::vector<ArgSpec> args;  // in reading order

  // Reads the arguments in order, stops at the first that cannot be read (its argument error
  // is the reply), otherwise calls the operation; exactly one reply either way.
  Reply serve(const CommandRequest& request, CommandContext& context) const {
    return invoke_(request, args, context);
  }

 private:
  Invoke invoke_;
};

namespace command_detail {

template <class>
inline constexpr bool kUnsupported = false;

// Stops the lookup of `to_json` here, so that it is found by argument-dependent lookup only.
void to_json() = delete;

template <class T>
concept HasToJson = requires(const T& value) {
  { to_json(value) } -> std::convertible_to<Json>;
};

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<std::expected<T, std::string>> = true;

template <class T>
Json json_of(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (HasToJson<V>) {
    return to_json(value);
  } else if constexpr (std::is_constructible_v<Json, T>) {
    return Json(std::forward<T>(value));
  } else if constexpr (std::ranges::input_range<V>) {
    Json out = Json::array();
    for (auto&& item : value) out.push_back(json_of(std::forward<decltype(item)>(item)));
    return out;
  } else {
    static_assert(kUnsupported<V>,
                  "a command's value is JSON, has a to_json, or is a sequence of such values");
    return Json();
  }
}

}  // namespace command_detail

// The reply that an operation's result gives. A Result or Status gives its error text, or its
// value: null for a Status. Any other type is a value that cannot fail. A value becomes JSON
// through the `to_json(const T&)` of its type, found by argument-dependent lookup, else as
// JSON holds it (texts, numbers, booleans, JSON itself); a sequence of such values becomes an
// array.
template <class R>
Reply to_reply(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (command_detail::kIsResult<T>) {
    if (!result) return fail(std::forward<R>(result).error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);
    } else {
      return command_detail::json_of(*std::forward<R>(result));
    }
  } else {
    return command_detail::json_of(std::forward<R>(result));
  }
}

namespace command_detail {

// The error of a state argument whose type the application did not register.
std::string state_missing(const char* key, std::string_view command);

template <class T>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Params = std::tuple<P...>;
  static constexpr size_t arity = sizeof...(P);
};

// Which argument kind a parameter type stands for; none for a type that stands for none.
template <class P>
constexpr std::optional<ArgKind> kind_of() {
  using V = std::remove_cvref_t<P>;
  constexpr bool is_lvalue_ref =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    return ArgKind::Text;
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    return ArgKind::OptText;
  } else if constexpr (std::is_same_v<V, uint64_t>) {
    return ArgKind::U64;
  } else if constexpr (std::is_same_v<V, uint16_t>) {
    return ArgKind::U16;
  } else if constexpr (std::is_same_v<V, bool>) {
    return ArgKind::Bool;
  } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
    return ArgKind::OptBool;
  } else if constexpr (std::is_same_v<V, std::optional<uint64_t>>) {
    return ArgKind::OptU64;
  } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
    return ArgKind::OptTextList;
  } else if constexpr (std::is_same_v<V, EventSink> && is_lvalue_ref) {
    return ArgKind::App;
  } else if constexpr (std::is_class_v<V> && is_lvalue_ref) {
    return ArgKind::State;
  } else {
    return std::nullopt;
  }
}

// A parameter's argument kind, and what holds the value once read.
template <class P>
struct Param {
  using V = std::remove_cvref_t<P>;
  static_assert(kind_of<P>().has_value(), "a command parameter must be one of the argument kinds");
  static constexpr ArgKind kind = kind_of<P>().value_or(ArgKind::State);
  static constexpr bool from_context = kind == ArgKind::State || kind == ArgKind::App;
  static_assert(from_context || !std::is_lvalue_reference_v<P> ||
                    std::is_const_v<std::remove_reference_t<P>>,
                "arguments from the payload are taken by value or const reference");
  // The value as the payload gives it: a text for a std::string_view parameter.
  using Value = std::conditional_t<std::is_same_v<V, std::string_view>, std::string, V>;
  // Payload values are held by value; state and the application handle by pointer.
  using Held = std::conditional_t<from_context, V*, Value>;
};

// A parameter past the keys: a module's test seam (limits, installers), which the page never
// sets. It is a const reference to a class that is no argument kind, and the command passes it
// a default-constructed value: what its default argument `= {}` gives.
template <class P>
inline constexpr bool kSeam = [] {
  using V = std::remove_cvref_t<P>;
  using Referred = std::remove_reference_t<P>;
  return std::is_lvalue_reference_v<P> && std::is_const_v<Referred> && std::is_class_v<V> &&
         std::is_default_constructible_v<V> && !kind_of<P>().has_value();
}();

// The parameters named by the first N keys, and the seams after them.
template <size_t N, class Params, class = std::make_index_sequence<N>,
          class = std::make_index_sequence<std::tuple_size_v<Params> - N>>
struct Split;
template <size_t N, class Params, size_t... I, size_t... J>
struct Split<N, Params, std::index_sequence<I...>, std::index_sequence<J...>> {
  using Keyed = std::tuple<std::tuple_element_t<I, Params>...>;
  using Seams = std::tuple<std::tuple_element_t<N + J, Params>...>;
};

template <class P>
bool read_one(const CommandRequest& request, const ArgSpec& spec, CommandContext& context,
              std::optional<typename Param<P>::Held>& out, std::string& error) {
  using V = typename Param<P>::V;
  if constexpr (Param<P>::kind == ArgKind::App) {
    out = &context.app;
  } else if constexpr (Param<P>::kind == ArgKind::State) {
    V* state = context.state.get<V>();
    if (state == nullptr) {
      error = state_missing(spec.key, request.name);
      return false;
    }
    out = state;
  } else {
    auto value = read_argument(request, spec);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out = std::get<typename Param<P>::Value>(std::move(*value));
  }
  return true;
}

template <class P, class H>
decltype(auto) pass(H& held) {
  if constexpr (Param<P>::from_context) {
    return *held;
  } else {
    return static_cast<const H&>(held);
  }
}

template <auto Fn, class... P, class... S, size_t... I>
Reply invoke([[maybe_unused]] const CommandRequest& request,
             [[maybe_unused]] std::span<const ArgSpec> specs,
             [[maybe_unused]] CommandContext& context, std::tuple<S...>*,
             std::index_sequence<I...>) {
  std::tuple<std::optional<typename Param<P>::Held>...> held;
  std::string error;
  // Left to right, stopping at the first argument that cannot be read.
  const bool read = (read_one<P>(request, specs[I], context, std::get<I>(held), error) && ...);
  if (!read) return fail(std::move(error));
  return to_reply(Fn(pass<P>(*std::get<I>(held))..., std::remove_cvref_t<S>{}...));
}

template <auto Fn, class Keyed, class Seams>
struct Invoker;
template <auto Fn, class... P, class... S>
struct Invoker<Fn, std::tuple<P...>, std::tuple<S...>> {
  static_assert((kSeam<S> && ...),
                "one key per parameter of the operation; only a test seam (a const reference "
                "to a class that is no argument kind) may follow the keyed ones");
  static Reply run(const CommandRequest& request, std::span<const ArgSpec> specs,
                   CommandContext& context) {
    return invoke<Fn, P...>(request, specs, context, static_cast<std::tuple<S...>*>(nullptr),
                            std::index_sequence_for<P...>{});
  }
  static std::vector<ArgSpec> specs([[maybe_unused]] std::span<const char* const> keys) {
    std::vector<ArgSpec> out;
    [[maybe_unused]] size_t i = 0;
    ((out.push_back(ArgSpec{keys[i++], Param<P>::kind})), ...);
    return out;
  }
};

template <auto Fn, size_t N>
CommandDecl make(std::string_view name, Lane lane, std::span<const char* const> keys) {
  using Sig = Signature<decltype(Fn)>;
  static_assert(N <= Sig::arity, "one key per parameter of the operation");
  using Parts = Split<N, typename Sig::Params>;
  using I = Invoker<Fn, typename Parts::Keyed, typename Parts::Seams>;
  return CommandDecl(name, lane, I::specs(keys), &I::run);
}

}  // namespace command_detail

// Declares the command `name` served by the operation `Fn` on `lane`. `keys` name the
// operation's parameters in order (the payload keys, and "app"/"state" for the values the
// application supplies); there is one key per parameter, but for test seams at the end (see
// kSeam), which get their default.
template <auto Fn, size_t N>
CommandDecl declare(std::string_view name, Lane lane, const char* const (&keys)[N]) {
  return command_detail::make<Fn, N>(name, lane, keys);
}

// A command whose operation takes no arguments (or test seams only).
template <auto Fn>
CommandDecl declare(std::string_view name, Lane lane) {
  return command_detail::make<Fn, 0>(name, lane, {});
}

}  // namespace corvel
