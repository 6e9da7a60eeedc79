// Commands declared the way the modules declare theirs: kinds from the operation's signature,
// keys beside it, and one reply from reading, calling and encoding.
#include <gtest/gtest.h>

#include <vector>

#include "app/dispatcher.h"
#include "commands/command.h"

namespace corvel {
namespace {

// Managed state for bump: the number of calls that ran and the sum of the accepted by values.
struct Counter {
  int calls = 0;
  uint64_t total = 0;
};

// The call is counted and by is added before note is checked, so a refused call still changes the
// counter. An empty note never equals "refuse".
Status bump(Counter& counter, uint64_t by, const std::optional<std::string>& note) {
  ++counter.calls;
  counter.total += by;
  if (note == "refuse") return fail("refused");
  return {};
}

// Takes one parameter of each kind. The EventSink& comes from the application, not the payload. It
// emits one "described" event with the text and returns six strings that show which values
// arrived; for example, an absent maybe gives "maybe none".
Result<std::vector<std::string>> describe(EventSink& app, const std::string& text, uint16_t n,
                                          bool flag, std::optional<bool> maybe,
                                          std::optional<uint64_t> after,
                                          const std::optional<std::vector<std::string>>& list) {
  app.emit("described", Json(text));
  return std::vector<std::string>{text,
                                  std::to_string(n),
                                  flag ? "yes" : "no",
                                  maybe ? (*maybe ? "maybe yes" : "maybe no") : "maybe none",
                                  after ? std::to_string(*after) : "no after",
                                  list ? std::to_string(list->size()) : "no list"};
}

// A module of its own: the JSON form of its value is found by argument-dependent lookup.
namespace shapes {
// Its JSON form has keys x then y; a later test checks that order in the dumped text.
struct Point {
  int64_t x = 0;
  uint64_t y = 0;
};
Json to_json(const Point& point) {
  return Json{{"x", point.x}, {"y", point.y}};
}
}  // namespace shapes

// A test seam: the page never sets it, the command gets its default.
struct Limits {
  // Serves both as the cap on digit count and as the y of every point.
  uint64_t most = 2;
};

// A string_view parameter still declares a Text argument. Each character becomes a point with x =
// digit - '0' and y = limits.most, so "37" gives {3,2} and {7,2}. The command declares only
// "digits", so it always uses the default Limits.
Result<std::vector<shapes::Point>> points(std::string_view digits, const Limits& limits = {}) {
  if (digits.size() > limits.most) return fail("more than " + std::to_string(limits.most));
  std::vector<shapes::Point> out;
  for (const char digit : digits) out.push_back({digit - '0', limits.most});
  return out;
}

// Takes no arguments and replies with the default point {0,0}.
shapes::Point origin() {
  return {};
}

// Keeps every event as a [name, payload] pair, in emission order.
class Recorder final : public EventSink {
 public:
  void emit(const std::string& name, const Json& payload) override {
    events.push_back(Json{name, payload});
  }
  std::vector<Json> events;
};

// One Recorder and one ManagedState persist across serve calls, so state and events carry over
// between rows. The request is named after the command itself.
struct Served {
  Recorder app;
  ManagedState state;
  Reply serve(const CommandDecl& command, const char* payload) {
    CommandContext context{app, state};
    return command.serve(CommandRequest{std::string(command.name), Json::parse(payload)}, context);
  }
};

// Keys are listed in parameter order; Counter& becomes the State kind. The lane gets 2 workers
// under the name "test".
const CommandDecl bump_command = declare<&bump>("bump", Lane{"test", 2}, {"state", "by", "note"});
const CommandDecl describe_command = declare<&describe>(
    "describe", kShortLane, {"app", "text", "n", "flag", "maybe", "after", "list"});

TEST(CommandDeclaration, KindsComeFromTheOperationsParameterTypes) {
  const auto kinds = [](const CommandDecl& command) {
    std::vector<std::pair<std::string, ArgKind>> out;
    for (const ArgSpec& arg : command.args) out.emplace_back(arg.key, arg.kind);
    return out;
  };
  using enum ArgKind;
  EXPECT_EQ(kinds(bump_command), (std::vector<std::pair<std::string, ArgKind>>{
                                     {"state", State}, {"by", U64}, {"note", OptText}}));
  EXPECT_EQ(kinds(describe_command),
            (std::vector<std::pair<std::string, ArgKind>>{{"app", App},
                                                          {"text", Text},
                                                          {"n", U16},
                                                          {"flag", Bool},
                                                          {"maybe", OptBool},
                                                          {"after", OptU64},
                                                          {"list", OptTextList}}));
  EXPECT_EQ(bump_command.lane.name, "test");
  EXPECT_EQ(bump_command.lane.workers, 2u);
}

// The rows share one Counter, so the counts are cumulative. by 2 gives 1 call and a total of 2; by
// 3 with a null note gives 2 and 5; the refused row gives 3 and 6. Both failing rows leave the
// counter at 3 calls and 6. With -1 the by key fails before note is read; with by 1 and note 5 the
// note fails before the operation runs.
TEST(CommandDeclaration, ArgumentsAreReadInOrderAndTheOperationRunsOnlyWhenAllAreRead) {
  Served s;
  auto counter = std::make_unique<Counter>();
  Counter* seen = counter.get();
  ASSERT_TRUE(s.state.add(std::move(counter)));
  const struct {
    const char* payload;
    Reply reply;
    int calls;
  } rows[] = {
      {R"({"by":2})", Json(nullptr), 1},
      {R"({"by":3,"note":null})", Json(nullptr), 2},
      {R"({"by":1,"note":"refuse"})", fail("refused"), 3},
      {R"({"by":-1,"note":5})",
       fail("invalid args `by` for command `bump`: invalid value: integer `-1`, expected u64"), 3},
      {R"({"by":1,"note":5})",
       fail("invalid args `note` for command `bump`: invalid type: integer `5`, expected a string"),
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(s.serve(bump_command, row.payload), row.reply);
    EXPECT_EQ(seen->calls, row.calls);
  }
  EXPECT_EQ(seen->total, 6u);
}

// The first call leaves maybe, after and list as absent or given: "maybe none", "no after" and a
// list size of "2". The second call gives "maybe no" and "7". Events arrive in call order.
TEST(CommandDeclaration, ValuesAndTheApplicationHandleReachTheOperation) {
  Served s;
  EXPECT_EQ(s.serve(describe_command, R"({"text":"环境","n":65535,"flag":true,"list":["a","b"]})"),
            Json::parse(R"(["环境","65535","yes","maybe none","no after","2"])"));
  EXPECT_EQ(s.serve(describe_command, R"({"text":"","n":0,"flag":false,"maybe":false,"after":7})"),
            Json::parse(R"(["","0","no","maybe no","7","no list"])"));
  EXPECT_EQ(s.app.events, (std::vector<Json>{Json{"described", "环境"}, Json{"described", ""}}));
}

TEST(CommandDeclaration, TextViewsSeamsAndValuesOfEveryShapeMakeTheReply) {
  const CommandDecl points_command = declare<&points>("points", kShortLane, {"digits"});
  const CommandDecl origin_command = declare<&origin>("origin", kShortLane);
  ASSERT_EQ(points_command.args.size(), 1u);
  EXPECT_EQ(points_command.args[0].kind, ArgKind::Text);
  EXPECT_TRUE(origin_command.args.empty());
  Served s;
  const struct {
    const CommandDecl& command;
    const char* payload;
    Reply reply;
  } rows[] = {
      {points_command, R"({"digits":"37"})", Json::parse(R"([{"x":3,"y":2},{"x":7,"y":2}])")},
      {points_command, R"({"digits":""})", Json::array()},
      {points_command, R"({"digits":"123"})", fail("more than 2")},
      {points_command, R"({"digits":12})",
       fail("invalid args `digits` for command `points`: invalid type: integer `12`, expected a "
            "string")},
      {origin_command, "{}", Json::parse(R"({"x":0,"y":0})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Reply reply = s.serve(row.command, row.payload);
    EXPECT_EQ(reply, row.reply);
    // Besides value equality, the dumped texts must match, which pins the order of the keys.
    if (reply && row.reply) {
      EXPECT_EQ(reply->dump(), row.reply->dump()) << "keys in order";
    }
  }
  // With most 1 the single digit "9" passes the cap and yields {9,1}.
  EXPECT_EQ(to_reply(points("9", Limits{.most = 1})), Json::parse(R"([{"x":9,"y":1}])"));
}

// bump needs a Counter, and a fresh Served manages none, so reading state is an argument error for
// key `state`. add refuses a null pointer and a second value of the same type.
TEST(CommandDeclaration, StateTheApplicationDoesNotManageIsAnArgumentError) {
  Served s;
  EXPECT_EQ(s.serve(bump_command, R"({"by":1})").error(),
            "invalid args `state` for command `bump`: the application manages no such state");
  EXPECT_FALSE(s.state.add(std::unique_ptr<Counter>()));
  EXPECT_TRUE(s.state.add(std::make_unique<Counter>()));
  EXPECT_FALSE(s.state.add(std::make_unique<Counter>())) << "one value per type";
}

// assemble_commands throws logic_error for a name declared twice, and for a lane name reused with
// another worker count (2 against 3). An agreeing lane with a new name assembles, and table order
// follows the modules.
TEST(CommandDeclaration, ModulesThatDisagreeAreRefusedWhenTheTableIsAssembled) {
  const CommandDecl first[] = {bump_command};
  const CommandDecl same_name[] = {
      declare<&bump>("bump", Lane{"test", 2}, {"state", "by", "note"})};
  const CommandDecl other_workers[] = {
      declare<&bump>("bump_more", Lane{"test", 3}, {"state", "by", "note"})};
  const CommandDecl agreeing[] = {
      declare<&bump>("bump_again", Lane{"test", 2}, {"state", "by", "note"})};
  EXPECT_THROW(assemble_commands({first, same_name}), std::logic_error);
  EXPECT_THROW(assemble_commands({first, other_workers}), std::logic_error);
  const auto table = assemble_commands({first, agreeing});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].name, "bump_again");
}

}  // namespace
}  // namespace corvel
