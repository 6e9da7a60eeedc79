/*
 * Runs http_request against local test servers: FileServer routes that answer, redirect or stream
 * bodies in timed pieces, and a SilentServer that never replies. Each test builds an HttpRequest
 * through get() and runs it through run() under a 20-second watchdog. It then checks the outcome's
 * HttpError kind, head_received flag and detail text for redirects, stall and total limits, body
 * caps, cancellation, process-wide shutdown, handler failures and requests refused before sending.
 * A shared stop flag, set in TearDown, releases streaming handlers still waiting for the client.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/env/installers/installer_test_support.h"
#include "support/silent_server.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {

using corvel::testing::FileServer;
using corvel::testing::finish_within;
using corvel::testing::handle;
using corvel::testing::ScopedEnv;
using corvel::testing::serve;
using corvel::testing::SilentServer;
using std::chrono::milliseconds;
using Kind = HttpError::Kind;
using Outcome = std::expected<HttpResponse, HttpError>;

// The expected details spell this value out as "for 200 ms", so both change together.
constexpr milliseconds kStall{200};

// A body sent in pieces: `pieces` of `piece` bytes, `pause` apart, then `rest` (true: the end;
// false: nothing more while the client waits).
httplib::ContentProviderWithoutLength trickle(int pieces, size_t piece, milliseconds pause,
                                              bool end, std::shared_ptr<std::atomic<bool>> stop) {
  // The offset is the number of bytes already sent, so dividing it by the piece size gives the
  // number of pieces sent. With pieces 2 and piece 10, offsets 0 and 10 write, and offset 20
  // reaches the tail.
  return [=](size_t offset, httplib::DataSink& sink) {
    const size_t sent = offset / piece;
    if (sent < static_cast<size_t>(pieces)) {
      // No pause comes before the first piece, so the head and first data go out together.
      if (sent > 0) std::this_thread::sleep_for(pause);
      return sink.write(std::string(piece, 'x').data(), piece);
    }
    if (end) {
      sink.done();
      return true;
    }
    // Holds the connection for up to 500 × 10 ms = 5 s, or until the stop flag is set, then
    // returns false so that the server gives up the response.
    for (int i = 0; i < 500 && !*stop; ++i) std::this_thread::sleep_for(milliseconds(10));
    return false;
  };
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Without this, a trickle left waiting would hold a server thread for up to 5 s after the test.
  void TearDown() override { *stop_ = true; }

  // A GET with a stall limit: the short one for the tests of stalls, a long one elsewhere, so
  // that a loaded machine cannot end a transfer that a test needs to finish.
  HttpRequest get(const std::string& url, milliseconds stall_limit = milliseconds(10000)) const {
    HttpRequest request;
    request.url = url;
    request.stall_limit = stall_limit;
    return request;
  }
  // The request, failing the test instead of hanging when a limit does not hold.
  Outcome run(const HttpRequest& request) {
    // The second lambda closes the silent server, the one peer that never answers, and is handed
    // to finish_within for when the 20 s run out.
    auto outcome = finish_within<Outcome>(
        std::chrono::seconds(20), [&] { return http_request(request); }, [&] { silent_.close(); });
    if (!outcome) {
      ADD_FAILURE() << "still waiting after 20 s";
      // Returns a default error so that the caller's checks fail instead of reading a missing
      // value.
      return std::unexpected(HttpError{});
    }
    return std::move(*outcome);
  }

  // Loopback is kept off any proxy, and http_proxy is unset for the test's duration, so requests
  // reach the local servers directly.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  FileServer server_;
  FileServer other_;
  SilentServer silent_;
  // Held by shared_ptr because trickle's lambdas copy it and run on server threads.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(HttpClientTest, RedirectsAreFollowedAndTheFinalHeadIsReported) {
  // The port is taken after the last colon of the origin, so that the redirect can name the other
  // server by "localhost".
  const std::string other_port = other_.origin().substr(other_.origin().rfind(':') + 1);
  server_.route("/start", handle([](const httplib::Request&, httplib::Response& res) {
                  res.set_redirect("/relative");
                  res.set_header("X-Hop", "first");
                }));
  server_.route("/relative", handle([&](const httplib::Request&, httplib::Response& res) {
                  // The second hop is an absolute 307 to a different server; the first hop is a
                  // relative redirect.
                  res.set_redirect("http://localhost:" + other_port + "/final", 307);
                }));
  other_.route("/final", handle([](const httplib::Request&, httplib::Response& res) {
                 res.status = 203;
                 res.set_header("X-Hop", "last");
                 res.set_content("arrived", "text/plain");
               }));
  std::vector<std::string> pieces;
  int heads = 0;
  HttpRequest request = get(server_.url("/start"));
  // Called once, for the final response only, and before any body piece arrives.
  request.on_head = [&](const HttpHead&) -> Status {
    ++heads;
    EXPECT_TRUE(pieces.empty());
    return {};
  };
  request.on_body = [&](std::string_view piece) -> Status {
    pieces.emplace_back(piece);
    return {};
  };
  auto response = run(request);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(heads, 1);  // the redirects' heads are passed over
  EXPECT_EQ(response->head.status, 203);
  EXPECT_EQ(response->head.reason, "Non-Authoritative Information");
  EXPECT_EQ(response->head.url, "http://localhost:" + other_port + "/final");
  // 7 is the length of "arrived".
  EXPECT_EQ(response->head.content_length, 7u);
  int hops = 0;
  for (const auto& [name, value] : response->head.headers) {
    if (name == "X-Hop") {
      ++hops;
      EXPECT_EQ(value, "last");
    }
  }
  EXPECT_EQ(hops, 1);
  EXPECT_EQ(pieces, std::vector<std::string>{"arrived"});
  // When on_body is set, the body goes to the handler and response->body stays empty.
  EXPECT_TRUE(response->body.empty());  // the handler took it

  // Without a handler the body is gathered.
  auto gathered = run(get(other_.url("/final")));
  ASSERT_TRUE(gathered) << gathered.error().detail;
  EXPECT_EQ(gathered->body, "arrived");
}

TEST_F(HttpClientTest, TenRedirectsAtMost) {
  server_.route("/loop", handle([](const httplib::Request&, httplib::Response& res) {
                  res.set_redirect("/loop");
                }));
  auto response = run(get(server_.url("/loop")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::Transport);
  EXPECT_FALSE(response.error().head_received);
  // Eleven requests are the first one plus ten followed redirects; the next redirect is not
  // followed, and the error comes with no head received.
  EXPECT_EQ(server_.requests().size(), 11u);  // the request and ten redirects
}

TEST_F(HttpClientTest, StallLimitEndsATransferThatReceivesNothing) {
  server_.route("/stops", handle([&](const httplib::Request&, httplib::Response& res) {
                  res.set_chunked_content_provider("text/plain",
                                                   trickle(2, 10, milliseconds(0), false, stop_));
                }));
  server_.route("/steady", handle([&](const httplib::Request&, httplib::Response& res) {
                  res.set_chunked_content_provider("text/plain",
                                                   trickle(12, 1, kStall / 4, true, stop_));
                }));
  struct Case {
    const char* what;
    std::string url;
    // nullopt means the case expects success; true or false is the head_received flag of the
    // expected Stalled error.
    std::optional<bool> head_received;  // none: the transfer succeeds
  };
  const Case cases[] = {
      {"no answer at all", silent_.url("/x"), false},
      {"the body stops", server_.url("/stops"), true},
      // Slower in all than the stall limit, but never silent that long.
      {"slow and steady", server_.url("/steady"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto response = run(get(c.url, kStall));
    if (!c.head_received) {
      ASSERT_TRUE(response) << response.error().detail;
      EXPECT_EQ(response->body, std::string(12, 'x'));
      // The transfer outlasting the limit shows that the limit measures silence, not total time.
      EXPECT_GT(std::chrono::steady_clock::now() - started, kStall);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::Stalled);
    EXPECT_EQ(response.error().head_received, *c.head_received);
    EXPECT_EQ(response.error().detail, "no data received from " + c.url + " for 200 ms");
  }
}

TEST_F(HttpClientTest, ProcessStallLimitAppliesToRequestsThatSetNone) {
  // Sets the process-wide default; resetting the request's own stall_limit makes the request fall
  // back to it, which the 300 ms in the detail confirms.
  set_stall_limit_for_testing(milliseconds(300));
  HttpRequest request = get(silent_.url("/x"));
  request.stall_limit.reset();
  auto response = run(request);
  // Reset before the asserts, so that a failing check cannot leave the limit set for later tests.
  set_stall_limit_for_testing(std::nullopt);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().detail, "no data received from " + silent_.url("/x") + " for 300 ms");
}

TEST_F(HttpClientTest, BodyCapEndsATransferThatSendsMore) {
  const std::string body(1000, 'b');
  server_.route("/sized", serve(body));
  server_.route("/unsized", handle([&](const httplib::Request&, httplib::Response& res) {
                  res.set_chunked_content_provider("text/plain",
                                                   trickle(10, 100, milliseconds(0), true, stop_));
                }));
  struct Case {
    const char* what;
    std::string path;
    uint64_t cap;
    bool ok;
    size_t received_at_most;
  };
  // An announced length over the cap is refused before any body is passed on. An unannounced
  // stream of 10 × 100 bytes with cap 950 delivers at most 950 bytes before it ends with TooLarge.
  const Case cases[] = {
      {"announced, at the cap", "/sized", 1000, true, 1000},
      {"announced, past the cap", "/sized", 999, false, 0},
      {"not announced, at the cap", "/unsized", 1000, true, 1000},
      {"not announced, past the cap", "/unsized", 950, false, 950},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t received = 0;
    HttpRequest request = get(server_.url(c.path));
    request.max_body_bytes = c.cap;
    request.on_body = [&](std::string_view piece) -> Status {
      received += piece.size();
      return {};
    };
    auto response = run(request);
    // Checked before the branch, so that it holds for passing and failing cases alike.
    EXPECT_LE(received, c.received_at_most);
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().detail;
      EXPECT_EQ(received, 1000u);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::TooLarge);
    EXPECT_EQ(response.error().detail, "the response from " + server_.url(c.path) +
                                           " is larger than " + std::to_string(c.cap) + " bytes");
  }
}

TEST_F(HttpClientTest, CancelFlagEndsTheTransferFromAnotherThread) {
  std::atomic<bool> cancel{false};
  HttpRequest request = get(silent_.url("/x"));
  // A ten-minute stall limit leaves the cancel flag as the only thing that can end the request.
  request.stall_limit = std::chrono::minutes(10);
  request.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto response = run(request);
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::Cancelled);
  EXPECT_EQ(response.error().detail, "the request was cancelled");
  // Loosely bounded: the cancel is seen at the next look, not at a time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, ShutdownEndsRunningTransfersAndRefusesNewOnes) {
  // The shutdown holds for the rest of the process, so it runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    HttpRequest request = get(silent_.url("/x"));
    request.stall_limit = std::chrono::minutes(10);
    std::optional<Outcome> running;
    std::thread transfer([&] { running = http_request(request); });
    std::this_thread::sleep_for(milliseconds(200));
    // Cancels the running transfer, then waits up to 5 s for all transfers to end. The running
    // request must end with ShutDown, and a later request must be refused with ShutDown without
    // reaching server_.
    cancel_all_transfers();
    const bool ended = wait_for_transfers(std::chrono::seconds(5));
    transfer.join();
    const Outcome refused = http_request(get(server_.url("/any")));
    const bool ok = ended && running && !*running && running->error().kind == Kind::ShutDown &&
                    !refused && refused.error().kind == Kind::ShutDown &&
                    server_.requests().empty();
    std::fputs(ok ? "ended\n" : "still running\n", stderr);
    // _Exit ends the child without running destructors; EXPECT_EXIT checks both the exit code 0
    // and "ended" on stderr.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "ended");
}

TEST_F(HttpClientTest, HandlersEndTheTransferWithTheirOwnText) {
  server_.route("/missing", serve("not here", 404));
  server_.route("/file", serve(std::string(50000, 'f')));
  bool body_seen = false;
  HttpRequest refused = get(server_.url("/missing"));
  // A failure returned from on_head ends the transfer before any body reaches on_body, and the
  // handler's text becomes the detail.
  refused.on_head = [](const HttpHead& head) -> Status {
    return fail("status " + std::to_string(head.status));
  };
  refused.on_body = [&](std::string_view) -> Status {
    body_seen = true;
    return {};
  };
  auto by_head = run(refused);
  ASSERT_FALSE(by_head);
  EXPECT_EQ(by_head.error().kind, Kind::Handler);
  EXPECT_EQ(by_head.error().detail, "status 404");
  EXPECT_FALSE(body_seen);

  HttpRequest disk_full = get(server_.url("/file"));
  // The body handler fails on its first piece, so the error comes after the head arrived.
  disk_full.on_body = [](std::string_view) -> Status { return fail("no space left"); };
  auto by_body = run(disk_full);
  ASSERT_FALSE(by_body);
  EXPECT_EQ(by_body.error().kind, Kind::Handler);
  EXPECT_TRUE(by_body.error().head_received);
  EXPECT_EQ(by_body.error().detail, "no space left");
}

TEST_F(HttpClientTest, RequestsThatCannotGoOnTheWireAreRefusedUnsent) {
  struct Case {
    const char* what;
    std::function<void(HttpRequest&)> change;
    std::string detail;
  };
  // Each case changes one field of an otherwise valid GET; every one must be refused with its own
  // detail.
  const Case cases[] = {
      {"method with a line break", [](HttpRequest& r) { r.method = "GET\r\nX-Injected: 1"; },
       "method is not an HTTP token"},
      {"empty method", [](HttpRequest& r) { r.method = ""; }, "method is not an HTTP token"},
      {"header name with a blank",
       [](HttpRequest& r) {
         r.headers = {{"X A", "1"}};
       },
       "invalid header: X A"},
      {"header value with a line break",
       [](HttpRequest& r) {
         r.headers = {{"X-A", "1\r\nX-B: 2"}};
       },
       "invalid header: X-A"},
      {"URL with a NUL byte", [](HttpRequest& r) { r.url += std::string("\0x", 2); },
       "URL contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = get(server_.url("/any"));
    c.change(request);
    auto response = run(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::Refused);
    EXPECT_EQ(response.error().detail, c.detail);
  }
  // Checked once after all the cases: none of the refused requests reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, TotalTimeLimitEndsATransferThatKeepsSending) {
  server_.route("/endless", handle([&](const httplib::Request&, httplib::Response& res) {
                  res.set_chunked_content_provider("text/plain",
                                                   trickle(1000, 1, milliseconds(20), true, stop_));
                }));
  HttpRequest request = get(server_.url("/endless"));
  request.total_timeout = milliseconds(500);
  auto response = run(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::TimedOut);
  EXPECT_TRUE(response.error().head_received);
}

TEST(HttpToken, TokenCharactersOnly) {
  struct Case {
    std::string text;
    bool token;
  };
  // The first three are accepted. Empty text, a space, CR LF, "/", parentheses, ":", a non-ASCII
  // letter and an embedded NUL are each rejected.
  const Case cases[] = {
      {"GET", true},
      {"M-SEARCH", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"GE T", false},
      {"GET\r\n", false},
      {"a/b", false},
      {"(x)", false},
      {"x:", false},
      {"G\u00c9T", false},
      {std::string("G\0T", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_http_token(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace corvel::platform
