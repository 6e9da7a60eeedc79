// Helpers of the terminal tests: an event sink that records, and polling with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/event_sink.h"

namespace corvel::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingSink final : public EventSink {
 public:
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    const std::lock_guard lock(mutex_);
    events_.push_back({name, payload});
  }
  std::vector<RecordedEvent> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of one name, in emit order.
  std::vector<nlohmann::ordered_json> payloads(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& event : events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  bool has(const std::string& name) const { return !payloads(name).empty(); }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// A sink that stays alive until the test program ends: a reader thread may still hold it when
// a test has finished.
inline RecordingSink& lasting_sink() {
  static auto* sinks = new std::vector<std::unique_ptr<RecordingSink>>;
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  sinks->push_back(std::make_unique<RecordingSink>());
  return *sinks->back();
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline const std::string kFffd = "\xEF\xBF\xBD";

// The text `times` times over.
inline std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Polls until `done` holds or a generous deadline passes; true when it held.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvel::testing
