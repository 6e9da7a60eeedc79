/*
 * Checks the clipboard plugin's command table and the refusals it makes before any job reaches the
 * window thread. The fixture builds a one-page manifest, an event hub that drops what it is given,
 * and a runner that only counts the jobs handed to it, so a test can prove that nothing was
 * queued. Each test looks a command up by name and runs it with a hand-built context.
 */
#include <gtest/gtest.h>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

// The clipboard itself lives on the window's thread and needs a display; these cases cover what
// is decided before a job is handed there.
class ClipboardPlugin : public ::testing::Test {
 protected:
  const unsigned char byte_[1] = {0};
  const EmbeddedAsset page_[1] = {{"/index.html", byte_, 1}};
  AppManifest manifest_ = build_generated_context(make_asset_table(page_, "'h'"));
  EventHub events_{[](std::string) {}};
  ResourceTable resources_;
  int jobs_ = 0;
  // Counts instead of running, so jobs_ shows whether a command reached the main-thread handoff;
  // the job itself is dropped.
  MainThreadRunner runner_ = [this](std::function<void()>) { ++jobs_; };
  const Plugin plugin_ = clipboard_manager_plugin();

  // Linear search by name; a missing name throws instead of returning a reference, which fails the
  // test.
  const PluginCommand& command(std::string_view name) {
    for (const auto& c : plugin_.commands) {
      if (c.name == name) return c;
    }
    throw std::runtime_error("no command " + std::string(name));
  }
};

TEST_F(ClipboardPlugin, BothCommandsRunOffTheCommandThread) {
  EXPECT_EQ(plugin_.name, "clipboard-manager");
  ASSERT_EQ(plugin_.commands.size(), 2u);
  EXPECT_EQ(command("read_text").execution, Execution::Long);
  EXPECT_EQ(command("write_text").execution, Execution::Long);
}

TEST_F(ClipboardPlugin, WriteWithoutTextIsRefusedBeforeTheWindowIsAsked) {
  PluginContext context{manifest_, events_, resources_, nullptr, &runner_};
  // A missing key, a number, a null and a payload that is not an object must all give the same
  // error about text.
  for (const Json& payload :
       {Json::object(), Json{{"text", 5}}, Json{{"text", nullptr}}, Json("x")}) {
    Reply r = command("write_text").run(payload, context);
    ASSERT_FALSE(r.has_value()) << payload.dump();
    EXPECT_EQ(r.error(), "invalid args `text` for command `write_text`: expected a string");
  }
  // Zero means each refusal happened before the runner was asked to queue anything.
  EXPECT_EQ(jobs_, 0);
}

TEST_F(ClipboardPlugin, WithoutAWindowBothCommandsFail) {
  // With the runner slot null as well, read and write each give their own error instead of queuing
  // a job.
  PluginContext context{manifest_, events_, resources_, nullptr, nullptr};
  Reply read = command("read_text").run(Json::object(), context);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "no window to read the clipboard from");
  Reply write = command("write_text").run(Json{{"text", "a"}}, context);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "no window to write the clipboard to");
}

}  // namespace
}  // namespace corvel::framework
