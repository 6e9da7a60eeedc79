#include "framework/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/startup.h"
#include "commands/terminal/terminal_state.h"
#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

const unsigned char one_byte[] = {0};
const EmbeddedAsset page[] = {{"/index.html", one_byte, 1}};

struct Harness {
  AppManifest manifest = build_generated_context(make_asset_table(page, "'h'"));
  std::mutex scripts_mutex;
  std::vector<std::string> scripts;
  EventHub events{[this](std::string s) {
    std::lock_guard lock(scripts_mutex);
    scripts.push_back(std::move(s));
  }};
  ManagedState state;
  ResourceTable resources;
  Executor executor;
  Router router;

  explicit Harness(std::vector<Plugin> extra = {})
      : router(manifest, with_core(std::move(extra)), command_handler(), events, state, resources,
               executor) {
    EXPECT_TRUE(state.add(terminal::new_terminal_state()));
  }

  static std::vector<Plugin> with_core(std::vector<Plugin> extra) {
    auto plugins = core_plugins();
    for (auto& p : extra) plugins.push_back(std::move(p));
    return plugins;
  }

  // Sends one request and waits for its reply; fails the test on a second reply.
  Reply call(std::string_view message, RequestOrigin origin = {}) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    router.handle(message, origin, [count, promise](Reply r) {
      if (count->fetch_add(1) == 0) {
        promise->set_value(std::move(r));
      } else {
        ADD_FAILURE() << "a request got a second reply";
      }
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

std::string request(std::string_view cmd, std::string_view payload = "{}") {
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
      {request("plugin:store|get"), false, "plugin:store|get is not available yet"},
      {request("no_such_command"), false, "Command no_such_command not found"},
      {request("set_mirror", R"({"tool":"npm"})"), false,
       "invalid args `url` for command `set_mirror`: command set_mirror missing required key url"},
      {"not json", false, "invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Reply reply = h.call(row.message);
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
  RequestOrigin remote;
  remote.local_page = false;
  EXPECT_EQ(h.call(request("plugin:app|version"), remote).error(),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(h.call(request("check_node_version", R"({"versionStr":"v22.1.0"})"), remote).error(),
            "Command check_node_version not allowed by ACL");
  RequestOrigin other_window;
  other_window.window_label = "settings";
  other_window.webview_label = "settings";
  EXPECT_EQ(h.call(request("plugin:app|version"), other_window).error(),
            "Command plugin:app|version not allowed by ACL");
}

TEST(Router, PluginCommandsGetTheirGrantsScopeAndThrowingCommandsStillReplyOnce) {
  const CommandScope* seen_scope = nullptr;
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
  EXPECT_TRUE(scope_allows_url(*seen_scope, "https://example.com/"));
  EXPECT_EQ(h.call(request("plugin:http|fetch_send")).error(),
            "plugin:http|fetch_send failed: boom");
}

// `depth` arrays, one inside the other.
std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// `depth` objects, one inside the other: {"a":{"a":...{}}}.
std::string nested_objects(int depth) {
  std::string text;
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
    EXPECT_EQ(reply ? reply->dump() : "error: " + reply.error(), row.expect) << row.name;
  }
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
  ASSERT_EQ(h.scripts.size(), 200u);
  // Per emitting thread, the order is kept.
  for (int t = 0; t < 4; ++t) {
    int next = 0;
    const std::string marker = "\"e-" + std::to_string(t) + "\"";
    for (const std::string& s : h.scripts) {
      if (s.find(marker) == std::string::npos) continue;
      EXPECT_NE(s.find("{\"i\":" + std::to_string(next) + "}"), std::string::npos) << s;
      ++next;
    }
    EXPECT_EQ(next, 50);
  }
  EXPECT_EQ(h.scripts.front().rfind("[\"event\",", 0), 0u);
}

TEST(EventHub, ListenAndUnlistenThroughThePlugin) {
  Harness h;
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
