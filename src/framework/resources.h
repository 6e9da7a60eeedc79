// Host-held objects that the page refers to by integer id (requests, bodies, updates).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvel::framework {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  uint32_t add(std::shared_ptr<Resource> resource);
  // The resource of that id and type, or null.
  template <class T>
  std::shared_ptr<T> get(uint32_t id) const {
    return std::dynamic_pointer_cast<T>(get_any(id));
  }
  std::shared_ptr<Resource> take(uint32_t id);  // removes it
  bool close(uint32_t id);

 private:
  std::shared_ptr<Resource> get_any(uint32_t id) const;
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Resource>> items_;
};

}  // namespace corvel::framework
