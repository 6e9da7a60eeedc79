// Codex's config.toml as TOML: what an apply or a clear writes parses (with toml++ and with
// Python's tomllib), keeps every line of the user's it does not own, and a file that is not
// TOML is refused unchanged.
#include <fmt/format.h>
#include <toml++/toml.h>

#include "commands/config/agent_config.h"
#include "commands/config/codex_config.h"
#include "commands/config/operations.h"
#include "common/settings.h"
#include "config_test_support.h"
#include "platform/process.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::codex_provider_block;
using corvel::testing::ConfigTest;
using corvel::testing::kCodexRootBlock;
using corvel::testing::kCodexSandboxBlock;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

using Opt = std::optional<std::string>;

// The base_url an apply writes. It is compared both in the expected file texts and in the
// get_agent_configs reply.
const std::string kBaseUrl = std::string(settings::service_origin) + "/v1";

// The provider table and the sandbox table as an apply appends them to a file without them.
std::string appended_tables() {
  // The leading "\n" puts a blank line after the root block, and another blank separates the
  // provider table from the sandbox table.
  return "\n" + codex_provider_block() + "\n" + kCodexSandboxBlock;
}

// Empty when toml++ takes the text, else its complaint.
std::string tomlpp_error(const std::string& text) {
  // Parses with exceptions, so a failure arrives as toml::parse_error, and its description is
  // returned for the test message.
  try {
    (void)toml::parse(text);
    return {};
  } catch (const toml::parse_error& e) {
    return std::string(e.description());
  }
}

// Empty when Python's tomllib takes every file, else its complaints. (One run for all files:
// starting Python is the slow part.)
std::string tomllib_errors(const std::vector<fs::path>& files) {
  // The script prints one line per file that fails to load and nothing otherwise. So empty stdout
  // plus stderr means every file parsed. A python3 that cannot start gives a non-empty message, so
  // the test fails instead of passing.
  platform::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c",
               "import sys, tomllib\n"
               "for name in sys.argv[1:]:\n"
               "    try:\n"
               "        tomllib.load(open(name, 'rb'))\n"
               "    except Exception as e:\n"
               "        print(name, e)\n"};
  for (const auto& file : files) spec.args.push_back(file.string());
  auto run = platform::run_process(spec);
  if (!run) return "python3 did not start: " + run.error();
  return run->out + run->err;
}

class CodexTomlTest : public ConfigTest {
 protected:
  ScopedEnv codex_key_{"OPENAI_CORVEL_API_KEY", std::nullopt};
  fs::path config() const { return home_ / ".codex" / "config.toml"; }
  fs::path env_file() const { return home_ / ".codex" / ".env"; }

  // Each file parses for both readers.
  static void expect_toml(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
      EXPECT_EQ(tomlpp_error(read_text(file)), "") << file << ":\n" << read_text(file);
    }
    EXPECT_EQ(tomllib_errors(files), "");
  }
};

