// Where the application's commands run, seen through the bridge: long work of one kind cannot
// hold up another kind, and reads of files of unbounded size do not hold up short commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "commands/env/env_fixture.h"
#include "commands/terminal/terminal_state.h"
#include "common/unique_fd.h"
#include "framework/router.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const unsigned char one_byte[] = {0};
const EmbeddedAsset page[] = {{"/index.html", one_byte, 1}};

// The bridge with the application's real commands and no window.
struct Bridge {
  AppManifest manifest = build_generated_context(make_asset_table(page, "'h'"));
  framework::EventHub events{[](std::string) {}};
  ManagedState state;
  framework::ResourceTable resources;
  framework::Executor executor;
  framework::Router router{
      manifest, framework::core_plugins(), command_handler(), events, state, resources, executor};

  Bridge() { EXPECT_TRUE(state.add(terminal::new_terminal_state())); }
};

// A request in flight: its reply, and the order in which replies arrived.
struct Pending {
  std::shared_future<Reply> reply;
  std::shared_ptr<std::atomic<int>> arrival;

  // The reply, or a failure text when none came within `limit`.
  Reply wait(std::chrono::milliseconds limit) const {
    if (reply.wait_for(limit) != std::future_status::ready) {
      return fail("no reply within " + std::to_string(limit.count()) + " ms");
    }
    return reply.get();
  }
};

class LanesTest : public testing::EnvTest {
 protected:
  Pending send(std::string_view cmd, const Json& payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto arrival = std::make_shared<std::atomic<int>>(0);
    Pending pending{promise->get_future().share(), arrival};
    const std::string message = Json{{"cmd", cmd}, {"payload", payload}}.dump();
    bridge_->router.handle(message, framework::RequestOrigin{}, [this, promise, arrival](Reply r) {
      arrival->store(++replies_);
      promise->set_value(std::move(r));
    });
    return pending;
  }

  // The bridge goes before the fixture's folders and PATH: its workers finish first.
  void TearDown() override {
    bridge_.reset();
    EnvTest::TearDown();
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  std::atomic<int> replies_{0};
  std::unique_ptr<Bridge> bridge_ = std::make_unique<Bridge>();
};

// Accepts connections on a loopback port and never answers; closing it resets them all.
class SilentServer {
 public:
  SilentServer() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;  // the listener was shut down
        std::lock_guard lock(mutex_);
        clients_.push_back(std::move(client));
      }
    });
  }
  ~SilentServer() { stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/skill.zip"; }

  size_t connections() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

  // Drops every connection: the transfers that wait on them fail.
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (UniqueFd& client : clients_) ::shutdown(client.get(), SHUT_RDWR);
    clients_.clear();
  }

 private:
  UniqueFd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<UniqueFd> clients_;
  std::thread thread_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(LanesTest, StalledSkillDownloadsHoldUpNeitherTheEnvironmentCheckNorAnInstall) {
  SilentServer server;
  fs::create_directories(home_ / "project");
  std::vector<Pending> skills;
  for (int i = 0; i < 6; ++i) {
    skills.push_back(send("install_skill_package", {{"projectPath", (home_ / "project").string()},
                                                    {"packageUrl", server.url()}}));
  }
  // Every skill worker is now waiting on the silent server.
  ASSERT_TRUE(wait_until([&] { return server.connections() >= 4; }, 10s));

  const Pending check = send("check_environment", Json::object());
  const Pending install = send("install_software", {{"software", "no-such-tool"}});
  // Well before a download's stall limit could free a worker: only a lane of its own answers.
  const Reply report = check.wait(15s);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(report->contains("node"));
  EXPECT_EQ(install.wait(10s).error(), "Unknown software: no-such-tool");

  server.stop();
  for (const Pending& skill : skills) EXPECT_FALSE(skill.wait(60s).has_value());
}

TEST_F(LanesTest, InstallsThatWaitOnTheirPackageManagerHoldUpNeitherSkillsNorTheCheck) {
  const fs::path release = dir_.path() / "release";
  // npm answers its version at once; an install waits until the test lets it end.
  fake("npm",
       "[ \"$1\" = --version ] && { echo 10.9.0; exit 0; }\n"
       "while [ ! -e '" +
           release.string() + "' ]; do sleep 0.05; done\nexit 1");
  std::vector<Pending> installs;
  for (const char* tool : {"pnpm", "codex", "claude", "opencode", "pnpm", "codex"}) {
    installs.push_back(send("install_software", {{"software", tool}}));
  }
  ASSERT_TRUE(wait_until([&] { return log().find("npm install") != std::string::npos; }, 10s));

  const Pending skill = send("install_skill_package", {{"projectPath", (home_ / "absent").string()},
                                                       {"packageUrl", "http://127.0.0.1:9/x"}});
  const Pending check = send("check_environment", Json::object());
  EXPECT_EQ(skill.wait(10s).error(), "Please select an existing project directory");
  const Reply report = check.wait(15s);
  EXPECT_TRUE(report.has_value()) << report.error();

  testing::write_text(release, "");
  for (const Pending& install : installs) EXPECT_FALSE(install.wait(60s).has_value());
}

TEST_F(LanesTest, ListingABigHistoryDoesNotHoldUpShortCommands) {
  // Transcripts of 64 MiB each that take no disk space: reading them takes a while.
  const fs::path project = home_ / ".claude" / "projects" / "-work-big";
  fs::create_directories(project);
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    UniqueFd fd(::open((project / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{64} << 20), 0);
  }

  const Pending listing = send("list_session_history", {{"provider", "claude"}});
  const Pending version = send("check_node_version", {{"versionStr", "v22.1.0"}});
  const Reply supported = version.wait(30s);
  ASSERT_TRUE(supported.has_value()) << supported.error();
  EXPECT_EQ(*supported, Json(true));
  ASSERT_TRUE(listing.wait(60s).has_value());
  EXPECT_LT(*version.arrival, *listing.arrival) << "the version check waited for the listing";
}

}  // namespace
}  // namespace corvel
