// Owner of one reference to a GLib object.
#pragma once

#include <glib-object.h>

#include <utility>

namespace corvel::framework {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns.
  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    p.ptr_ = object;
    return p;
  }
  // Adds a reference of its own.
  static GObjectPtr share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return adopt(object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) g_object_ref(ptr_);
  }
  GObjectPtr& operator=(const GObjectPtr& other) {
    if (this != &other) *this = share(other.ptr_);
    return *this;
  }
  ~GObjectPtr() { reset(); }
  void reset() {
    if (ptr_ != nullptr) g_object_unref(std::exchange(ptr_, nullptr));
  }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace corvel::framework
