/*
 * Tests for node_installer_source, http_status_text and download_with_fallback, using a loopback
 * FileServer in place of the mirror and the official site. Each DownloadTest case sets routes for
 * the mirror and official paths and calls download_with_fallback with a cache folder. It then
 * checks the result or the exact error, the files tool.bin and tool.bin.part, and which requests
 * reached the server. The cases cover mirror-first order, reuse of a cached file, rejection of
 * non-regular cache entries, redirects, time and stall limits, cancellation, and concurrent
 * callers. TearDown clears the timeout and stall-limit overrides so that a short limit set by one
 * test cannot affect the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/env/env_fixture.h"
#include "commands/env/installers/installer_download.h"
#include "commands/env/installers/installer_source.h"
#include "common/settings.h"
#include "installer_test_support.h"
#include "platform/http_client.h"
#include "support/silent_server.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::FileServer;
using corvel::testing::handle;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::serve;
using corvel::testing::SilentServer;
using corvel::testing::write_text;

// The archive name is built from the version as node-v<version>-linux-x64.tar.xz. The mirror URL
// is the configured mirror origin plus /-/binary/node/v<version>/ and that name.
TEST(InstallerSource, NodeArchiveOnTheMirrorAndTheOfficialSite) {
  const InstallerSource source = node_installer_source("22.14.0");
  EXPECT_EQ(source.file_name, "node-v22.14.0-linux-x64.tar.xz");
  EXPECT_EQ(source.primary_url, std::string(settings::installer_mirror_origin) +
                                    "/-/binary/node/v22.14.0/node-v22.14.0-linux-x64.tar.xz");
  EXPECT_EQ(source.fallback_url, "https://nodejs.org/dist/v22.14.0/node-v22.14.0-linux-x64.tar.xz");
}

// A code with no standard reason phrase, such as 299, is shown as "<unknown status code>" after
// the number.
TEST(HttpStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

class DownloadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_download_timeout_for_testing(std::nullopt);
    platform::set_stall_limit_for_testing(std::nullopt);
  }

  // Both paths can be overridden, so a test can point the mirror and the fallback at the same slow
  // route.
  InstallerSource source(const std::string& mirror_path = "/mirror/tool.bin",
                         const std::string& official_path = "/official/tool.bin") const {
    return InstallerSource{.primary_url = server_.url(mirror_path),
                           .fallback_url = server_.url(official_path),
                           .file_name = "tool.bin"};
  }

  // no_proxy covers the loopback addresses and http_proxy is unset, so requests go straight to the
  // local server even if the machine has a proxy configured.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  corvel::TempDir dir_ = make_temp_dir();
  // The cache sits two levels deep so that a file placed at "a" can make its creation fail.
  fs::path cache_ = dir_.path() / "a" / "cache";
  fs::path final_ = cache_ / "tool.bin";
  fs::path partial_ = cache_ / "tool.bin.part";
  FileServer server_;
};

// Only the mirror is requested. Its request asks for identity encoding, accepts any type, and
// sends no User-Agent header.
TEST_F(DownloadTest, MirrorFirstWithIdentityEncoding) {
  server_.route("/mirror/tool.bin", serve("from the mirror"));
  server_.route("/official/tool.bin", serve("from the site"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, final_);
  EXPECT_EQ(read_text(final_), "from the mirror");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/mirror/tool.bin"});
  const httplib::Headers headers = server_.headers().at(0);
  auto value = [&](const char* name) {
    auto found = headers.find(name);
    return found == headers.end() ? std::string("<none>") : found->second;
  };
  EXPECT_EQ(value("Accept-Encoding"), "identity");
  EXPECT_EQ(value("Accept"), "*/*");
  EXPECT_EQ(value("User-Agent"), "<none>");
}

// A 404 from the mirror is not reported. The official copy is stored and the result is success.
TEST_F(DownloadTest, MirrorFailureFallsBackSilently) {
  server_.route("/mirror/tool.bin", serve("not here", 404));
  server_.route("/official/tool.bin", serve("from the site"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(final_), "from the site");
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"/mirror/tool.bin", "/official/tool.bin"}));
}

