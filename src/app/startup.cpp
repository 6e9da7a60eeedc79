#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "app/dispatcher.h"
#include "commands/skills/skill_package.h"
#include "commands/terminal/terminal_state.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "platform/http_client.h"
#include "platform/install/journal.h"
#include "platform/install/stop.h"

namespace corvel {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal_stop(std::string_view message) {
  std::fputs(fmt::format("fatal: {}\n", message).c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(kStartupFailureExit);
}

struct ContextJob {
  AssetTable assets;
  std::unique_ptr<AppManifest> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result =
        std::make_unique<AppManifest>(generated_context_thread_body(std::move(job->assets)));
  } catch (const std::exception& e) {
    // One line, then out at once, without unwinding the main thread.
    std::fputs(
        fmt::format("the generated application context failed during creation: {}\n", e.what())
            .c_str(),
        stderr);
    std::fflush(stderr);
    std::_Exit(kStartupFailureExit);
  }
  return nullptr;
}

AppManifest build_manifest_on_context_thread() {
  ContextJob job{make_embedded_asset_table(), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    fatal_stop(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
  }
  pthread_setname_np(thread, "corvel-context");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

framework::CommandHandler command_handler() {
  // Assembled now: a fault in the modules' declarations stops start-up.
  (void)command_table();
  return {
      .lane = [](std::string_view name) -> std::optional<Lane> {
        const CommandDecl* command = find_command(name);
        if (command == nullptr) return std::nullopt;
        return command->lane;
      },
      .dispatch =
          [](const CommandRequest& request, EventSink& events, ManagedState& state,
             const ReplyFn& reply) {
            CommandContext context{events, state};
            return dispatch_command(request, context, reply);
          },
  };
}

AppManifest generated_context_thread_body(AssetTable assets) {
  return build_generated_context(std::move(assets));
}

int run(bool automation, std::function<void()> on_first_request) {
  framework::AppBuilder builder;
  for (auto make : {framework::shell_plugin, framework::dialog_plugin, framework::store_plugin,
                    framework::http_plugin, framework::updater_plugin, framework::process_plugin,
                    framework::clipboard_manager_plugin}) {
    if (auto ok = builder.plugin(make()); !ok)
      fatal_stop(fmt::format("invalid plugin: {}", ok.error()));
  }
  if (auto ok = builder.manage(terminal::new_terminal_state()); !ok) fatal_stop(ok.error());
  builder.invoke_handler(command_handler());
  AppManifest manifest = build_manifest_on_context_thread();
  auto code = builder.run(std::move(manifest),
                          framework::RunOptions{automation, std::move(on_first_request)});
  if (!code) fatal_stop(fmt::format("error while running the application: {}", code.error()));
  return *code;
}

bool wind_down(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  platform::cancel_all_transfers();
  platform::request_install_stop();
  const bool transfers_ended = platform::wait_for_transfers(left());
  const bool installs_ended = platform::wait_for_installs(left());
  return transfers_ended && installs_ended;
}

int process_entry(int argc, char** argv) {
  bool automation = false;
  int code = 0;
#ifdef CORVEL_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }
#else
  (void)argc;
  (void)argv;
#endif
  try {
    // The hidden files that installs killed in an earlier run left beside users' files go, off
    // the window's way.
    std::thread([] {
      try {
        platform::clear_dead_install_journals(skills::install_journals_dir());
      } catch (const std::exception&) {
        // Left for the next install, which clears them too.
      }
    }).detach();
    code = run(automation);
  } catch (const std::exception& e) {
    fatal_stop(e.what());
  }
  // The window has gone (closed by the user, the page or the session's end). Downloads and
  // installs are stopped and given at most 5 s in all (kWindDownLimit) to end whole: one stuck
  // in a write to a hung disk does not keep the process. Then the process ends without waiting
  // for other commands or programs still running.
  wind_down(kWindDownLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace corvel
