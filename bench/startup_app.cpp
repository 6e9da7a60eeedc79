// Start-up benchmark subject: the real application start, reporting the page's first request.
#include <glib.h>

#include "lib/startup/startup.h"
#include "startup_probe.h"

void bench::report_first_request_then_exit() {
  std::printf("first_request_ns=%lld\n", wall_ns());
  std::fflush(stdout);
  g_timeout_add(1000, [](gpointer) -> gboolean {
    std::printf("rss_kib=%ld\n", tree_rss_kib());
    std::fflush(stdout);
    std::_Exit(0);
  }, nullptr);
}

int main() {
  corvel::run(false, [] { bench::report_first_request_then_exit(); });
  return 0;
}