// When both sources fail, the error names only the last failure, here the official site's HTTP
// 500, together with its URL.
TEST_F(DownloadTest, BothSourcesFailWithTheLastError) {
  server_.route("/mirror/tool.bin", serve("", 503));
  server_.route("/official/tool.bin", serve("broken", 500));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(),
            "Failed to download tool.bin from all sources. Last error: HTTP 500 Internal Server "
            "Error for " +
                server_.url("/official/tool.bin"));
  EXPECT_FALSE(fs::exists(final_));
  EXPECT_FALSE(fs::exists(partial_));
}

// The inner scope destroys the server, whose destructor stops it, so its URL refers to a closed
// port.
TEST_F(DownloadTest, UnreachableSourceIsARequestFailure) {
  // Nothing listens on the port of a server that was stopped.
  std::string closed_url;
  {
    FileServer gone;
    closed_url = gone.url("/official/tool.bin");
  }
  // The mirror path has no route and answers 404. The fallback cannot be reached, so its
  // connection failure is the last error reported.
  InstallerSource unreachable = source();
  unreachable.fallback_url = closed_url;
  auto path = download_with_fallback(unreachable, cache_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(
      path.error().starts_with("Failed to download tool.bin from all sources. Last error: "
                               "HTTP request failed for " +
                               closed_url + ": "))
      << path.error();
}

// A file already at the final name is returned as it is, even when empty, and no request is made
// in either pass.
TEST_F(DownloadTest, FileUnderTheNameIsReusedWithoutARequest) {
  server_.route("/mirror/tool.bin", serve("new"));
  for (const std::string content : {"", "an installer"}) {
    write_text(final_, content);
    auto path = download_with_fallback(source(), cache_);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, final_);
    EXPECT_EQ(read_text(final_), content);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// For each kind of non-regular entry at the final name, the first call reports it and removes it
// without downloading. The second call then downloads a regular file.
TEST_F(DownloadTest, NonRegularFileUnderTheNameIsReportedAndReplacedByTheNextDownload) {
  server_.route("/mirror/tool.bin", serve("downloaded"));
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* what;
    std::string kind;  // as the report words it
    std::function<void()> make;
  };
  const Case cases[] = {
      {"folder", "a folder",
       [&] { write_text(final_ / "inside" / "file", "a file in a folder of that name"); }},
      {"named pipe", "a named pipe", [&] { ASSERT_EQ(::mkfifo(final_.c_str(), 0644), 0); }},
      {"link to a file", "a symbolic link",
       [&] { fs::create_symlink(elsewhere / "real.bin", final_); }},
      {"link to a folder", "a symbolic link",
       [&] { fs::create_directory_symlink(elsewhere, final_); }},
      {"dangling link", "a symbolic link", [&] { fs::create_symlink(elsewhere / "none", final_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache folder and the link target are rebuilt for each case, so one case's leftovers
    // cannot decide the next.
    fs::remove_all(cache_);
    fs::remove_all(elsewhere);
    write_text(elsewhere / "real.bin", "the link's target");
    fs::create_directories(cache_);
    c.make();
    const size_t requests_before = server_.requests().size();

    auto reported = download_with_fallback(source(), cache_);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error(), "Installer cache entry " + final_.string() + " is " + c.kind +
                                    ", not a file. It was removed; the next install downloads "
                                    "the installer again.");
    // symlink_status is used so that a dangling link still counts as present; exists() on the path
    // would follow it and miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(final_)));
    EXPECT_EQ(server_.requests().size(), requests_before);
    // Nothing behind a link was touched.
    EXPECT_EQ(read_text(elsewhere / "real.bin"), "the link's target");

    auto next = download_with_fallback(source(), cache_);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_)));
    EXPECT_EQ(read_text(final_), "downloaded");
  }
}

