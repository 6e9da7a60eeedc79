// A value that a test puts in place of one that the program would use (a fixed clock, a shorter
// time limit, other places or programs): the program reads the slot and, when no test set a
// value, takes its own. One process-wide slot per seam, defined at namespace scope:
//
//   constinit TestOverride<std::chrono::milliseconds> g_timeout;
//   g_timeout.set(std::chrono::milliseconds(300));  // a test; set(std::nullopt) takes it away
//   g_timeout.value_or(kTimeout);                     // the program
//
// Any thread may set and read at any time. A read while no value is set takes no lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel {

template <class T>
class TestOverride {
 public:
  constexpr TestOverride() = default;
  TestOverride(const TestOverride&) = delete;
  TestOverride& operator=(const TestOverride&) = delete;

  // Puts the value in place of the program's own; none gives the program its own back.
  void set(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    is_set_.store(value_.has_value(), std::memory_order_release);
  }
  void reset() { set(std::nullopt); }

  // The value a test set, none when no test set one.
  std::optional<T> get() const {
    if (!is_set_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value a test set, else the program's own.
  T value_or(T own) const {
    std::optional<T> value = get();
    return value ? std::move(*value) : std::move(own);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
  // Whether value_ holds a value: lets the program's reads skip the lock.
  std::atomic<bool> is_set_{false};
};

}  // namespace corvel
