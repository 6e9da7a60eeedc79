// The program's end once its window has gone (wind_down): the downloads still running are
// cancelled and the running installs told to stop, and the end waits for both, but no longer than
// its limit. Stopping is for good, so each test stops what runs in its own process (CTest runs
// every test on its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/startup.h"
#include "commands/skills/install_fixture.h"
#include "platform/http_client.h"
#include "platform/install/stop.h"
#include "support/silent_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WindDownTest, WaitsForARunningInstallToStopAndTakeBackWhatItWrote) {
  std::promise<void> started;
  std::atomic<bool> rolled_back{false};
  std::atomic<bool> test_over{false};
  // An install as the extractor runs one: block after block until it is told to stop, then its
  // roll back, then it ends.
  std::thread install([&] {
    const platform::InstallActivity activity;
    started.set_value();
    while (!platform::install_stop_requested()) {
      if (test_over) return;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    rolled_back = true;
  });
  started.get_future().wait();
  EXPECT_TRUE(wind_down(kWindDownLimit));
  EXPECT_TRUE(rolled_back) << "the end came before the install had taken back what it wrote";
  test_over = true;
  install.join();
}

TEST(WindDownTest, CancelsADownloadThatWaitsForBytes) {
  testing::SilentServer server;
  std::promise<void> started;
  std::future<std::expected<platform::HttpResponse, platform::HttpError>> download =
      std::async(std::launch::async, [&] {
        platform::HttpRequest request;
        request.url = server.url("/skill.zip");
        started.set_value();
        return platform::http_request(request);
      });
  started.get_future().wait();
  std::this_thread::sleep_for(100ms);  // under way, waiting for the server's answer
  EXPECT_TRUE(wind_down(kWindDownLimit));
  auto result = download.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, platform::HttpError::Kind::ShutDown);
}

TEST(WindDownTest, AnInstallThatDoesNotStopHoldsTheEndOnlyUntilTheLimit) {
  std::promise<void> started;
  std::promise<void> release;
  std::thread install([&] {
    const platform::InstallActivity activity;
    started.set_value();
    release.get_future().wait();  // stuck, say in a write to a disk that no longer answers
  });
  started.get_future().wait();
  const auto start = Clock::now();
  const bool ended = wind_down(300ms);
  const auto took = Clock::now() - start;
  release.set_value();
  install.join();
  EXPECT_FALSE(ended);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + kWindDownLimit) << "the end waited past its limit";
}

// A skill install from its start: its download into the temporary folder is part of it.
using WindDownInstallTest = skills::testing::InstallTest;

TEST_F(WindDownInstallTest, AnInstallStillDownloadingEndsWithItsPartialDownloadGone) {
  auto install = std::async(
      std::launch::async, [this] { return this->install(std::nullopt, std::nullopt, "/stalls"); });
  const auto deadline = Clock::now() + 10s;
  while (tmp_is_empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(tmp_is_empty()) << "no partial download";
  EXPECT_FALSE(platform::wait_for_installs(0ms)) << "the install is not counted while it downloads";
  EXPECT_TRUE(wind_down(kWindDownLimit));
  EXPECT_TRUE(tmp_is_empty()) << "the end came before the install had removed its partial download";
  auto result = install.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to read skill package: the program is shutting down");
}

TEST_F(WindDownInstallTest, AnInstallAskedForOnceTheStopIsRequestedFailsBeforeItsDownload) {
  platform::request_install_stop();
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::kInstallStoppedText);
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(project_));
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace corvel