// An empty response body still produces a file. The second call reuses it, so the server sees only
// one request.
TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFileThatIsReused) {
  server_.route("/mirror/tool.bin", serve(""));
  auto first = download_with_fallback(source(), cache_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(final_), "");
  auto second = download_with_fallback(source(), cache_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A 5000-byte leftover part file must not be resumed or appended to. A final content of exactly
// "short" shows that the part file was written from the start.
TEST_F(DownloadTest, StalePartialFileIsOverwrittenFromItsFirstByte) {
  write_text(partial_, std::string(5000, 'x'));
  server_.route("/mirror/tool.bin", serve("short"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(final_), "short");
}

TEST_F(DownloadTest, RedirectToAnotherHostIsFollowed) {
  FileServer other;
  other.route("/release/tool.bin", serve("released"));
  const std::string target =
      "http://localhost:" + other.origin().substr(other.origin().rfind(':') + 1) +
      "/release/tool.bin";
  server_.route("/mirror/tool.bin",
                handle([&](const httplib::Request&, httplib::Response& response) {
                  response.set_redirect(target);
                  response.set_content("redirect body", "text/plain");
                }));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(final_), "released");
  EXPECT_EQ(other.requests(), std::vector<std::string>{"/release/tool.bin"});
}

// The mirror redirects to itself forever, so the attempt gives up and the official site is used
// instead.
TEST_F(DownloadTest, EndlessRedirectsFailTheAttempt) {
  server_.route("/mirror/tool.bin",
                handle([](const httplib::Request&, httplib::Response& response) {
                  response.set_redirect("/mirror/tool.bin");
                }));
  server_.route("/official/tool.bin", serve("from the site"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(final_), "from the site");
  // The first request and ten redirects, then the official site.
  EXPECT_EQ(server_.requests().size(), 12u);
}

// With a 1.5 s limit, the mirror sends 4 bytes every 20 ms without end, so the mirror attempt
// fails partway through the body and the official site provides the file.
TEST_F(DownloadTest, TimeLimitDuringTheBodyFailsTheAttemptAndTheNextSourceStartsAfresh) {
  set_download_timeout_for_testing(std::chrono::milliseconds(1500));
  // Data keeps arriving until the client goes away.
  server_.route("/mirror/tool.bin",
                handle([](const httplib::Request&, httplib::Response& response) {
                  response.set_chunked_content_provider(
                      "application/octet-stream", [](size_t, httplib::DataSink& sink) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return sink.write("data", 4);
                      });
                }));
  server_.route("/official/tool.bin", serve("from the site"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(final_), "from the site");

  // With no second source the body error is the one reported.
  fs::remove(final_);
  // Both URLs point at the endless route, so the body read failure becomes the reported error and
  // the part file is removed.
  InstallerSource slow_only = source("/mirror/tool.bin", "/mirror/tool.bin");
  auto failed = download_with_fallback(slow_only, cache_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().starts_with("Failed to download tool.bin from all sources. Last "
                                 "error: Failed to read response body: "))
      << failed.error();
  EXPECT_FALSE(fs::exists(partial_));
}

// With a 300 ms stall limit, a source that never answers and a source that stops after its first
// piece each fail. The error names the URL and the limit.
TEST_F(DownloadTest, StalledSourceFailsAfterTheStallLimitNamingTheUrl) {
  platform::set_stall_limit_for_testing(std::chrono::milliseconds(300));
  SilentServer silent;
  const std::string silent_url = silent.url("/tool.bin");
  // Sends the head and a first piece, then nothing more while the client waits.
  std::atomic<bool> stop{false};
  server_.route("/official/stalls.bin",
                handle([&](const httplib::Request&, httplib::Response& response) {
                  response.set_chunked_content_provider(
                      "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                        // The first chunk is sent at offset 0. After that the provider waits up to
                        // 5 s (500 × 10 ms), or until stop is set, and then ends the stream.
                        if (offset == 0) return sink.write("first", 5);
                        for (int i = 0; i < 500 && !stop; ++i)
                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        return false;
                      });
                }));
  server_.route("/official/tool.bin", serve("from the site"));

  struct Case {
    const char* what;
    std::string fallback;
    std::optional<std::string> error;  // none: the fallback succeeds
  };
  const Case cases[] = {
      {"mirror never answers", server_.url("/official/tool.bin"), std::nullopt},
      {"both never answer", silent_url,
       "Failed to download tool.bin from all sources. Last error: HTTP request failed for " +
           silent_url + ": no data received from " + silent_url + " for 300 ms"},
      {"body stops", server_.url("/official/stalls.bin"),
       "Failed to download tool.bin from all sources. Last error: Failed to read response body: "
       "no data received from " +
           server_.url("/official/stalls.bin") + " for 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache_);
    const InstallerSource stalled{
        .primary_url = silent_url, .fallback_url = c.fallback, .file_name = "tool.bin"};
    // finish_within bounds each download to 20 s and calls silent.close() when it finishes. It
    // returns an empty optional if the download was still running at the deadline.
    auto path = corvel::testing::finish_within<Result<fs::path>>(
        std::chrono::seconds(20), [&] { return download_with_fallback(stalled, cache_); },
        [&] { silent.close(); });
    ASSERT_TRUE(path.has_value()) << "still waiting after 20 s";
    if (c.error) {
      ASSERT_FALSE(*path);
      EXPECT_EQ(path->error(), *c.error);
    } else {
      ASSERT_TRUE(*path) << path->error();
      EXPECT_EQ(read_text(final_), "from the site");
    }
    EXPECT_FALSE(fs::exists(partial_));
  }
  // stop releases any provider still sleeping, so the server's threads can finish when the test
  // ends.
  stop = true;
}

// A death test runs this in a child process, because the cancellation stays in force for the rest
// of the process.
TEST_F(DownloadTest, ShutdownCancelsADownloadInFlight) {
  // The cancel holds for the rest of the process, so it runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    SilentServer silent;
    const InstallerSource stalled{.primary_url = silent.url("/a.bin"),
                                  .fallback_url = silent.url("/b.bin"),
                                  .file_name = "tool.bin"};
    // After 200 ms, while the mirror attempt is waiting on the silent server, another thread
    // cancels all transfers.
    std::thread shutdown([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      platform::cancel_all_transfers();
    });
    auto path = corvel::testing::finish_within<Result<fs::path>>(
        std::chrono::seconds(10), [&] { return download_with_fallback(stalled, cache_); },
        [&] { silent.close(); });
    shutdown.join();
    if (!path) {
      std::fputs("still waiting after 10 s\n", stderr);
      std::_Exit(1);
    }
    // The child writes its error to stderr for EXPECT_EXIT to match, and leaves with _Exit, which
    // skips static destructors and exit handlers. Because the cancellation persists, the fallback
    // b.bin also fails, and its error is the one matched.
    std::fputs(path->has_value() ? "downloaded\n" : (path->error() + "\n").c_str(), stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "Failed to download tool.bin from all sources. Last error: HTTP request failed for "
              "http://127.0.0.1:[0-9]+/b.bin: the program is shutting down");
}

// A folder appears at the final name during the mirror download, so the rename fails. The complete
// part file is kept, and the official site is never tried.
TEST_F(DownloadTest, FailedRenameKeepsTheCompletePartialFileAndStops) {
  // A folder of the final name appears while the mirror download runs.
  server_.route("/mirror/tool.bin",
                handle([&](const httplib::Request&, httplib::Response& response) {
                  fs::create_directories(final_ / "inside");
                  response.set_content("complete", "application/octet-stream");
                }));
  server_.route("/official/tool.bin", serve("from the site"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Failed to move completed download " + partial_.string() +
                                       " to " + final_.string() + ": "))
      << path.error();
  EXPECT_EQ(read_text(partial_), "complete");
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/mirror/tool.bin"});
}

// A plain file at "a" makes it impossible to create the cache folder, so the call fails before any
// request is sent.
TEST_F(DownloadTest, CacheFolderThatCannotBeCreated) {
  write_text(dir_.path() / "a", "a file where a folder belongs");
  auto path = download_with_fallback(source(), cache_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Failed to create cache directory: ")) << path.error();
  EXPECT_TRUE(server_.requests().empty());
}

// A folder at the part file's path makes file creation fail for both sources; the error is
// reported for the last one.
TEST_F(DownloadTest, PartialFileThatCannotBeCreated) {
  fs::create_directories(partial_ / "blocked");
  server_.route("/mirror/tool.bin", serve("x"));
  server_.route("/official/tool.bin", serve("y"));
  auto path = download_with_fallback(source(), cache_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(
      path.error().starts_with("Failed to download tool.bin from all sources. Last error: "
                               "Failed to create file " +
                               partial_.string() + ": "))
      << path.error();
}

// Four threads ask for the same 1 MiB file at once. All four must get the complete file, while the
// server sees a single request.
TEST_F(DownloadTest, ConcurrentCallsForOneFileDownloadItOnce) {
  server_.route("/mirror/tool.bin", serve(std::string(1 << 20, 'z')));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto path = download_with_fallback(source(), cache_);
      if (path && fs::file_size(*path) == (1u << 20)) ++ok;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace corvel::env
