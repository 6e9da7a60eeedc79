/*
 * Table-driven checks of the line editors behind Codex's config.toml and .env: header and key
 * recognition, inserting or replacing one key in a chosen table or in the root, writing the root
 * block and the sandbox table, replacing the API key line, and a depth check run before any parse.
 * Each edit case passes a Lines vector to a free function and compares the whole returned vector,
 * so the order of lines and where blank lines go are part of each expectation. The fixture tests
 * at the end read real files under the temporary HOME through the path helpers. A clear with no
 * config.toml must leave the .codex folder uncreated.
 */
#include "commands/config/codex_config.h"

#include "commands/config/agent_config.h"
#include "config_test_support.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::ConfigTest;
using corvel::testing::read_text;
using corvel::testing::write_text;

using Opt = std::optional<std::string>;

// toml_section_name gives a name only for single-bracket headers. It trims spaces inside the
// brackets and drops a trailing comment, but keeps quotes as written. An array-of-tables header
// gives nullopt there, yet still counts as a header for parse_toml_header.
TEST(CodexLines, HeaderRecognition) {
  struct Case {
    std::string_view line;
    Opt table;        // toml_section_name
    bool any_header;  // parse_toml_header (arrays of tables included)
  };
  const Case cases[] = {
      {"[model_providers.corvel]", "model_providers.corvel", true},
      {"  [ spaced ]  ", "spaced", true},
      {"[]", "", true},
      {"[model_providers.corvel] # ours", "model_providers.corvel", true},
      {"[\"a#b\"]", "\"a#b\"", true},
      {"[[profiles]]", std::nullopt, true},
      {"[[profiles]] # list", std::nullopt, true},
      {"# [commented]", std::nullopt, false},
      {"key = [1]", std::nullopt, false},
      {"[unclosed", std::nullopt, false},
      {"", std::nullopt, false},
  };
  // Both functions run on every line. In each listed case, a line with a table name is also a
  // header, and a [[...]] line is a header with no name.
  for (const auto& c : cases) {
    EXPECT_EQ(toml_section_name(c.line), c.table) << c.line;
    EXPECT_EQ(parse_toml_header(c.line).has_value(), c.any_header) << c.line;
  }
}

// parse_toml_key_line splits at the first '=', so "k = a=b" gives the value "a=b". It does not cut
// a trailing comment: the quoted case keeps `v" # note`, losing only the opening quote.
// parse_env_line is looser: "[k = v" gives the key "[k", though no TOML key is read from it. An
// empty key ("= value") is refused by both.
TEST(CodexLines, KeyAndEnvLines) {
  using KV = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view line;
    KV key_value;
    Opt env_key;
  };
  const Case cases[] = {
      {"model = \"gpt-5.5\"", KV({"model", "gpt-5.5"}), "model"},
      {"  base_url='https://x/v1'  ", KV({"base_url", "https://x/v1"}), "base_url"},
      {"k = \"v\" # note", KV({"k", "v\" # note"}), "k"},
      {"k = \"\"", KV({"k", ""}), "k"},
      {"k = a=b", KV({"k", "a=b"}), "k"},
      {"= value", std::nullopt, std::nullopt},
      {"# k = v", std::nullopt, std::nullopt},
      {"[t]", std::nullopt, std::nullopt},
      {"[k = v", std::nullopt, "[k"},
      {"no equals", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_toml_key_line(c.line), c.key_value) << c.line;
    EXPECT_EQ(parse_env_line(c.line), c.env_key) << c.line;
  }
  // Every value comes out as a basic string, numbers included: {"a", "1"} becomes a = "1".
  EXPECT_EQ(format_toml_lines({{"a", "1"}, {"b", "x y"}}), (Lines{"a = \"1\"", "b = \"x y\""}));
}

// A named pair of line vectors for editors whose whole output is compared.
struct EditCase {
  const char* name;
  Lines before;
  Lines after;
};

