/*
 * Checks how command arguments are read from a request payload, and how the dispatcher and the
 * command table behave around that reading. A table of cases feeds read_argument with the single
 * key "k" for each kind. Each outcome is either a value, compared as JSON through as_json, or an
 * error whose text must follow a fixed prefix naming the key and the command. The dispatcher tests
 * build fresh managed state for every call and record each reply. The last test compares the
 * command table with config/commands.json in the source tree and checks which lane each command
 * uses.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatcher.h"
#include "commands/terminal/terminal_state.h"
#include "framework/router.h"

namespace corvel {
namespace {

// One row of the argument table: the kind to read from key "k", the payload text, whether reading
// succeeds, and the expected value or error reason.
struct ArgCase {
  const char* name;
  ArgKind kind;
  const char* payload;  // JSON text of the whole payload; the key under test is "k"
  bool ok;
  const char* expect;  // for ok: the value as JSON ("none" for an absent optional); else the
                       // reason after the command/key prefix
};

// Maps every ArgValue alternative onto Json so one comparison serves all kinds. The monostate
// alternative becomes the string "state", an empty optional becomes the string "none", and a
// filled optional or a plain value converts directly.
Json as_json(const ArgValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "state";
        } else if constexpr (requires { x.has_value(); }) {
          if (!x.has_value()) return "none";
          return Json(*x);
        } else {
          return Json(x);
        }
      },
      v);
}

// The u64 rows show where JSON parsing decides the error. 18446744073709551615 still parses as an
// integer and is accepted, but 18446744073709551616 parses as floating point and so is a type
// error. For u16, 65536 is an integer and is reported as an invalid value. Written 1.0 and 1e3 are
// floating point and are refused even though they are whole. A payload that is not an object
// counts as a missing key, not a type error.
const ArgCase cases[] = {
    // text
    {"text ok", ArgKind::Text, R"({"k":"a"})", true, R"("a")"},
    {"empty text ok", ArgKind::Text, R"({"k":""})", true, R"("")"},
    {"utf8 text ok", ArgKind::Text, R"({"k":"环境"})", true, R"("环境")"},
    {"text absent", ArgKind::Text, R"({})", false, "command cmd missing required key k"},
    {"text null", ArgKind::Text, R"({"k":null})", false, "invalid type: null, expected a string"},
    {"text number", ArgKind::Text, R"({"k":5})", false,
     "invalid type: integer `5`, expected a string"},
    {"key differs in case", ArgKind::Text, R"({"K":"a"})", false,
     "command cmd missing required key k"},
    {"payload not an object", ArgKind::Text, R"(["a"])", false,
     "command cmd missing required key k"},
    // optional text
    {"opt text absent", ArgKind::OptText, R"({})", true, R"("none")"},
    {"opt text null", ArgKind::OptText, R"({"k":null})", true, R"("none")"},
    {"opt text bool", ArgKind::OptText, R"({"k":true})", false,
     "invalid type: boolean `true`, expected a string"},
    // u64
    {"u64 zero", ArgKind::U64, R"({"k":0})", true, "0"},
    {"u64 max", ArgKind::U64, R"({"k":18446744073709551615})", true, "18446744073709551615"},
    {"u64 over max", ArgKind::U64, R"({"k":18446744073709551616})", false,
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"u64 negative", ArgKind::U64, R"({"k":-1})", false,
     "invalid value: integer `-1`, expected u64"},
    {"u64 fraction", ArgKind::U64, R"({"k":1.5})", false,
     "invalid type: floating point `1.5`, expected u64"},
    {"u64 written 1.0", ArgKind::U64, R"({"k":1.0})", false,
     "invalid type: floating point `1.0`, expected u64"},
    {"u64 exponent", ArgKind::U64, R"({"k":1e3})", false,
     "invalid type: floating point `1000.0`, expected u64"},
    {"u64 string", ArgKind::U64, R"({"k":"5"})", false,
     R"(invalid type: string "5", expected u64)"},
    {"u64 null", ArgKind::U64, R"({"k":null})", false, "invalid type: null, expected u64"},
    // u16
    {"u16 max", ArgKind::U16, R"({"k":65535})", true, "65535"},
    {"u16 over", ArgKind::U16, R"({"k":65536})", false,
     "invalid value: integer `65536`, expected u16"},
    {"u16 negative", ArgKind::U16, R"({"k":-3})", false,
     "invalid value: integer `-3`, expected u16"},
    // bool
    {"bool true", ArgKind::Bool, R"({"k":true})", true, "true"},
    {"bool from 1", ArgKind::Bool, R"({"k":1})", false,
     "invalid type: integer `1`, expected a boolean"},
    {"bool from string", ArgKind::Bool, R"({"k":"true"})", false,
     R"(invalid type: string "true", expected a boolean)"},
    {"opt bool absent", ArgKind::OptBool, R"({})", true, R"("none")"},
    {"opt bool null", ArgKind::OptBool, R"({"k":null})", true, R"("none")"},
    {"opt u64 absent", ArgKind::OptU64, R"({"other":1})", true, R"("none")"},
    {"opt u64 value", ArgKind::OptU64, R"({"k":7})", true, "7"},
    {"opt u64 negative", ArgKind::OptU64, R"({"k":-7})", false,
     "invalid value: integer `-7`, expected u64"},
    // list of texts
    {"list ok keeps order", ArgKind::OptTextList, R"({"k":["b","a"]})", true, R"(["b","a"])"},
    {"list empty", ArgKind::OptTextList, R"({"k":[]})", true, "[]"},
    {"list with number", ArgKind::OptTextList, R"({"k":["a",1]})", false,
     "invalid type: integer `1`, expected a string"},
    {"list not array", ArgKind::OptTextList, R"({"k":"a"})", false,
     R"(invalid type: string "a", expected a sequence)"},
    // kinds supplied by the application never fail
    {"state", ArgKind::State, R"(null)", true, R"("state")"},
};

// For failing rows the full text is the prefix "invalid args `k` for command `cmd`: " followed by
// the row's reason. SCOPED_TRACE puts the row name into any failure message.
TEST(ArgumentProtocol, EveryKindAcceptsAndRejectsAsSpecified) {
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRequest request{"cmd", Json::parse(c.payload)};
    auto value = read_argument(request, ArgSpec{"k", c.kind});
    if (c.ok) {
      // An ASSERT failure returns from the whole test, so the rows after the first failing one go
      // unchecked.
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(as_json(*value), Json::parse(c.expect));
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), std::string("invalid args `k` for command `cmd`: ") + c.expect);
    }
  }
}

// A raw byte payload fails even for optional kinds, so an optional key is not treated as absent
// when the payload carries no JSON at all. This differs from a non-object JSON payload, which
// reads as missing keys.
TEST(ArgumentProtocol, BytesPayloadFailsEvenForOptionalKinds) {
  for (ArgKind kind : {ArgKind::Text, ArgKind::OptText, ArgKind::OptBool, ArgKind::OptTextList}) {
    CommandRequest request{"cmd", std::string("\x01\x02")};
    auto value = read_argument(request, ArgSpec{"k", kind});
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(),
              "invalid args `k` for command `cmd`: command cmd expected a value for key k but the "
              "IPC call used a bytes payload");
  }
}

// Event sink that drops every event; these dispatcher tests only look at replies.
class NoEvents : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

// last starts as a null JSON success, so a test must check replies before it trusts last.
struct DispatchResult {
  bool handled = false;
  int replies = 0;
  Reply last = Json();
};

// Builds a new sink, managed state and context on every call so that rows share no state. The
// terminal state is added first, and a false return from add fails the test.
DispatchResult dispatch(const std::string& name, const char* payload) {
  NoEvents events;
  ManagedState state;
  EXPECT_TRUE(state.add(terminal::new_terminal_state()));
  CommandContext context{events, state};
  DispatchResult result;
  // The callback captures result by reference. The tests therefore rely on argument-error replies
  // arriving before dispatch_command returns.
  result.handled =
      dispatch_command(CommandRequest{name, Json::parse(payload)}, context, [&](Reply r) {
        ++result.replies;
        result.last = std::move(r);
      });
  return result;
}

// Names must match the table exactly. Changed case, a trailing space, a hyphen, a near-miss name,
// the empty name and a plugin-style name are all not handled and get no reply. The not-found text
// comes separately from framework::command_not_found.
TEST(Dispatcher, NamesOutsideTheTableAreNotHandledAndGetNoReply) {
  for (const char* name : {"Check_environment", "check_environment ", "check-environment",
                           "set_mirrors", "", "plugin:app|version"}) {
    SCOPED_TRACE(name);
    auto r = dispatch(name, "{}");
    EXPECT_FALSE(r.handled);
    EXPECT_EQ(r.replies, 0);
  }
  EXPECT_EQ(framework::command_not_found("check-environment"),
            "Command check-environment not found");
}

// Arguments are read in declaration order and the first failure is the one reported. For example,
// spawn_terminal with cols 70000 and no cwd reports the missing cwd. With cwd present it reports
// cols before the negative rows. The string payload "npm" reports the first key, tool.
TEST(Dispatcher, FirstBadArgumentInReadingOrderWinsAndTheOperationDoesNotRun) {
  struct Case {
    const char* name;
    const char* payload;
    const char* error;
  };
  const Case rows[] = {
      {"spawn_terminal", R"({"cols":70000,"rows":24})",
       "invalid args `cwd` for command `spawn_terminal`: command spawn_terminal missing required "
       "key cwd"},
      {"spawn_terminal", R"({"cwd":"/","cols":70000,"rows":-1})",
       "invalid args `cols` for command `spawn_terminal`: invalid value: integer `70000`, "
       "expected u16"},
      {"set_mirror", R"({"tool":"npm","extra":1})",
       "invalid args `url` for command `set_mirror`: command set_mirror missing required key url"},
      {"set_mirror", R"("npm")",
       "invalid args `tool` for command `set_mirror`: command set_mirror missing required key "
       "tool"},
      {"install_skill_package", R"({"projectPath":"/tmp"})",
       "invalid args `packageUrl` for command `install_skill_package`: command "
       "install_skill_package missing required key packageUrl"},
      {"write_terminal", R"({"id":"5","data":"x"})",
       R"(invalid args `id` for command `write_terminal`: invalid type: string "5", expected u64)"},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.payload);
    auto r = dispatch(c.name, c.payload);
    EXPECT_TRUE(r.handled);
    ASSERT_EQ(r.replies, 1);
    // error() is only read once the reply is known to be a failure.
    ASSERT_FALSE(r.last.has_value());
    EXPECT_EQ(r.last.error(), c.error);
  }
}

// The contract with the page's bridge client: every command's name, lane and arguments (key
// and kind, in reading order). The page's tests check its wrappers against the same file.
Json contract() {
  // The file is parsed without exceptions, so a missing or malformed file yields a value unequal
  // to any table. The comparison below then fails and prints the table.
  std::ifstream in(std::string(CORVEL_SOURCE_DIR) + "/config/commands.json");
  return Json::parse(in, nullptr, false);
}

// find_command must return each entry's own address, so a name declared twice would resolve to the
// first entry and fail here. Lanes are compared by name only.
TEST(Dispatcher, TableIsTheContractWithThePageAndHoldsEachCommandOnce) {
  const Json table_json = command_table_json();
  EXPECT_EQ(table_json, contract())
      << "the command table differs from config/commands.json; the table is:\n"
      << table_json.dump(2);
  for (const CommandDecl& entry : command_table()) EXPECT_EQ(find_command(entry.name), &entry);
  for (const char* long_running :
       {"check_environment", "install_skill_package", "install_software", "upgrade_agent_software",
        "install_all_software", "list_session_history", "delete_session_history"}) {
    EXPECT_NE(find_command(long_running)->lane.name, kShortLane.name) << long_running;
  }
  EXPECT_EQ(find_command("set_mirror")->lane.name, kShortLane.name);
}

}  // namespace
}  // namespace corvel
