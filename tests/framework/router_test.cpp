/*
 * Tests drive the Router through a Harness that owns the manifest, event hub, state, resource
 * table and executor the Router is built on, and that turns each reply callback into a future. The
 * Router cases check the reply text for every way a request can end: allowed, refused by ACL,
 * unknown, failing inside a command, malformed, nested too deep or holding a lone surrogate. They
 * also check that reading happens off the caller's thread and that commands start and are answered
 * in the order they were sent. The EventHub cases check per-thread emit order and listen/unlisten
 * through the event plugin, and a ResourceTable case checks ids and typed lookups.
 */
#include "framework/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

// A one-entry asset table, a one-byte /index.html, is enough for make_asset_table and
// build_generated_context to build a manifest.
const unsigned char one_byte[] = {0};
const EmbeddedAsset page[] = {{"/index.html", one_byte, 1}};

// A small stand-in for the application's commands (the router knows none of them by name):
// "check_node_version" answers whether `versionStr` is "v22.1.0", "set_mirror" wants a `url`
// and answers as the application's argument reader does without one, "write_terminal" answers
// null. Each runs on the short lane.
CommandHandler fake_commands() {
  // The lane lookup is how the Router tells known commands from unknown ones: nullopt for any
  // other name is what yields the "Command no_such_command not found" reply expected below.
  return {
      .lane = [](std::string_view name) -> std::optional<Lane> {
        if (name == "check_node_version" || name == "set_mirror" || name == "write_terminal") {
          return kShortLane;
        }
        return std::nullopt;
      },
      .dispatch =
          [](const CommandRequest& request, EventSink&, ManagedState&, const ReplyFn& reply) {
            // Any payload that is not a JSON object (another alternative of the variant, or a
            // non-object Json) returns false without replying; every other path replies exactly
            // once and returns true.
            const Json* payload = std::get_if<Json>(&request.payload);
            if (payload == nullptr || !payload->is_object()) return false;
            if (request.name == "check_node_version") {
              // value() with a default of "" makes a missing versionStr answer false instead of
              // throwing; the surrogate-pair row below also answers false because its text is not
              // "v22.1.0".
              reply(Json(payload->value("versionStr", "") == "v22.1.0"));
            } else if (request.name == "set_mirror" && !payload->contains("url")) {
              // The text must match byte for byte the set_mirror row of the first Router test,
              // which sends {"tool":"npm"} with no url.
              reply(
                  fail("invalid args `url` for command `set_mirror`: command set_mirror "
                       "missing required key url"));
            } else {
              reply(Json(nullptr));
            }
            return true;
          },
  };
}

// Members are built in declaration order, so manifest, events, state, resources and executor all
// exist before router, whose constructor takes references to them; router is also destroyed first.
// Moving router above them would hand it objects that are not yet constructed.
struct Harness {
  AppManifest manifest = build_generated_context(make_asset_table(page, "'h'"));
  std::mutex scripts_mutex;
  std::vector<std::string> scripts;
  // scripts is guarded by scripts_mutex because emit is called from four threads at once in the
  // EventHub ordering test.
  EventHub events{[this](std::string s) {
    std::lock_guard lock(scripts_mutex);
    scripts.push_back(std::move(s));
  }};
  ManagedState state;
  ResourceTable resources;
  Executor executor;
  Router router;

  explicit Harness(std::vector<Plugin> extra = {}, CommandHandler commands = fake_commands())
      : router(manifest, with_core(std::move(extra)), std::move(commands), events, state, resources,
               executor) {}

  // Extra plugins go after the core ones, so a test adds its own plugin (http, dialog) without
  // losing the event or app plugins.
  static std::vector<Plugin> with_core(std::vector<Plugin> extra) {
    auto plugins = core_plugins();
    for (auto& p : extra) plugins.push_back(std::move(p));
    return plugins;
  }

