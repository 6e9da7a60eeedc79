/*
 * Drives the store plugin end to end through the router, sending JSON command messages and
 * checking both the replies and the files written under a temporary data folder. The fixture
 * builds a router from a minimal manifest, the core plugins plus the store plugin, and its own
 * event hub, state, resource table and executor; each test then talks to it only through call and
 * ok. The tests cover saving on each change and file permissions, one resource id per loaded file
 * name, explicit save and reload with autoSave off, refusal of bad names, arguments and file
 * contents, and a failed write that keeps the value in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "framework/plugins/plugins.h"
#include "framework/router.h"
#include "support/temp_home.h"

namespace corvel::framework {
namespace {

namespace fs = std::filesystem;
using corvel::testing::read_text;
using corvel::testing::write_text;

// A single zero byte served as /index.html is enough of an asset table for build_generated_context
// to produce a manifest; the page's contents play no part in these tests.
const unsigned char one_byte[] = {0};
const EmbeddedAsset page[] = {{"/index.html", one_byte, 1}};

// The store plugin behind the bridge, with its data folder under a temporary home.
class StorePluginTest : public corvel::testing::TempHomeTest {
 protected:
  // Points XDG_DATA_HOME at a folder under the temporary home, so the store resolves its files
  // under folder_ rather than under the real user's data folder.
  corvel::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home_ / "data").string()};
  AppManifest manifest_ = build_generated_context(make_asset_table(page, "'h'"));
  // Events emitted by plugins are dropped; no test here looks at them.
  EventHub events_{[](std::string) {}};
  ManagedState state_;
  ResourceTable resources_;
  Executor executor_;
  // Members are built in declaration order, so the router must come after every object it
  // receives; moving it above them would hand it references to objects not yet constructed.
  Router router_{manifest_, plugins(), {}, events_, state_, resources_, executor_};
  // The folder every relative store path is resolved against; tests read files here directly to
  // see what the plugin wrote.
  const fs::path folder_ = home_ / "data" / "com.quorvane.app";

  static std::vector<Plugin> plugins() {
    auto all = core_plugins();
    all.push_back(store_plugin());
    return all;
  }

  // Sends one store command as the router's JSON message, addressed as plugin:store|<command>, and
  // blocks until the reply callback fires; the promise carries the reply across if the router
  // answers from another thread, and the ten-second wait turns a reply that never comes into a
  // test failure.
  Reply call(std::string_view command, const Json& payload = Json::object()) {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    router_.handle(
        Json{{"cmd", "plugin:store|" + std::string(command)}, {"payload", payload}}.dump(),
        RequestOrigin{}, [&](Reply r) { promise.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  // A command that must succeed; its value.
  Json ok(std::string_view command, const Json& payload = Json::object()) {
    Reply reply = call(command, payload);
    EXPECT_TRUE(reply.has_value()) << command << ": " << reply.error();
    // A failed command yields a placeholder string, so later comparisons fail with a readable
    // value instead of throwing.
    return reply.value_or(Json("<failed>"));
  }

  // Parsing with exceptions off makes an unreadable or missing file show up as a failed comparison
  // rather than ending the test.
  Json file_json(const fs::path& file) { return Json::parse(read_text(file), nullptr, false); }
};

TEST_F(StorePluginTest, ChangesReachTheFileAtOnceAndEveryReadSeesThem) {
  // Defaults are visible to reads straight after load, and the reply is the store's resource id,
  // an unsigned number that every later command takes.
  const Json rid =
      ok("load", {{"path", "settings.json"}, {"options", {{"defaults", {{"theme", "dark"}}}}}});
  ASSERT_TRUE(rid.is_number_unsigned());
  const fs::path file = folder_ / "settings.json";
  // get answers a pair [value, found]; here the value comes from the defaults.
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "theme"}}), Json::array({"dark", true}));
  EXPECT_FALSE(fs::exists(file)) << "loading writes nothing";

  // With the default auto-save, set writes the whole store to the file before replying,
  // pretty-printed with two-space indents and a trailing newline, keys in the order they were
  // first set.
  EXPECT_EQ(ok("set", {{"rid", rid}, {"key", "lang"}, {"value", {{"code", "zh-CN"}}}}), Json());
  EXPECT_EQ(file_json(file), Json::parse(R"({"theme":"dark","lang":{"code":"zh-CN"}})"));
  EXPECT_EQ(read_text(file),
            "{\n  \"theme\": \"dark\",\n  \"lang\": {\n    \"code\": \"zh-CN\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The store file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first save made the data folder, which holds the web view's storage too: the user's alone.
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // Masking with 07777 also checks that no setuid, setgid or sticky bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::parse(R"(["theme","lang"])"));
  EXPECT_EQ(ok("values", {{"rid", rid}}), Json::parse(R"(["dark",{"code":"zh-CN"}])"));
  EXPECT_EQ(ok("entries", {{"rid", rid}}),
            Json::parse(R"([["theme","dark"],["lang",{"code":"zh-CN"}]])"));
  EXPECT_EQ(ok("length", {{"rid", rid}}), Json(2));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "lang"}}), Json(true));
  // A missing key and a key holding null both give a null value; only the second element tells
  // them apart, as the next two calls show.
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "absent"}}), Json::array({nullptr, false}));
  EXPECT_EQ(ok("set", {{"rid", rid}, {"key", "none"}, {"value", nullptr}}), Json());
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "none"}}), Json::array({nullptr, true}));

  // delete reports whether the key was there, so a second delete of the same key gives false.
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "lang"}}), Json(true));
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "lang"}}), Json(false));
  EXPECT_EQ(file_json(file), Json::parse(R"({"theme":"dark","none":null})"));
  EXPECT_EQ(ok("clear", {{"rid", rid}}), Json());
  EXPECT_EQ(file_json(file), Json::object());
  // After clear the file holds {}; reset puts the load-time defaults back and the file follows
  // with {"theme":"dark"}.
  EXPECT_EQ(ok("reset", {{"rid", rid}}), Json());
  EXPECT_EQ(file_json(file), Json::parse(R"({"theme":"dark"})"));
}

TEST_F(StorePluginTest, AFileIsLoadedOnceAndKnownByItsNameUntilClosed) {
  // Before any load, get_store finds nothing and answers null.
  EXPECT_EQ(ok("get_store", {{"path", "a.json"}}), Json());
  const Json a = ok("load", {{"path", "a.json"}});
  // A path with a folder part is allowed; the folder is created on the first save, as the file
  // check below shows.
  const Json b = ok("load", {{"path", "nested/b.json"}});
  EXPECT_NE(a, b);
  // Loading a name already loaded hands back the same resource id rather than a second store.
  EXPECT_EQ(ok("load", {{"path", "a.json"}}), a);
  EXPECT_EQ(ok("get_store", {{"path", "a.json"}}), a);
  ok("set", {{"rid", b}, {"key", "k"}, {"value", 1}});
  EXPECT_EQ(file_json(folder_ / "nested" / "b.json"), Json::parse(R"({"k":1})"));
  // Changes through b do not show in a: each file name has its own entries.
  EXPECT_EQ(ok("length", {{"rid", a}}), Json(0));

  std::promise<Reply> closed;
  // Closing goes through the resources plugin, not the store plugin; afterwards the name and the
  // id are both forgotten, and loading the name again gives a fresh id.
  router_.handle(Json{{"cmd", "plugin:resources|close"}, {"payload", {{"rid", a}}}}.dump(),
                 RequestOrigin{}, [&](Reply r) { closed.set_value(std::move(r)); });
  EXPECT_EQ(closed.get_future().get(), Json());
  EXPECT_EQ(ok("get_store", {{"path", "a.json"}}), Json());
  EXPECT_EQ(call("keys", {{"rid", a}}).error(),
            "resource id " + a.dump() + " is not a loaded store");
  EXPECT_NE(ok("load", {{"path", "a.json"}}), a);
}

TEST_F(StorePluginTest, WithoutAutoSaveOnlySaveWritesAndReloadDropsWhatWasNotSaved) {
  // The file exists before load, so its entries are read in.
  write_text(folder_ / "s.json", R"({"kept": true})");
  const Json rid = ok("load", {{"path", "s.json"}, {"options", {{"autoSave", false}}}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "kept"}}), Json::array({true, true}));
  ok("set", {{"rid", rid}, {"key", "new"}, {"value", "x"}});
  // With autoSave false, set changes only memory; the file still holds what it held at load.
  EXPECT_EQ(file_json(folder_ / "s.json"), Json::parse(R"({"kept":true})"));
  // reload replaces the in-memory entries with the file's, dropping the unsaved key.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "new"}}), Json(false));
  ok("set", {{"rid", rid}, {"key", "new"}, {"value", "y"}});
  ok("save", {{"rid", rid}});
  EXPECT_EQ(file_json(folder_ / "s.json"), Json::parse(R"({"kept":true,"new":"y"})"));

  // Another writer changed the file: reload takes its entries.
  write_text(folder_ / "s.json", R"({"other": 2})");
  // The entries after reload are exactly the file's: keys saved earlier are gone, not merged.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::parse(R"([["other",2]])"));
}

TEST_F(StorePluginTest, BadNamesArgumentsAndFilesAreRefusedAndChangeNothing) {
  write_text(folder_ / "list.json", "[1, 2]");
  write_text(folder_ / "broken.json", "{");
  // 600 nested arrays inside an object make 601 levels, past the 512 the error names, although the
  // file itself is well-formed JSON.
  write_text(folder_ / "deep.json",
             "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}");
  struct Case {
    const char* command;
    Json payload;
    std::string error;
  };
  // Each case must fail with exactly this message: argument errors name the key and the command,
  // file errors name the full path; a path must be relative, non-empty, free of .. parts and not
  // end in a slash, and a negative rid is refused as an argument while 999 is a valid id naming no
  // store.
  const Case cases[] = {
      {"load",
       {{"path", "../outside.json"}},
       "invalid args `path` for command `load`: not a store file name: ../outside.json"},
      {"load",
       {{"path", "/tmp/abs.json"}},
       "invalid args `path` for command `load`: not a store file name: /tmp/abs.json"},
      {"load",
       {{"path", "a/../b.json"}},
       "invalid args `path` for command `load`: not a store file name: a/../b.json"},
      {"load", {{"path", ""}}, "invalid args `path` for command `load`: not a store file name: "},
      {"get_store",
       {{"path", "dir/"}},
       "invalid args `path` for command `get_store`: not a store file name: dir/"},
      {"load", {{"path", 5}}, "invalid args `path` for command `load`: expected a string"},
      {"load",
       {{"path", "x.json"}, {"options", "fast"}},
       "invalid args `options` for command `load`: expected an object"},
      {"load",
       {{"path", "x.json"}, {"options", {{"autoSave", 1}}}},
       "invalid args `options.autoSave` for command `load`: expected a boolean"},
      {"load",
       {{"path", "list.json"}},
       "store " + (folder_ / "list.json").string() + " does not hold a JSON object"},
      {"load",
       {{"path", "broken.json"}},
       "store " + (folder_ / "broken.json").string() + " does not hold a JSON object"},
      {"load",
       {{"path", "deep.json"}},
       "store " + (folder_ / "deep.json").string() + " is nested deeper than 512 levels"},
      {"get", {{"rid", 999}, {"key", "k"}}, "resource id 999 is not a loaded store"},
      {"get",
       {{"rid", -1}, {"key", "k"}},
       "invalid args `rid` for command `get`: expected a resource id"},
      {"set",
       {{"key", "k"}, {"value", 1}},
       "invalid args `rid` for command `set`: missing required key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    Reply reply = call(c.command, c.payload);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
  }
  // Missing value and key are checked against a real store too, so the refusal is not just a
  // missing-store error.
  const Json rid = ok("load", {{"path", "x.json"}});
  EXPECT_EQ(call("set", {{"rid", rid}, {"key", "k"}}).error(),
            "invalid args `value` for command `set`: missing required key");
  EXPECT_EQ(call("get", {{"rid", rid}}).error(),
            "invalid args `key` for command `get`: missing required key");
  // Refused loads leave existing files untouched and write nothing outside the data folder, and
  // loading a file that does not exist, followed only by refused calls, creates no file.
  EXPECT_EQ(read_text(folder_ / "list.json"), "[1, 2]");
  EXPECT_FALSE(fs::exists(home_ / "outside.json"));
  EXPECT_FALSE(fs::exists(folder_ / "x.json"));
}

TEST_F(StorePluginTest, AFailedWriteIsReportedAndTheValueStaysInMemory) {
  // Load succeeds although sub does not exist yet; the folder is made only when saving.
  const Json rid = ok("load", {{"path", "sub/s.json"}});
  // A file where the store's folder should be.
  write_text(folder_ / "sub", "not a folder");
  const Reply reply = call("set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("failed to create the folder of store ")) << reply.error();
  // The failed save does not undo the change in memory: get still finds 1.
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "k"}}), Json::array({1, true}));
}

}  // namespace
}  // namespace corvel::framework
