#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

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
#include "platform/archive_journal.h"
#include "platform/http_client.h"

namespace corvel {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
// How long the shutdown waits for cancelled downloads to end.
constexpr std::chrono::seconds kTransfersWindDown{2};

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

void run(bool automation, std::function<void()> on_first_request) {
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
  if (auto ok = builder.run(std::move(manifest),
                            framework::RunOptions{automation, std::move(on_first_request)});
      !ok) {
    fatal_stop(fmt::format("error while running the application: {}", ok.error()));
  }
}

int process_entry(int argc, char** argv) {
  bool automation = false;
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
    run(automation);
  } catch (const std::exception& e) {
    fatal_stop(e.what());
  }
  // The window closed: every download still running is cancelled and given a moment to end
  // (its owner then removes what it wrote); then the process ends without waiting for commands
  // or programs still running.
  platform::cancel_all_transfers();
  platform::wait_for_transfers(kTransfersWindDown);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace corvel
