// Work spread over a few threads, for the listing and the reading of large index files.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::sessions {

// Calls work(i) for every i below count, on up to `threads` threads (the caller's among them).
// The first exception thrown by the work ends it and is thrown again here.
template <class Work>
void for_each_in_parallel(size_t count, size_t threads, Work&& work) {
  threads = std::min<size_t>({count, threads, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvel::sessions
