// Loaded into the program with LD_PRELOAD by a benchmark: a timer on the window's thread (the
// default main context, which the window's main loop runs) that fires every 16 ms, and writes
// down each firing that came late. With CORVEL_MAIN_LOOP_GAPS naming a file, each late firing
// adds a line "<wall-clock ms> <ms since the previous firing>". Helper processes that inherit
// LD_PRELOAD (WebKit's, the programs the window starts) are left alone.
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr guint kIntervalMs = 16;
constexpr gint64 kLateMs = 24;  // a firing later than this is written down

const char* gaps_file = nullptr;
gint64 last_ms = 0;

gboolean on_tick(gpointer) {
  const gint64 now_ms = g_get_monotonic_time() / 1000;
  const gint64 gap_ms = now_ms - last_ms;
  last_ms = now_ms;
  if (gap_ms > kLateMs) {
    if (FILE* out = std::fopen(gaps_file, "a")) {
      std::fprintf(out, "%lld %lld\n", static_cast<long long>(g_get_real_time() / 1000),
                   static_cast<long long>(gap_ms));
      std::fclose(out);
    }
  }
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void start() {
  gaps_file = std::getenv("CORVEL_MAIN_LOOP_GAPS");
  if (gaps_file == nullptr || std::strcmp(program_invocation_short_name, "corvel-agent") != 0) {
    return;
  }
  last_ms = g_get_monotonic_time() / 1000;
  g_timeout_add(kIntervalMs, on_tick, nullptr);
}

}  // namespace
