// How a command module declares its commands: the name, the lane it runs on, and its
// arguments, whose kinds come from the operation's own parameter types and whose keys are
// written once beside it. Reading the arguments, calling the operation and turning its result
// into the one reply are the same for every command and live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The error of a state argument whose type the application did not register.
std::string state_missing(const char* key, std::string_view command);

template <class T>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Params = std::tuple<P...>;
  static constexpr size_t arity = sizeof...(P);
};

// Which argument kind a parameter type stands for, and what holds the value once read.
template <class P>
struct Param {
  using V = std::remove_cvref_t<P>;
  static constexpr bool is_lvalue_ref =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  static constexpr ArgKind kind = [] {
    if constexpr (std::is_same_v<V, std::string>) {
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
      static_assert(kUnsupported<P>, "a command parameter must be one of the argument kinds");
      return ArgKind::State;
    }
  }();
  static constexpr bool from_context = kind == ArgKind::State || kind == ArgKind::App;
  static_assert(from_context || !is_lvalue_ref,
                "arguments from the payload are taken by value or const reference");
  // Payload values are held by value; state and the application handle by pointer.
  using Held = std::conditional_t<from_context, V*, V>;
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
    out = std::get<V>(std::move(*value));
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

template <class R>
Reply to_reply(R&& result) {
  using T = std::remove_cvref_t<R>;
  static_assert(
      requires { typename T::error_type; }, "an operation returns Result or Status");
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<typename T::value_type>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*result));
  }
}

template <auto Fn, class... P, size_t... I>
Reply invoke([[maybe_unused]] const CommandRequest& request,
             [[maybe_unused]] std::span<const ArgSpec> specs,
             [[maybe_unused]] CommandContext& context, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Param<P>::Held>...> held;
  std::string error;
  // Left to right, stopping at the first argument that cannot be read.
  const bool read = (read_one<P>(request, specs[I], context, std::get<I>(held), error) && ...);
  if (!read) return fail(std::move(error));
  return to_reply(Fn(pass<P>(*std::get<I>(held))...));
}

template <auto Fn, class Params>
struct Invoker;
template <auto Fn, class... P>
struct Invoker<Fn, std::tuple<P...>> {
  static Reply run(const CommandRequest& request, std::span<const ArgSpec> specs,
                   CommandContext& context) {
    return invoke<Fn, P...>(request, specs, context, std::index_sequence_for<P...>{});
  }
  static std::vector<ArgSpec> specs(std::span<const char* const> keys) {
    std::vector<ArgSpec> out;
    size_t i = 0;
    ((out.push_back(ArgSpec{keys[i++], Param<P>::kind})), ...);
    return out;
  }
};

}  // namespace command_detail

// Declares the command `name` served by the operation `Fn` on `lane`. `keys` name the
// operation's parameters in order (the payload keys, and "app"/"state" for the values the
// application supplies); there is one key per parameter.
template <auto Fn, size_t N>
CommandDecl declare(std::string_view name, Lane lane, const char* const (&keys)[N]) {
  using Sig = command_detail::Signature<decltype(Fn)>;
  static_assert(N == Sig::arity, "one key per parameter of the operation");
  using I = command_detail::Invoker<Fn, typename Sig::Params>;
  return CommandDecl(name, lane, I::specs(keys), &I::run);
}

// A command whose operation takes no arguments.
template <auto Fn>
CommandDecl declare(std::string_view name, Lane lane) {
  using Sig = command_detail::Signature<decltype(Fn)>;
  static_assert(Sig::arity == 0, "name the operation's parameters");
  using I = command_detail::Invoker<Fn, typename Sig::Params>;
  return CommandDecl(name, lane, {}, &I::run);
}

}  // namespace corvel
