// Shared by the start-up benchmarks: the moment of the page's first request and the resident
// memory of this process and its children (the web engine's processes) a second later.
#pragma once

#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace bench {

inline long long wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The command name of a process.
inline std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// This process and the web engine's processes below it. Short-lived children that the page's
// first commands start (the tool probes) are not part of the window's own footprint.
inline long tree_rss_kib() {
  std::map<int, int> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string content((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = content.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(content.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(dir);
  }
  std::set<int> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second;
    }
  }
  long total = 0;
  for (int pid : tree) {
    if (pid == getpid() || process_name(pid).rfind("WebKit", 0) == 0) total += rss_kib(pid);
  }
  return total;
}

// Prints "first_request_ns=<wall-clock ns>" and the resident memory at that moment (the page has
// run the same script up to its first request in both programs), then "rss_kib=<n>" one second
// later (by then the page has rendered what the replies gave it, which differs between a real host
// and a stand-in that answers null), then ends the process. Call on the GTK thread.
inline void report_first_request_then_exit() {
  const long long at = wall_ns();
  std::printf("first_request_ns=%lld\nrss_at_first_request_kib=%ld\n", at, tree_rss_kib());
  std::fflush(stdout);
  g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        std::printf("rss_kib=%ld\n", tree_rss_kib());
        std::fflush(stdout);
        std::_Exit(0);
      },
      nullptr);
}

}  // namespace bench
