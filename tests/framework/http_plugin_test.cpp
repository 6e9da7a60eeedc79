/*
 * Drives the http plugin's fetch commands against a local httplib server, started in SetUp on a
 * free port and stopped in TearDown. A request takes three steps. fetch turns a client config into
 * a resource id. fetch_send performs the request and returns status, headers, final url and a new
 * id. fetch_read_body is then called on that id until a chunk carries the end marker. Tests cover
 * headers, bytes in and out, redirects, scope and header checks, method validation, connection
 * failure, cancel and a stalled server.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "framework/plugins/plugins.h"
#include "platform/http_client.h"
#include "support/silent_server.h"

namespace corvel::framework {
namespace {

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Echo", req.get_header_value("X-Token"));
      res.set_content("hello " + req.get_header_value("X-Token"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200000, 'x'), "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    // Answers any method with the method it saw.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/method") return httplib::Server::HandlerResponse::Unhandled;
      res.set_content(req.method, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binding with bind_to_any_port picks a free port. The wait loop that follows holds until
    // listening has begun, so the first request cannot arrive early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Pointers into plugin_.commands, which stays in place for the fixture's life.
    for (auto& command : plugin_.commands) commands_[std::string(command.name)] = &command;
  }
  void TearDown() override {
    // Resets the stall limit a test may have shortened, before the server stops.
    platform::set_stall_limit_for_testing(std::nullopt);
    server_.stop();
    thread_.join();
  }

  Reply call(const std::string& command, const Json& payload) {
    // Every call uses the scope at index 1 of the permission tables.
    PluginContext context{manifest_, events_, resources_, &scope_};
    return commands_.at(command)->run(payload, context);
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // fetch + fetch_send + every fetch_read_body; returns the send reply with "body" added.
  Json round_trip(const Json& client_config) {
    Reply rid = call("fetch", Json{{"clientConfig", client_config}});
    EXPECT_TRUE(rid.has_value()) << rid.error();
    Reply sent = call("fetch_send", Json{{"rid", *rid}});
    EXPECT_TRUE(sent.has_value()) << sent.error();
    std::string body;
    // The last byte of each chunk is a flag. A 1 marks the end, and that chunk must hold only that
    // byte; otherwise the flag is dropped and the rest appended, so a three-byte chunk adds two.
    // The count of 100 reads guards against a loop that never ends.
    for (int reads = 0;; ++reads) {
      Reply chunk = call("fetch_read_body", Json{{"rid", (*sent)["rid"]}});
      EXPECT_TRUE(chunk.has_value());
      EXPECT_LT(reads, 100);
      const auto bytes = chunk->get<std::vector<uint8_t>>();
      EXPECT_FALSE(bytes.empty());
      if (bytes.back() == 1) {
        EXPECT_EQ(bytes.size(), 1u);  // the end marker carries no data
        break;
      }
      body.append(bytes.begin(), bytes.end() - 1);
    }
    Json out = *sent;
    out["body"] = body;
    return out;
  }

  const unsigned char byte_[1] = {0};
  const EmbeddedAsset page_[1] = {{"/index.html", byte_, 1}};
  AppManifest manifest_ = build_generated_context(make_asset_table(page_, "'h'"));
  EventHub events_{[](std::string) {}};
  ResourceTable resources_;
  CommandScope scope_ = build_permission_tables().scopes.at(1);
  Plugin plugin_ = http_plugin();
  std::map<std::string, const PluginCommand*> commands_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpPluginTest, GetWithHeadersGivesStatusHeadersAndBody) {
  Json r = round_trip(Json{{"method", "GET"},
                           {"url", url("/hello")},
                           {"headers", Json::array({Json::array({"X-Token", "abc"})})},
                           {"data", nullptr}});
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["statusText"], "Created");
  EXPECT_EQ(r["url"], url("/hello"));
  EXPECT_EQ(r["body"], "hello abc");
  bool echoed = false;
  for (const auto& h : r["headers"]) echoed |= (h[0] == "X-Echo" && h[1] == "abc");
  EXPECT_TRUE(echoed);
}

TEST_F(HttpPluginTest, PostSendsTheBytesAndLargeBodiesArriveInChunks) {
  Json data = Json::array();
  // Bytes go as JSON numbers; 122 is 'z', so the echo is the four bytes 00 01 FF 7A, and the
  // explicit length 4 keeps the leading NUL in the string.
  for (int b : {0, 1, 255, 122}) data.push_back(b);
  Json r = round_trip(Json{{"method", "POST"}, {"url", url("/echo")}, {"data", data}});
  EXPECT_EQ(r["body"], std::string("\x00\x01\xff"
                                   "z",
                                   4));
  // All 200000 bytes must come back whole, across however many chunks it takes.
  EXPECT_EQ(
      round_trip(Json{{"method", "GET"}, {"url", url("/big")}})["body"].get<std::string>().size(),
      200000u);
}

TEST_F(HttpPluginTest, RedirectsAreFollowedAndTheFinalUrlReported) {
  Json r = round_trip(Json{{"method", "GET"}, {"url", url("/moved")}});
  // Status 201 and the url of /hello show that the redirect was followed and that the final url is
  // the one reported.
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["url"], url("/hello"));
}

TEST_F(HttpPluginTest, UrlsOutsideTheScopeAndBrokenHeadersAreRefused) {
  // These schemes are refused at fetch, before any id is issued.
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://x"}) {
    Reply r = call("fetch", Json{{"clientConfig", {{"method", "GET"}, {"url", bad}}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + bad);
  }
  // A CR LF inside a header value would start a second header line, so fetch refuses it.
  Reply injected =
      call("fetch", Json{{"clientConfig",
                          {{"method", "GET"},
                           {"url", url("/hello")},
                           {"headers", Json::array({Json::array({"X-A", "1\r\nX-B: 2"})})}}}});
  EXPECT_FALSE(injected.has_value());
}

TEST_F(HttpPluginTest, ConnectionFailureIsAnErrorAndCancelledIdsAreGone) {
  // Nothing is expected to listen on port 1. fetch still succeeds because no connection is made
  // until fetch_send.
  Reply rid =
      call("fetch", Json{{"clientConfig", {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}}}});
  ASSERT_TRUE(rid.has_value());
  Reply sent = call("fetch_send", Json{{"rid", *rid}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("error sending request for url (http://127.0.0.1:1/)"));

  Reply other = call("fetch", Json{{"clientConfig", {{"method", "GET"}, {"url", url("/hello")}}}});
  ASSERT_TRUE(other.has_value());
  // After cancel the id is gone, so sending it fails.
  EXPECT_TRUE(call("fetch_cancel", Json{{"rid", *other}}).has_value());
  EXPECT_FALSE(call("fetch_send", Json{{"rid", *other}}).has_value());
}

TEST_F(HttpPluginTest, MethodMustBeAnHttpToken) {
  struct Case {
    std::string method;
    bool accepted;
  };
  // Accepted methods use only letters, digits and !#$%&'*+-.^_`|~. Refused ones cover empty, CR or
  // LF, space and tab, separators, a non-ASCII letter and an embedded NUL.
  const Case cases[] = {
      {"GET", true},
      {"PATCH", true},
      {"M-SEARCH", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"GET\r\nX-Injected: 1", false},
      {"GET\n", false},
      {"GE T", false},
      {"G\tET", false},
      {"GET:", false},
      {"(GET)", false},
      {"a/b", false},
      {"G\u00c9T", false},  // UTF-8 letters are no token characters
      {std::string("GE\0T", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.method));
    Reply rid =
        call("fetch", Json{{"clientConfig", {{"method", c.method}, {"url", url("/method")}}}});
    if (!c.accepted) {
      ASSERT_FALSE(rid.has_value());
      EXPECT_EQ(rid.error(),
                "invalid args `clientConfig` for command `fetch`: method is not an HTTP token");
      continue;
    }
    ASSERT_TRUE(rid.has_value()) << rid.error();
    Reply sent = call("fetch_send", Json{{"rid", *rid}});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // The test server knows the standard methods only; those come back as they were sent.
    if (c.method != "GET" && c.method != "PATCH") continue;
    Reply chunk = call("fetch_read_body", Json{{"rid", (*sent)["rid"]}});
    ASSERT_TRUE(chunk.has_value());
    const auto bytes = chunk->get<std::vector<uint8_t>>();
    // The echoed method is short enough to arrive in one chunk; its final byte is the flag and is
    // dropped.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), c.method);
  }
  // A method that is not a string gets the same error as a malformed one.
  Reply not_text = call("fetch", Json{{"clientConfig", {{"method", 7}, {"url", url("/method")}}}});
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(),
            "invalid args `clientConfig` for command `fetch`: method is not an HTTP token");
}

TEST_F(HttpPluginTest, SendFailsWhenTheServerStallsAndNamesTheUrl) {
  // Shortens the stall limit to 300 ms, the figure the expected error names; TearDown resets it.
  platform::set_stall_limit_for_testing(std::chrono::milliseconds(300));
  corvel::testing::SilentServer silent;
  const std::string silent_url = silent.url("/never");
  Reply rid = call("fetch", Json{{"clientConfig", {{"method", "GET"}, {"url", silent_url}}}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  // finish_within bounds the call at 20 s and is given a callback that closes the silent server. A
  // missing stall check then fails the test instead of hanging it.
  auto sent = corvel::testing::finish_within<Reply>(
      std::chrono::seconds(20),
      [&] {
        return call("fetch_send", Json{{"rid", *rid}});
      },
      [&] { silent.close(); });
  ASSERT_TRUE(sent.has_value()) << "still waiting after 20 s";
  ASSERT_FALSE(sent->has_value());
  // The url appears twice in the error: once in the send prefix and once in the stall message.
  EXPECT_EQ(sent->error(), "error sending request for url (" + silent_url +
                               "): no data received from " + silent_url + " for 300 ms");
}

}  // namespace
}  // namespace corvel::framework