// An apply edits provider and sandbox keys written as dotted keys where they stand, instead of
// adding tables. Multi-line strings and arrays pass through unchanged, even when their lines look
// like keys or headers. Keys the command sets that held multi-line values are replaced whole by
// single-line values. Each result is copied aside, and all are checked by both parsers at the end.
TEST_F(CodexTomlTest, ApplySetsDottedKeysWhereTheyStandAndPassesMultiLineValuesThrough) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // In the first case, name and the commented base_url line are rewritten in place. wire_api and
  // env_key are added below them with the same model_providers.corvel prefix. Only the sandbox
  // table is appended, since the provider keys already exist.
  const Case cases[] = {
      {"provider keys as dotted keys in the root",
       "model_providers.corvel.name = \"mine\"\n"
       "model_providers.corvel.base_url = \"http://old/v1\" # old\n",
       std::string(kCodexRootBlock) + "\n" +
           fmt::format("model_providers.corvel.name = \"corvel\"\n"
                       "model_providers.corvel.base_url = \"{}\"\n"
                       "model_providers.corvel.wire_api = \"responses\"\n"
                       "model_providers.corvel.env_key = \"OPENAI_CORVEL_API_KEY\"\n",
                       kBaseUrl) +
           "\n[sandbox_workspace_write]\nnetwork_access = true\n"},
      {"sandbox key dotted in the root, provider keys dotted under their parent table",
       "sandbox_workspace_write.network_access = false\n"
       "\n"
       "[model_providers]\n"
       "corvel . \"wire_api\" = \"chat\"\n",
       std::string(kCodexRootBlock) + "\n" +
           "sandbox_workspace_write.network_access = true\n"
           "\n"
           "[model_providers]\n"
           "corvel . \"wire_api\" = \"responses\"\n" +
           fmt::format("corvel.name = \"corvel\"\n"
                       "corvel.base_url = \"{}\"\n"
                       "corvel.env_key = \"OPENAI_CORVEL_API_KEY\"\n",
                       kBaseUrl)},
      {"quoted root keys",
       "\"model\" = \"o3\"\n'sandbox_mode' = \"read-only\"\napproval_policy = \"never\"\n",
       std::string(kCodexRootBlock) + "\napproval_policy = \"never\"\n" + appended_tables()},
      {"multi-line basic string holding a key line and a header",
       "instructions = \"\"\"\nmodel = \"text\"\n[notes]\n\"\"\"\n",
       std::string(kCodexRootBlock) +
           "\ninstructions = \"\"\"\nmodel = \"text\"\n[notes]\n\"\"\"\n" + appended_tables()},
      {"multi-line literal string holding the provider's header and key",
       "[profiles.review]\nprompt = '''\n[model_providers.corvel]\nbase_url = \"not a key\"\n'''\n"
       "model = \"o3\"\n",
       std::string(kCodexRootBlock) +
           "\n[profiles.review]\nprompt = '''\n[model_providers.corvel]\nbase_url = \"not a key\"\n"
           "'''\nmodel = \"o3\"\n" +
           appended_tables()},
      {"keys the command sets hold multi-line values",
       "model = \"\"\"\no3\n\"\"\"\n[model_providers.corvel]\nbase_url = '''\nhttp://old/v1'''\n",
       std::string(kCodexRootBlock) + "\n[model_providers.corvel]\n" +
           fmt::format("base_url = \"{}\"\n", kBaseUrl) +
           "name = \"corvel\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_CORVEL_API_KEY\"\n"
           "\n[sandbox_workspace_write]\nnetwork_access = true\n"},
      {"multi-line array holding a key-like string",
       "notify = [\n  \"notify-send\",\n  \"model = x\",\n]\n",
       std::string(kCodexRootBlock) + "\nnotify = [\n  \"notify-send\",\n  \"model = x\",\n]\n" +
           appended_tables()},
  };
  std::vector<fs::path> results;
  for (const auto& c : cases) {
    write_text(config(), c.before);
    auto applied = apply_agent_config("codex", "sk-toml", "m");
    ASSERT_TRUE(applied) << c.name << ": " << applied.error();
    EXPECT_EQ(read_text(config()), c.after) << c.name;
    // config() is overwritten by the next case, so each result is copied to result-0.toml,
    // result-1.toml and so on in the temporary folder.
    results.push_back(dir_.path() / fmt::format("result-{}.toml", results.size()));
    fs::copy_file(config(), results.back());

    auto configs = to_reply(get_agent_configs());
    ASSERT_TRUE(configs);
    // The reply's model is gpt-5.5, as in kCodexRootBlock, not the "m" passed to the apply.
    EXPECT_EQ((*configs)["codex"].dump(),
              fmt::format(R"({{"api_key":"sk-toml","base_url":"{}","model":"gpt-5.5"}})", kBaseUrl))
        << c.name;
    // Moves the fixed clock one second, so the next apply does not run at the same backup time.
    advance(1);
  }
  expect_toml(results);
}

// A clear removes the root model, including its multi-line value, and the provider's name and
// base_url, including the spaced and quoted dotted form. It keeps the unknown provider key extra,
// and the model line inside the literal string.
TEST_F(CodexTomlTest, ClearRemovesDottedKeysWhereTheyStandAndKeepsMultiLineValues) {
  write_text(config(),
             "instructions = '''\nmodel = \"mine\"\n'''\n"
             "model_providers.corvel.name = \"mine\"\n"
             "model = \"\"\"\no3\"\"\"\n"
             "model_providers . corvel . \"base_url\" = \"http://old/v1\"\n"
             "model_providers.corvel.extra = 1\n"
             "[profiles]\n"
             "x = 1\n");
  auto cleared = clear_agent_config("codex");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(read_text(config()),
            "instructions = '''\nmodel = \"mine\"\n'''\n"
            "model_providers.corvel.extra = 1\n"
            "[profiles]\n"
            "x = 1\n");
  expect_toml({config()});
}