  // Sends one request; the future holds its reply. Fails the test on a second reply.
  std::future<Reply> send(std::string_view message, RequestOrigin origin = {}) {
    // count and promise are shared so the callback stays valid after send returns, since the
    // Router may reply later from another thread. A second reply is reported as a failure instead
    // of calling set_value again, which would throw on an already-satisfied promise.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    router.handle(std::string(message), origin, [count, promise](Reply r) {
      if (count->fetch_add(1) == 0) {
        promise->set_value(std::move(r));
      } else {
        ADD_FAILURE() << "a request got a second reply";
      }
    });
    return future;
  }

  // Sends one request and waits for its reply.
  Reply call(std::string_view message, RequestOrigin origin = {}) {
    auto future = send(message, origin);
    // The bounded wait turns a missing reply into a reported failure after ten seconds.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

std::string request(std::string_view cmd, std::string_view payload = "{}") {
  // No escaping is done: cmd and payload must already be valid JSON pieces. For example
  // request("x") gives {"cmd":"x","payload":{}}.
  return "{\"cmd\":\"" + std::string(cmd) + "\",\"payload\":" + std::string(payload) + "}";
}

TEST(Router, RepliesOnceWithTheRightTextForEveryKindOfRequest) {
  Harness h;
  const struct {
    std::string message;
    bool ok;
    Json expect;
  } rows[] = {
      {request("plugin:app|version"), true, "0.3.1"},
      {request("plugin:shell|execute"), false, "Command plugin:shell|execute not allowed by ACL"},
      {request("plugin:clipboard-manager|read_image"), false,
       "Command plugin:clipboard-manager|read_image not allowed by ACL"},
      {request("plugin:store|get"), false, "plugin:store|get is not supported by this program"},
      {request("no_such_command"), false, "Command no_such_command not found"},
      {request("set_mirror", R"({"tool":"npm"})"), false,
       "invalid args `url` for command `set_mirror`: command set_mirror missing required key url"},
      {"not json", false, "invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Reply reply = h.call(row.message);
    // ASSERT ends the loop on a mismatch so the next line never reads the value of an error or the
    // error of a value.
    ASSERT_EQ(reply.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*reply, row.expect);
    } else {
      EXPECT_EQ(reply.error(), row.expect.get<std::string>());
    }
  }
}

TEST(Router, RequestsFromOtherPagesOrWindowsAreRefused) {
  Harness h;
  // Only local_page is cleared; both a plugin command and the application's own command get the
  // same ACL refusal.
  RequestOrigin remote;
  remote.local_page = false;
  EXPECT_EQ(h.call(request("plugin:app|version"), remote).error(),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(h.call(request("check_node_version", R"({"versionStr":"v22.1.0"})"), remote).error(),
            "Command check_node_version not allowed by ACL");
  // This origin is a local page and differs only in its window and webview labels.
  RequestOrigin other_window;
  other_window.window_label = "settings";
  other_window.webview_label = "settings";
  EXPECT_EQ(h.call(request("plugin:app|version"), other_window).error(),
            "Command plugin:app|version not allowed by ACL");
}

TEST(Router, PluginCommandsGetTheirGrantsScopeAndThrowingCommandsStillReplyOnce) {
  const CommandScope* seen_scope = nullptr;
  // fetch runs on the Long lane and records the scope it is handed. fetch_send throws, and the
  // test expects that exception to come back as the error "plugin:http|fetch_send failed: boom",
  // with send's counter catching any second reply.
  Plugin http{"http",
              {{"fetch", Execution::Long,
                [&](const Json&, PluginContext& c) -> Reply {
                  seen_scope = c.scope;
                  return Json(7);
                }},
               {"fetch_send", Execution::Short,
                [](const Json&, PluginContext&) -> Reply { throw std::runtime_error("boom"); }}}};
  Harness h({http});
  EXPECT_EQ(*h.call(request("plugin:http|fetch")), Json(7));
  ASSERT_NE(seen_scope, nullptr);
  // The scope granted to the http plugin must admit an https address.
  EXPECT_TRUE(scope_allows_url(*seen_scope, "https://example.com/"));
  EXPECT_EQ(h.call(request("plugin:http|fetch_send")).error(),
            "plugin:http|fetch_send failed: boom");
}

// `depth` arrays, one inside the other.
std::string nested_arrays(int depth) {
  // For example nested_arrays(2) is "[[]]".
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// `depth` objects, one inside the other: {"a":{"a":...{}}}.
std::string nested_objects(int depth) {
  std::string text;
  // The loop opens depth-1 objects, "{}" is the innermost, then depth-1 braces close them: depth 3
  // gives {"a":{"a":{}}}. It expects a depth of at least 1.
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(static_cast<size_t>(depth - 1), '}');
  return text;
}

TEST(Router, MessagesNestedPastTheLimitAreRefusedBeforeAnythingRuns) {
  Harness h({dialog_plugin()});
  const std::string refused = "invalid request: nested deeper than 512 levels";
  // The message itself is one level, its payload a second.
  auto node_version = [](const std::string& extra) {
    // Depth counts as message object 1, payload object 2, then the arrays. nested_arrays(510) puts
    // the innermost array at level 512 and passes; 511 reaches 513 and is refused.
    return request("check_node_version", R"({"versionStr":"v22.1.0","extra":)" + extra + "}");
  };
  const struct {
    const char* name;
    std::string message;
    std::string expect;  // the reply's value, or "error: " and its text
  } rows[] = {
      {"at the limit", node_version(nested_arrays(510)), "true"},
      {"one past the limit", node_version(nested_arrays(511)), "error: " + refused},
      {"own command, payload 20,000 deep", node_version(nested_arrays(20000)), "error: " + refused},
      {"dialog options 20,000 deep",
       request("plugin:dialog|open", R"({"options":)" + nested_objects(20000) + "}"),
       "error: " + refused},
  };
  for (const auto& row : rows) {
    const Reply reply = h.call(row.message);
    // The same formatting as shown() below: the dumped value, or "error: " and the message.
    EXPECT_EQ(reply ? reply->dump() : "error: " + reply.error(), row.expect) << row.name;
  }
}

// The reply's value, or "error: " and its text.
std::string shown(const Reply& reply) {
  return reply ? reply->dump() : "error: " + reply.error();
}

TEST(Router, AMalformedRequestKeepsItsTextAndALoneSurrogateIsNamed) {
  Harness h;
  const std::string malformed =
      "error: invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}";
  const std::string lone = "error: invalid request: lone surrogate in a string";
  const struct {
    const char* name;
    std::string message;
    std::string expect;
  } rows[] = {
      {"high surrogate alone in the name", R"({"cmd":"\ud800"})", lone},
      {"low surrogate alone in the text",
       request("write_terminal", R"({"id":1,"data":"a\udc00b"})"), lone},
      {"high surrogate before a letter",
       request("write_terminal", R"({"id":1,"data":"\ud800\u0041"})"), lone},
      {"two high surrogates", request("write_terminal", R"({"id":1,"data":"\ud800\ud800x"})"),
       lone},
      {"high surrogate alone in a key", request("write_terminal", R"({"\udbff":1})"), lone},
      {"a pair is a character", request("check_node_version", R"({"versionStr":"\ud83d\ude00"})"),
       "false"},
      {"cut short", R"({"cmd":"write_terminal","payload":{)", malformed},
      {"text after the request", R"({"cmd":"check_node_version"} x)", malformed},
      {"unknown escape", R"({"cmd":"a\qb"})", malformed},
      {"short \\u escape", R"({"cmd":"\u12"})", malformed},
      {"name not a string", R"({"cmd":7})", malformed},
      {"an array", R"(["check_node_version"])", malformed},
  };
  for (const auto& row : rows) EXPECT_EQ(shown(h.call(row.message)), row.expect) << row.name;
}

// A text that the page builds by hand may hold a lone surrogate itself, not as a \u escape. The
// engine's conversion of the page's string to UTF-8 (jsc_value_to_string_as_bytes) stops right
// before it: '{"cmd":"x","payload":{"a":"\uD800"}}' arrives as the 27 bytes
// '{"cmd":"x","payload":{"a":"'. Each row is the page's string and the bytes that arrive.
TEST(Router, ARawLoneSurrogateIsNamedAsTheEngineHandsItOver) {
  Harness h;
  const std::string malformed =
      "error: invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}";
  const std::string lone = "error: invalid request: lone surrogate in a string";
  const struct {
    const char* page;
    std::string arrives;
    std::string expect;
  } rows[] = {
      {R"({"cmd":"x","payload":{"a":"\uD800"}})", R"({"cmd":"x","payload":{"a":")", lone},
      {R"({"cmd":"write_terminal","payload":{"id":1,"data":"ab\uDC00cd"}})",
       R"({"cmd":"write_terminal","payload":{"id":1,"data":"ab)", lone},
      {R"({"cmd":"write_terminal","payload":{"id":1,"data":"中文\uD800"}})",
       R"({"cmd":"write_terminal","payload":{"id":1,"data":"中文)", lone},
      {R"({"cmd":"write_terminal","payload":{"id":1,"data":"😀\uD800😀"}})",
       R"({"cmd":"write_terminal","payload":{"id":1,"data":"😀)", lone},
      {R"({"cmd":"\uD800"})", R"({"cmd":")", lone},
      {R"({"cmd":"write_terminal","payload":{"\uDBFF":1}})",
       R"({"cmd":"write_terminal","payload":{")", lone},
      // Outside a string the text is no request with or without it.
      {R"({"cmd":"write_terminal","payload":\uD800{}})", R"({"cmd":"write_terminal","payload":)",
       malformed},
      {R"(\uD800{"cmd":"x"})", "", malformed},
  };
  // Only arrives is sent; page labels the failure. Text cut off inside an open string must be
  // named as a lone surrogate, while text cut off outside a string, or empty text, gets the
  // generic message.
  for (const auto& row : rows) EXPECT_EQ(shown(h.call(row.arrives)), row.expect) << row.page;
}

// The caller is the window's thread: it hands the text on and goes on, so a request that takes
// long to read (a large paste) holds up neither drawing nor the page.
TEST(Router, TheCallerGoesOnBeforeTheRequestIsReadAndReadingHappensElsewhere) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  // A shared_future lets the lookup, running on whatever thread reads the request, wait on the
  // release made by the test thread.
  const std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::thread::id> lookups;
  std::atomic<bool> lookup_waited_out{false};
  // The lane is looked up once the request is read (it needs the name). The first lookup holds
  // the reading until the test lets it go; on the caller's thread it would hold the caller.
  CommandHandler commands{
      .lane = [&](std::string_view) -> std::optional<Lane> {
        {
          const std::lock_guard lock(mutex);
          lookups.push_back(std::this_thread::get_id());
        }
        // lookup_waited_out is set only if five seconds pass without release, which would mean the
        // handle() calls below were stuck behind this lookup.
        if (released.wait_for(5s) != std::future_status::ready) lookup_waited_out = true;
        return kShortLane;
      },
      .dispatch =
          [](const CommandRequest& request, EventSink&, ManagedState&, const ReplyFn& reply) {
            reply(Json(request.name));
            return true;
          },
  };
  Harness h({}, commands);
  std::vector<std::future<Reply>> replies;
  replies.push_back(h.send(request("first")));
  // A payload of 1 << 20 characters: one MiB to read, still parsed after the first request.
  replies.push_back(h.send(request("second", R"({"data":")" + std::string(1 << 20, 'x') + "\"}")));
  replies.push_back(h.send("not json"));
  // 600 levels of arrays inside the payload, past the 512 limit.
  replies.push_back(h.send(request("third", nested_arrays(600))));
  // Every handle() returned while the first request was still being read, and none of the
  // requests has been answered, not even those refused for what their text holds.
  EXPECT_FALSE(lookup_waited_out);
  // wait_for(0s) checks, without blocking, that no reply has come yet.
  for (auto& reply : replies) EXPECT_NE(reply.wait_for(0s), std::future_status::ready);
  release.set_value();

  std::vector<std::string> got;
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    got.push_back(shown(reply.get()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "\"first\"", "\"second\"",
                     "error: invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}",
                     "error: invalid request: nested deeper than 512 levels"}));
  const std::lock_guard lock(mutex);
  // Exactly two lookups: "first" and "second". The malformed and too-deep requests are refused
  // before any name is looked up, and each lookup ran off the test's thread.
  ASSERT_EQ(lookups.size(), 2u);
  for (const std::thread::id id : lookups) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Router, ABurstOfRequestsStartsAndIsAnsweredInTheOrderItWasSent) {
  // Large requests between small ones: a small one read sooner must not start sooner.
  constexpr int kRequests = 120;
  std::mutex mutex;
  std::vector<int> started;
  std::vector<int> answered;
  CommandHandler commands{
      .lane = [](std::string_view) -> std::optional<Lane> { return kShortLane; },
      .dispatch =
          [&](const CommandRequest& request, EventSink&, ManagedState&, const ReplyFn& reply) {
            const Json& payload = std::get<Json>(request.payload);
            {
              const std::lock_guard lock(mutex);
              started.push_back(payload["n"].get<int>());
            }
            reply(payload["n"]);
            return true;
          },
  };
  Harness h({}, commands);
  std::vector<std::string> messages;
  for (int n = 0; n < kRequests; ++n) {
    // Every third request carries 256 << 10 = 262144 bytes of data and the others 8, so reading
    // times differ; started and answered must still both read 0 to 119.
    const size_t size = n % 3 == 0 ? size_t{256} << 10 : 8;
    messages.push_back(
        request(n % 2 == 0 ? "write_terminal" : "check_node_version",
                fmt::format(R"({{"n":{},"data":"{}"}})", n, std::string(size, 'x'))));
  }
  std::vector<std::future<void>> done;
  for (const std::string& message : messages) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    // handle() is called directly rather than through send so each callback appends to answered in
    // arrival order, with -1 marking an error reply.
    h.router.handle(message, {}, [&, promise](Reply reply) {
      {
        const std::lock_guard lock(mutex);
        answered.push_back(reply ? reply->get<int>() : -1);
      }
      promise->set_value();
    });
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<int> sent(kRequests);
  std::iota(sent.begin(), sent.end(), 0);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(started, sent);
  EXPECT_EQ(answered, sent);
}