// The first matching key in the target table is replaced in place, and later duplicates are
// dropped. A missing key goes just before the next header, even one opening an array of tables, so
// it lands after the table's blank lines. A missing table is appended after one blank line, even
// to an empty file. Keys of the same name in the root or in other tables are never touched.
TEST(CodexLines, UpsertIntoProviderTable) {
  auto upsert = [](const Lines& lines) {
    return upsert_toml_lines(lines, kCodexProviderTable, "base_url", "base_url = \"NEW\"");
  };
  const EditCase cases[] = {
      {"no file", {}, {"", "[model_providers.corvel]", "base_url = \"NEW\""}},
      {"replaced in place",
       {"[model_providers.corvel]", "name = \"x\"", "base_url = \"old\"", "wire_api = \"y\""},
       {"[model_providers.corvel]", "name = \"x\"", "base_url = \"NEW\"", "wire_api = \"y\""}},
      {"duplicates become one line",
       {"[model_providers.corvel]", "base_url = \"a\"", "name = \"x\"", "base_url = \"b\""},
       {"[model_providers.corvel]", "base_url = \"NEW\"", "name = \"x\""}},
      {"missing key lands after the blank lines, before the next header",
       {"[model_providers.corvel]", "name = \"x\"", "", "[other]", "base_url = \"keep\""},
       {"[model_providers.corvel]", "name = \"x\"", "", "base_url = \"NEW\"", "[other]",
        "base_url = \"keep\""}},
      {"array of tables closes the table",
       {"[model_providers.corvel]", "name = \"x\"", "[[other]]", "v = 1"},
       {"[model_providers.corvel]", "name = \"x\"", "base_url = \"NEW\"", "[[other]]", "v = 1"}},
      {"key of another table untouched",
       {"base_url = \"root\"", "[x]", "base_url = \"x\""},
       {"base_url = \"root\"", "[x]", "base_url = \"x\"", "", "[model_providers.corvel]",
        "base_url = \"NEW\""}},
      {"header with a comment is the table",
       {"[model_providers.corvel] # ours", "name = \"x\""},
       {"[model_providers.corvel] # ours", "name = \"x\"", "base_url = \"NEW\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(upsert(c.before), c.after) << c.name;

  // The root: before the first header.
  EXPECT_EQ(upsert_toml_lines({"a = 1", "", "[t]"}, std::nullopt, "model", "model = \"m\""),
            (Lines{"a = 1", "", "model = \"m\"", "[t]"}));
}

// codex_root_key_lines drops model_provider, model and sandbox_mode from the root only. It writes
// the three-line block after the leading comment lines and their inner blanks; trailing blanks are
// removed. Any other root keys or headers follow after one blank line. When nothing follows, no
// blank line is added after the block.
TEST(CodexLines, RootKeys) {
  const Lines block = {"model_provider = \"corvel\"", "model = \"gpt-5.5\"",
                       "sandbox_mode = \"workspace-write\""};
  // Builds an expected vector as head, then the fixed block, then tail.
  auto with = [&](Lines head, Lines tail) {
    head.insert(head.end(), block.begin(), block.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const EditCase cases[] = {
      {"empty", {}, block},
      {"only comments: no blank line after",
       {"# a", "", "# b", "", ""},
       with({"# a", "", "# b"}, {})},
      {"old keys dropped, comments first",
       {"# top", "model = \"o3\"", "approval = \"never\"", "", "[t]", "model = \"keep\""},
       with({"# top"}, {"", "approval = \"never\"", "", "[t]", "model = \"keep\""})},
      {"array of tables first: its keys are kept",
       {"[[mcp]]", "model = \"keep\""},
       with({}, {"", "[[mcp]]", "model = \"keep\""})},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_root_key_lines(c.before), c.after) << c.name;
}

// A new [sandbox_workspace_write] table goes right after the provider table, with a blank line on
// each side. With no provider table, it goes at the end after one blank line. In an existing
// table, network_access is rewritten to true in place.
TEST(CodexLines, SandboxTable) {
  const EditCase cases[] = {
      {"after the provider table, before the next",
       {"[model_providers.corvel]", "name = \"corvel\"", "[x]"},
       {"[model_providers.corvel]", "name = \"corvel\"", "", "[sandbox_workspace_write]",
        "network_access = true", "", "[x]"}},
      {"no provider table: at the end",
       {"[x]"},
       {"[x]", "", "[sandbox_workspace_write]", "network_access = true"}},
      {"existing table gets the key",
       {"[sandbox_workspace_write]", "writable_roots = []", "network_access = false"},
       {"[sandbox_workspace_write]", "writable_roots = []", "network_access = true"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox_network_access_lines(c.before), c.after) << c.name;
}

// The first OPENAI_CORVEL_API_KEY line is replaced in place in the spaced "KEY = value" form.
// Later ones are dropped, even with leading spaces. A commented line does not match, so the key is
// appended below it.
TEST(CodexLines, EnvKeyAndRemoval) {
  EXPECT_EQ(
      codex_env_key_lines(
          {"A=1", "OPENAI_CORVEL_API_KEY=old", "B=2", " OPENAI_CORVEL_API_KEY = older"}, "sk-new"),
      (Lines{"A=1", "OPENAI_CORVEL_API_KEY = sk-new", "B=2"}));
  EXPECT_EQ(codex_env_key_lines({"# OPENAI_CORVEL_API_KEY=x"}, "k"),
            (Lines{"# OPENAI_CORVEL_API_KEY=x", "OPENAI_CORVEL_API_KEY = k"}));
  // Every model line inside [t] is removed, while the root model stays.
  EXPECT_EQ(remove_toml_key_lines({"model = \"a\"", "[t]", "model = \"b\"", "model = \"c\""},
                                  {{"t", "model"}}),
            (Lines{"model = \"a\"", "[t]"}));
}

// toml_continued_lines counts dotted segments before any parse. A header may have up to 256
// segments and a dotted key up to 512, counted inside inline tables too. Dots and brackets inside
// strings, multi-line strings, comments, floats and dates are not counted. On success it returns
// one flag per line.
TEST(TomlText, DeepTextsAreRefusedBeforeParsingAndMultiLineValuesAreMarked) {
  const auto repeat = [](std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // "[a" plus 255 times ".a" plus "]" has 1 + 255 = 256 segments and is accepted. One more ".a"
  // makes 257, which is refused with kTomlTooDeep.
  const Case cases[] = {
      {"header of 256 segments", "[a" + repeat(".a", 255) + "]", ""},
      {"header of 257 segments", "[a" + repeat(".a", 256) + "]", std::string(kTomlTooDeep)},
      {"dotted key of 512 segments", "a" + repeat(".a", 511) + " = 1", ""},
      {"dotted key of 513 segments", "a" + repeat(".a", 512) + " = 1", std::string(kTomlTooDeep)},
      {"dotted key inside an inline table", "x = { a" + repeat(".a", 100000) + " = 1 }",
       std::string(kTomlTooDeep)},
      {"dots and brackets inside strings and comments",
       "s = \"" + repeat(".[{", 10000) + "\"\nm = '''\n" + repeat("a.", 10000) + "\n'''\n# " +
           repeat("[.", 10000),
       ""},
      {"a float and a date are no keys", "pi = 3.14\nwhen = 1979-05-27T07:32:00.999Z", ""},
  };
  for (const auto& c : cases) {
    auto checked = toml_continued_lines({c.text});
    // An accepted text becomes the empty string, so one field states both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
  }
  // Arrays nested past what the parser takes are refused by the parser itself.
  auto arrays = toml_continued_lines({"x = " + repeat("[", 300) + repeat("]", 300)});
  // Here the pre-check accepts the text, since arrays are not counted as segments. The error
  // therefore comes from the parse itself.
  ASSERT_FALSE(arrays);
  EXPECT_NE(arrays.error().find("nested"), std::string::npos) << arrays.error();

  // The flag is true for a line that continues a value opened on an earlier line, including its
  // closing line. The opening 'a = """' is false, "[not a header]" and '"""' are true, "list = ["
  // is false, and the two lines after it are true.
  const Lines text = {"a = \"\"\"", "[not a header]", "\"\"\"",      "[t]",
                      "list = [",   "  'x = 1',",     "]",           "[[arr]]",
                      "m = '''one", "two'''",         "b = 'single'"};
  auto continued = toml_continued_lines(text);
  ASSERT_TRUE(continued) << continued.error();
  EXPECT_EQ(*continued, (ContinuedLines{false, true, true, false, false, true, true, false, false,
                                        true, false}));
}

class CodexFilesTest : public ConfigTest {};

// Reading handles a CRLF line ending and quoted or single-quoted values. Of the two base_url
// lines, the second value is returned. A key found only in [other] is not read as root, a key
// absent from a table gives nullopt, and so does a missing file.
TEST_F(CodexFilesTest, Readers) {
  const fs::path config = home_ / ".codex" / "config.toml";
  write_text(config,
             "model = 'o3'\r\n"
             "[model_providers.corvel]\n"
             "base_url = \"\"\n"
             "base_url = \"https://second/v1\"\n"
             "[other]\n"
             "model = \"not root\"\n");
  EXPECT_EQ(codex_config_path(), config);
  EXPECT_EQ(read_toml_value(config, std::nullopt, "model"), Opt("o3"));
  EXPECT_EQ(read_toml_value(config, kCodexProviderTable, "base_url"), Opt("https://second/v1"));
  EXPECT_EQ(read_toml_value(config, "other", "base_url"), std::nullopt);
  EXPECT_EQ(read_toml_value(home_ / "missing.toml", std::nullopt, "model"), std::nullopt);

  const fs::path env = home_ / ".codex" / ".env";
  EXPECT_EQ(codex_env_path(), env);
  struct Case {
    std::string text;
    Opt expected;
  };
  // Unlike read_toml_value, the first of two key lines wins here (sk-1). An empty value gives ""
  // rather than nullopt. Quotes and a trailing CR are removed. A value holding the byte 0xFF,
  // which is not valid UTF-8, gives nullopt.
  const Case cases[] = {
      {"OPENAI_CORVEL_API_KEY = sk-1\nOPENAI_CORVEL_API_KEY = sk-2\n", "sk-1"},
      {"OPENAI_CORVEL_API_KEY=\n", ""},
      {"OPENAI_CORVEL_API_KEY=\"sk-q\"\r\n", "sk-q"},
      {"# OPENAI_CORVEL_API_KEY=x\nOTHER=y\n", std::nullopt},
      {"OPENAI_CORVEL_API_KEY=\xFF\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(env, c.text);
    EXPECT_EQ(read_codex_api_key(env), c.expected) << c.text;
  }
  EXPECT_EQ(read_codex_api_key(home_ / "missing.env"), std::nullopt);
}

// With no config.toml, a clear still succeeds, and it does not create even the .codex folder.
TEST_F(CodexFilesTest, ClearWithoutConfigTomlWritesNothing) {
  const fs::path config = home_ / ".codex" / "config.toml";
  ASSERT_TRUE(clear_agent_config("codex"));
  EXPECT_FALSE(fs::exists(config.parent_path()));
}

}  // namespace
}  // namespace corvel::config