// Codex and toml++ skip a UTF-8 byte-order mark at the start of config.toml: to them it is no part
// of the first line. It stays the file's first bytes, and the line after it is read like any.
TEST_F(CodexTomlTest, AByteOrderMarkStaysFirstAndTheLineAfterItCounts) {
  // The UTF-8 byte-order mark.
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string before;  // after the mark
    Opt model;           // the root model read from `before`
    Opt base_url;        // the provider's base_url read from `before`
    std::string applied;
    std::string cleared;
  };
  const Case cases[] = {
      {"a root key on the first line", "model = \"o3\"\napproval_policy = \"never\"\n", "o3",
       std::nullopt,
       std::string(kCodexRootBlock) + "\napproval_policy = \"never\"\n" + appended_tables(),
       "approval_policy = \"never\"\n"},
      {"a table header on the first line",
       "[model_providers.corvel]\nname = \"mine\"\nbase_url = \"http://old/v1\"\n", std::nullopt,
       "http://old/v1", std::string(kCodexRootBlock) + appended_tables(),
       "[model_providers.corvel]\n"},
      {"a comment on the first line", "# mine\nmodel = \"o3\"\n", "o3", std::nullopt,
       "# mine\n" + std::string(kCodexRootBlock) + appended_tables(), "# mine\n"},
      {"the mark alone", "", std::nullopt, std::nullopt,
       std::string(kCodexRootBlock) + appended_tables(), ""},
  };
  // The mark must appear exactly once, as the first bytes, and toml++ must take the text.
  const auto expect_marked_toml = [&](const std::string& text, const std::string& what) {
    EXPECT_TRUE(text.starts_with(mark)) << what << ":\n" << text;
    EXPECT_EQ(text.find(mark, mark.size()), std::string::npos) << what << ":\n" << text;
    EXPECT_EQ(tomlpp_error(text), "") << what << ":\n" << text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole .codex folder means no backup or .env from the case before carries over.
    fs::remove_all(config().parent_path());
    write_text(config(), mark + c.before);
    // These reads show that the line after the mark is parsed: the root model "o3" is found in the
    // first case, and the header in the second.
    EXPECT_EQ(read_toml_value(config(), std::nullopt, "model"), c.model);
    EXPECT_EQ(read_toml_value(config(), kCodexProviderTable, "base_url"), c.base_url);

    auto applied = apply_agent_config("codex", "sk-bom", "m");
    ASSERT_TRUE(applied) << applied.error();
    const std::string after_apply = read_text(config());
    EXPECT_EQ(after_apply, mark + c.applied);
    expect_marked_toml(after_apply, "applied");
    auto configs = to_reply(get_agent_configs());
    ASSERT_TRUE(configs);
    EXPECT_EQ((*configs)["codex"].dump(),
              fmt::format(R"({{"api_key":"sk-bom","base_url":"{}","model":"gpt-5.5"}})", kBaseUrl));

    // The clear runs on the original text again, not on what the apply left.
    write_text(config(), mark + c.before);
    auto cleared = clear_agent_config("codex");
    ASSERT_TRUE(cleared) << cleared.error();
    const std::string after_clear = read_text(config());
    // In the header case, the clear removes the provider's keys but leaves the bare
    // [model_providers.corvel] header.
    EXPECT_EQ(after_clear, mark + c.cleared);
    expect_marked_toml(after_clear, "cleared");
    EXPECT_EQ(read_toml_value(config(), std::nullopt, "model"), std::nullopt);
    EXPECT_EQ(read_toml_value(config(), kCodexProviderTable, "base_url"), std::nullopt);
  }
}

// For each bad file, the apply fails with an error starting with the case's prefix. The file's
// bytes stay the same, .codex holds only config.toml (no backup and no .env), and the store is not
// made. The clear is checked only for the parse failures. The inline-table case skips it, because
// that text parses and fails only at the edit.
TEST_F(CodexTomlTest, AFileThatIsNotTomlIsRefusedAndNothingIsWritten) {
  // 1 + 100,000 segments, far past the 256 a header may have. The expected error names a limit of
  // 512 levels.
  std::string deep_header = "[a";
  for (int i = 0; i < 100000; ++i) deep_header += ".a";
  deep_header += "]\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {"a key twice", "model = \"a\"\nmodel = \"b\"\n", "解析 TOML 失败: "},
      {"a table twice", "[model_providers.corvel]\nname = \"x\"\n[model_providers.corvel]\n",
       "解析 TOML 失败: "},
      {"an unclosed multi-line string", "instructions = \"\"\"\nnever closed\n",
       "解析 TOML 失败: "},
      {"a header nested 100,000 deep", deep_header,
       "解析 TOML 失败: nested deeper than 512 levels"},
      {"an inline table the command cannot extend",
       "sandbox_workspace_write = { writable_roots = [] }\n",
       "无法修改 config.toml 中的 sandbox_workspace_write.network_access: "},
  };
  for (const auto& c : cases) {
    // Recreating HOME empty means names_in and store() see only what this case's commands made.
    fs::remove_all(home_);
    fs::create_directories(home_);
    write_text(config(), c.text);
    auto applied = apply_agent_config("codex", "sk", "m");
    ASSERT_FALSE(applied) << c.name;
    EXPECT_TRUE(applied.error().starts_with(c.error)) << c.name << ": " << applied.error();
    EXPECT_EQ(read_text(config()), c.text) << c.name;
    EXPECT_EQ(names_in(config().parent_path()), std::set<std::string>{"config.toml"})
        << c.name << ": no backup, no .env";
    EXPECT_FALSE(fs::exists(store())) << c.name;

    // Only texts refused with the parse-error prefix go on to the clear check.
    if (!c.error.starts_with("解析 TOML 失败: ")) continue;
    auto cleared = clear_agent_config("codex");
    ASSERT_FALSE(cleared) << c.name;
    EXPECT_TRUE(cleared.error().starts_with(c.error)) << c.name << ": " << cleared.error();
    EXPECT_EQ(read_text(config()), c.text) << c.name;
    EXPECT_EQ(names_in(config().parent_path()), std::set<std::string>{"config.toml"}) << c.name;
  }
}

}  // namespace
}  // namespace corvel::config
