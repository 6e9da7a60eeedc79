/*
 * Puts a shell script named xdg-open at the front of the process PATH that appends its arguments
 * to a log file, then calls the shell plugin's only command. Each refused path must fail with "Not
 * allowed to open path " followed by that path, and the https address must reach the script
 * unchanged. The log is polled up to 100 times at 20 ms because the opener may write after open
 * returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "framework/plugins/plugins.h"
#include "platform/path_env.h"

namespace corvel::framework {
namespace {

TEST(ShellPlugin, OpensWebAddressesWithTheDesktopHandlerAndNothingElse) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto log = dir->path() / "opened.txt";
  const auto opener = dir->path() / "xdg-open";
  {
    std::ofstream script(opener);
    // printf '%s\n' "$@" writes each argument on its own line, so one address gives exactly that
    // address and a newline.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0755);
  // The PATH is saved here and restored at the end so later tests see the usual search path.
  const std::string saved = platform::process_path();
  platform::set_process_path(dir->path().string() + ":/usr/bin:/bin");

  const unsigned char byte[1] = {0};
  const EmbeddedAsset page[1] = {{"/index.html", byte, 1}};
  AppManifest manifest = build_generated_context(make_asset_table(page, "'h'"));
  EventHub events{[](std::string) {}};
  ResourceTable resources;
  PluginContext context{manifest, events, resources, nullptr};
  const Plugin shell = shell_plugin();
  ASSERT_EQ(shell.commands.size(), 1u);
  const auto& open = shell.commands[0].run;

  for (const char* refused : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)",
                              "https://", "smb://host/share"}) {
    Reply r = open(Json{{"path", refused}}, context);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error(), std::string("Not allowed to open path ") + refused);
  }
  ASSERT_TRUE(open(Json{{"path", "https://example.com/shop?a=1&b=2"}}, context).has_value());
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto text = read_file(log)) opened = *text;
  }
  EXPECT_EQ(opened, "https://example.com/shop?a=1&b=2\n");
  platform::set_process_path(saved);
}

}  // namespace
}  // namespace corvel::framework
