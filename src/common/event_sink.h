// How command functions report events to the page without knowing about the window.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends an event to every web view. Safe from any thread; events keep their emit order.
  // Delivery failures are swallowed by the implementation.
  virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

// Drops every event; for callers that have no window (tests, benchmarks).
class NullEventSink final : public EventSink {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
};

}  // namespace corvel
