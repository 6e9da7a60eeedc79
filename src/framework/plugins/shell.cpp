// Opening a web address with the system's default handler.
#include <fmt/format.h>

#include "framework/plugins/plugins.h"
#include "platform/process.h"

namespace corvel::framework {
namespace {

// Only addresses a browser or mail program handles: a path or another scheme could start a
// program of the page's choosing.
bool openable(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"}) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

Reply open(const Json& payload, PluginContext&) {
  if (!payload.is_object() || !payload.contains("path") || !payload["path"].is_string()) {
    return fail("invalid args `path` for command `open`: expected a string");
  }
  const std::string url = payload["path"].get<std::string>();
  if (!openable(url)) return fail(fmt::format("Not allowed to open path {}", url));
  auto started = platform::spawn_detached(platform::ProcessSpec{"xdg-open", {url}, {}, {}});
  if (!started) return fail(fmt::format("Failed to open {}: {}", url, started.error()));
  return Json(nullptr);
}

}  // namespace

Plugin shell_plugin() {
  return Plugin{"shell", {{"open", Execution::Short, open}}};
}

}  // namespace corvel::framework
