// Owner of a handle that a C library gives out and takes back through its own free function:
// CHandle<CURL, curl_easy_cleanup>, CHandle<archive, archive_read_free>, CHandle<FILE, fclose>.
#pragma once

#include <memory>

namespace corvel {

template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) Free(handle);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace corvel
