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
  // Waits while the events not yet delivered fill the queue towards the page. A producer that
  // can wait (a terminal's output reader) calls it before it makes more, so it is slowed at its
  // source when the page falls behind; emit() itself never waits.
  virtual void wait_for_room() {}
};

// Drops every event; for callers that have no window (tests, benchmarks).
class NullEventSink final : public EventSink {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
};

}  // namespace corvel
