// Values the application registers once, before the first request, and that commands then
// receive by their type. At most one value per type.
#pragma once

#include <map>
#include <memory>
#include <typeindex>

#include "common/result.h"

namespace corvel {

class ManagedState {
 public:
  // Takes the value over; refuses a second value of the same type (and a null one).
  template <class T>
  Status add(std::unique_ptr<T> value) {
    if (!value) return fail("no value to manage");
    auto [it, added] = values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!added) return fail("a value of this type is already managed");
    return {};
  }

  // The value of that type, or null when none was registered.
  template <class T>
  T* get() const {
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  // Written before the first request only, so readers need no lock.
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace corvel
