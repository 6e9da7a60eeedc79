// For benchmarks that measure in a child process of their own: its peak memory is then its own
// (not the peak of what the benchmark did before), its address space can be capped, and a run
// that takes too long can be stopped without losing the other figures.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

#include "common/fs.h"
#include "common/result.h"

namespace bench {

// A field of /proc/self/status, in KiB ("VmHWM": the peak resident memory; "VmSize").
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == field + ":" && in >> key) return std::atol(key.c_str());
  }
  return 0;
}

template <class T>
struct Measured {
  T value{};
  double peak_mib = 0;  // growth of the child's peak resident memory while it worked
};

// Runs `work` in a child process that may take `address_room` more bytes of address space, and
// gives its value (handed over in memory shared with the child) with the growth of the child's
// peak memory while it worked. Error: the work's, or the child's end: killed past `limit`, ended
// by a signal or by an exception (its text).
template <class T>
corvel::Result<Measured<T>> in_child(const std::function<corvel::Result<T>()>& work,
                                     std::chrono::seconds limit, rlim_t address_room) {
  static_assert(std::is_trivially_copyable_v<T>);
  struct Outcome {
    Measured<T> measured;
    bool done = false;
    char error[512] = {};
  };
  void* shared =
      ::mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return corvel::fail(corvel::errno_text(errno));
  const std::unique_ptr<Outcome, void (*)(Outcome*)> outcome(
      new (shared) Outcome{}, [](Outcome* o) { ::munmap(o, sizeof(Outcome)); });
  const pid_t child = ::fork();
  if (child < 0) return corvel::fail(corvel::errno_text(errno));
  if (child == 0) {
    std::string error = "an exception";
    try {
      const rlim_t cap = static_cast<rlim_t>(status_kib("VmSize")) * 1024 + address_room;
      const rlimit capped{cap, cap};
      ::setrlimit(RLIMIT_AS, &capped);
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      const long before = status_kib("VmHWM");
      auto value = work();
      outcome->measured.peak_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024;
      if (value) outcome->measured.value = *value;
      outcome->done = value.has_value();
      if (!value) error = value.error();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
    }
    error.copy(outcome->error, sizeof outcome->error - 1);
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (pid_t ended; (ended = ::waitpid(child, &status, WNOHANG)) != child;) {
    if (ended < 0 && errno != EINTR) return corvel::fail(corvel::errno_text(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return corvel::fail(fmt::format("more than {} s (stopped there)", limit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (outcome->done) return outcome->measured;
  if (WIFSIGNALED(status)) return corvel::fail(fmt::format("ended by signal {}", WTERMSIG(status)));
  return corvel::fail(std::string(outcome->error));
}

}  // namespace bench