TEST(EventHub, EventsReachThePageInEmitOrderFromManyThreads) {
  Harness h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 50; ++i) h.events.emit("e-" + std::to_string(t), Json{{"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 50 emits gives 200 scripts; scripts holds one string per emit, unbatched.
  ASSERT_EQ(h.scripts.size(), 200u);
  // Per emitting thread, the order is kept.
  for (int t = 0; t < 4; ++t) {
    int next = 0;
    // For each thread, the scripts carrying its event name must hold i = 0, 1, ... 49 in that
    // order.
    const std::string marker = "\"e-" + std::to_string(t) + "\"";
    for (const std::string& s : h.scripts) {
      if (s.find(marker) == std::string::npos) continue;
      EXPECT_NE(s.find("{\"i\":" + std::to_string(next) + "}"), std::string::npos) << s;
      ++next;
    }
    EXPECT_EQ(next, 50);
  }
  // Each emitted script begins with the ["event", tuple, the same form the page batch test
  // expects.
  EXPECT_EQ(h.scripts.front().rfind("[\"event\",", 0), 0u);
}

TEST(EventHub, ListenAndUnlistenThroughThePlugin) {
  Harness h;
  // listen answers an unsigned id, which is passed back as eventId; unlisten then answers null.
  Reply id =
      h.call(request("plugin:event|listen",
                     R"({"event":"terminal-output-1","target":{"kind":"Any"},"handler":3})"));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->is_number_unsigned());
  EXPECT_EQ(*h.call(request("plugin:event|unlisten",
                            R"({"event":"terminal-output-1","eventId":)" + id->dump() + "}")),
            Json(nullptr));
}

TEST(ResourceTable, IdsAreNotReusedAndTypesAreChecked) {
  struct A : Resource {};
  struct B : Resource {};
  ResourceTable table;
  // Ids differ, get<T> gives null when the stored object is not a T, close succeeds only once, and
  // a later add gets an id above every earlier one, so a closed id is not handed out again.
  const uint32_t a = table.add(std::make_shared<A>());
  const uint32_t b = table.add(std::make_shared<B>());
  EXPECT_NE(a, b);
  EXPECT_NE(table.get<A>(a), nullptr);
  EXPECT_EQ(table.get<B>(a), nullptr);
  EXPECT_TRUE(table.close(a));
  EXPECT_FALSE(table.close(a));
  EXPECT_GT(table.add(std::make_shared<A>()), b);
}

}  // namespace
}  // namespace corvel::framework
