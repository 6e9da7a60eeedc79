/*
 * Keeps shared resources in a table keyed by uint32 ids, guarded by one mutex. add hands out the
 * next counter value, and get_any looks an id up. take removes and returns the entry, and close
 * reports whether one was removed.
 */
#include "framework/resources.h"

namespace corvel::framework {

uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const uint32_t id = next_id_++;
  items_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::get_any(uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

std::shared_ptr<Resource> ResourceTable::take(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return nullptr;
  auto resource = std::move(it->second);
  items_.erase(it);
  return resource;
}

bool ResourceTable::close(uint32_t id) {
  return take(id) != nullptr;
}

}  // namespace corvel::framework
