// What travels between the page and the host: one command request and its one reply.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "common/result.h"

namespace corvel {

using Json = nlohmann::ordered_json;

// The reply to a request: its JSON value, or the one error text the page shows unchanged.
using Reply = Result<Json>;
using ReplyFn = std::function<void(Reply)>;

// One invocation from the page. The payload is normally JSON; the transport can also deliver
// raw bytes, which carry no keys.
struct CommandRequest {
  std::string name;
  std::variant<Json, std::string> payload = Json::object();
};

}  // namespace corvel
