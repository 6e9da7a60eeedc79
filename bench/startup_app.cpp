// Start-up benchmark subject: the real application start, reporting the page's first request.
#include <glib.h>

#include "app/startup.h"
#include "startup_probe.h"

int main() {
  corvel::run(false, [] { bench::report_first_request_then_exit(); });
  return 0;
}
