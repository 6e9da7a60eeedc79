// Ending and restarting the application's own process.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// The arguments this process was started with, as the kernel recorded them.
Result<std::vector<std::string>> original_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail("Could not read the program's arguments");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) return fail("Could not read the program's arguments");
  return args;
}

Reply restart(const Json&, PluginContext&) {
  auto args = original_arguments();
  if (!args) return fail(args.error());
  std::vector<char*> argv;
  for (auto& arg : *args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  flush_output();
  // The path of the file now at the program's place: after an update that is the new program.
  std::string exe(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0)
    return fail(fmt::format("Could not find the running program: {}", std::strerror(errno)));
  exe.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  ::execv(exe.c_str(), argv.data());
  return fail(fmt::format("Could not restart the application: {}", std::strerror(errno)));
}

Reply exit_process(const Json& payload, PluginContext& context) {
  if (!payload.is_object() || !payload.contains("code") || !payload["code"].is_number_integer()) {
    return fail("invalid args `code` for command `exit`: expected an integer");
  }
  const int code = payload["code"].get<int>();
  if (context.close_window != nullptr) {
    // The application ends as when its window is closed, with this code.
    (*context.close_window)(code);
    return Json(nullptr);
  }
  flush_output();
  std::_Exit(code);
}

}  // namespace

Plugin process_plugin() {
  return Plugin{"process",
                {{"exit", Execution::Short, exit_process}, {"restart", Execution::Short, restart}}};
}

}  // namespace corvel::framework
