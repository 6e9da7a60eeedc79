/*
 * Tests the per-user variable store, a file of NAME="value" lines below the config folder, through
 * the read calls get_user_variable and get_user_path and the write calls set, delete and update.
 * The tests check where the file lives, how it is quoted and ordered, and that lines it did not
 * write are kept. They also check that its mode (or a link target's mode) ends at 0600 and that
 * writers in two processes or eight threads lose no update. Other tests cover refused names and
 * values, the PATH line with its ${PATH} tail, and which step fails when the folder or file is the
 * wrong kind. UserEnvTest takes home_ and xdg_ from TempHomeTest, and each test starts from an
 * empty store.
 */
#include "platform/user_env.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/path_env.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::TempHomeTest;
using corvel::testing::write_text;

using Opt = std::optional<std::string>;

// The store's answer, with a read failure shown as a text no test expects.
Opt var(std::string_view name) {
  auto value = get_user_variable(name);
  // A failed read becomes a visible text instead of an empty optional, so EXPECT_EQ can never take
  // a read error for an unset variable.
  return value ? *value : Opt("<error: " + value.error() + ">");
}
// Folds errors the same way for the PATH entries, which come back without the trailing ${PATH}, as
// the tests below show.
Opt user_path() {
  auto value = get_user_path();
  return value ? *value : Opt("<error: " + value.error() + ">");
}

class UserEnvTest : public TempHomeTest {
 protected:
  // The path user_env_store_path must give while XDG_CONFIG_HOME points at xdg_.
  fs::path store() const { return xdg_ / "environment.d" / "60-corvel-agent.conf"; }
};

TEST_F(UserEnvTest, StoreLivesUnderTheRoamingFolder) {
  EXPECT_EQ(user_env_store_path(), store());
  // A relative XDG_CONFIG_HOME is not used, and the store falls back to .config under home_.
  const ScopedEnv relative("XDG_CONFIG_HOME", "relative/xdg");
  EXPECT_EQ(user_env_store_path(), home_ / ".config" / "environment.d" / "60-corvel-agent.conf");
}

TEST_F(UserEnvTest, RoundTripWritesOneQuotedLinePerVariable) {
  auto absent = get_user_variable("CORVEL_KEY");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_FALSE(fs::exists(store()));  // reading creates nothing

  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "sk-first"));
  ASSERT_TRUE(set_user_variable("CORVEL_MODEL", "模型 ü"));
  ASSERT_TRUE(set_user_variable("CORVEL_EMPTY", ""));
  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "sk-second"));  // replaced in place

  // Lines stay in first-set order. CORVEL_KEY is rewritten where it was, not moved to the end, and
  // every value is double-quoted, the empty one included.
  EXPECT_EQ(read_text(store()),
            "CORVEL_KEY=\"sk-second\"\nCORVEL_MODEL=\"模型 ü\"\nCORVEL_EMPTY=\"\"\n");
  EXPECT_EQ(var("CORVEL_KEY"), Opt("sk-second"));
  EXPECT_EQ(var("CORVEL_MODEL"), Opt("模型 ü"));
  EXPECT_EQ(var("CORVEL_EMPTY"), Opt(""));
  // A name not in the store reads as an empty optional, not as an error.
  EXPECT_EQ(var("CORVEL_OTHER"), Opt());

  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // Only the permission bits are compared. The store can hold tokens, so only its owner may read
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserEnvTest, KeepsForeignLinesAndTightensMode) {
  // A hand-written file with a comment, an unquoted value, a blank line and a repeated name, left
  // readable by others with 0644.
  write_text(store(), "# written by hand\nEDITOR=vim\n\nCORVEL_KEY=old\nCORVEL_KEY=dup\n", 0644);
  EXPECT_EQ(var("CORVEL_KEY"), Opt("dup"));  // last wins
  EXPECT_EQ(var("EDITOR"), Opt("vim"));

  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "new"));
  // Both CORVEL_KEY lines become one quoted line. The comment, EDITOR and the blank line stay byte
  // for byte.
  EXPECT_EQ(read_text(store()), "# written by hand\nEDITOR=vim\n\nCORVEL_KEY=\"new\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store kept in a dotfiles folder (a link to it) holds tokens too: its target becomes the
// owner's alone.
TEST_F(UserEnvTest, AStoreThatIsALinkIsWrittenThroughAndItsTargetBecomesTheOwnersAlone) {
  const fs::path target = home_ / "dotfiles" / "corvel.conf";
  write_text(target, "EDITOR=vim\n", 0644);
  fs::create_directories(store().parent_path());
  // store() is now a link to target, so writes must go through the link instead of replacing it.
  fs::create_symlink(target, store());

  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "v"));
  ASSERT_TRUE(set_user_path("/opt/bin"));
  ASSERT_TRUE(delete_user_variable("EDITOR"));
  EXPECT_TRUE(fs::is_symlink(store()));
  // Deleting EDITOR removed the target's only original line. The two set calls appended in call
  // order, with PATH written as a prefix of ${PATH}.
  EXPECT_EQ(read_text(target), "CORVEL_KEY=\"v\"\nPATH=\"/opt/bin:${PATH}\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // stat follows the link, so this checks the target's mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(var("CORVEL_KEY"), Opt("v"));
}

TEST_F(UserEnvTest, LinesWithWhiteSpaceAroundTheEqualsSignAreTheVariablesTheyName) {
  struct Case {
    const char* line;
    Opt value;  // what the store reads for CORVEL_KEY
  };
  // White space around the name, the equals sign and the value is skipped, and single or double
  // quotes are removed. Lines starting with # or ; are comments, and CORVEL_KEYS is a different
  // name.
  const Case cases[] = {
      {"CORVEL_KEY = \"spaced\"", "spaced"},
      {"  CORVEL_KEY =\"left\"", "left"},
      {"CORVEL_KEY= right ", "right"},
      {"\tCORVEL_KEY\t=\t'tabs'", "tabs"},
      {"# CORVEL_KEY = \"commented\"", std::nullopt},
      {"; CORVEL_KEY = \"commented\"", std::nullopt},
      {"CORVEL_KEYS = \"another\"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(store(), std::string("EDITOR=vim\n") + c.line + "\n");
    EXPECT_EQ(var("CORVEL_KEY"), c.value) << c.line;
    ASSERT_TRUE(set_user_variable("CORVEL_KEY", "new"));
    // A line read as CORVEL_KEY is replaced, so it vanishes from the text. A line that is not
    // CORVEL_KEY stays, and the new line is appended after it.
    const std::string kept = c.value ? "" : std::string(c.line) + "\n";
    EXPECT_EQ(read_text(store()), "EDITOR=vim\n" + kept + "CORVEL_KEY=\"new\"\n") << c.line;
    write_text(store(), std::string(c.line) + "\n");
    ASSERT_TRUE(delete_user_variable("CORVEL_KEY"));
    // A matching line is removed and the file is left empty. A non-matching line is left as it
    // was.
    EXPECT_EQ(read_text(store()), c.value ? "" : std::string(c.line) + "\n") << c.line;
  }
  write_text(store(), "PATH = \"/a:${PATH}\"\n");
  // Spaces around the equals sign still make this the PATH line, and the ${PATH} tail is cut off
  // when reading.
  EXPECT_EQ(user_path(), Opt("/a"));
}

TEST_F(UserEnvTest, TwoProcessesWritingAtOnceLoseNothing) {
  // Both processes write to the same store at once. All 120 names must be found afterwards, which
  // would fail if a write were based on a read taken before the other process wrote.
  constexpr int kEach = 60;
  const auto write_all = [](const char* prefix) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      if (!set_user_variable(prefix + std::to_string(i), "v")) ++failures;
    }
    return failures;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves without running exit handlers or the destructors of the copied test state, so the
  // child's only report is its exit code.
  if (child == 0) ::_exit(write_all("CHILD_") == 0 ? 0 : 1);
  EXPECT_EQ(write_all("PARENT_"), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Reads happen after both writers finished. Each of the 60 child names and the 60 parent names
  // must hold v.
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(var("CHILD_" + std::to_string(i)), Opt("v")) << i;
    EXPECT_EQ(var("PARENT_" + std::to_string(i)), Opt("v")) << i;
  }
}

TEST_F(UserEnvTest, RefusesUnsafeValuesAndNames) {
  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "safe"));
  const std::string before = read_text(store());
  // Each value holds a quote, a backslash, a backtick, a $ expansion or a control character, and
  // none of them may be written.
  const char* unsafe_values[] = {"a\"b",        "a\\b",      "a`b",  "$HOME",  "${PATH}",
                                 "line\nbreak", "tab\there", "cr\r", "del\x7f"};
  for (const char* value : unsafe_values) {
    auto result = set_user_variable("CORVEL_KEY", value);
    ASSERT_FALSE(result) << value;
    EXPECT_NE(result.error().find("cannot store"), std::string::npos) << result.error();
  }
  // Refused names are an empty name, one with a leading digit, a space, an equals sign, a newline,
  // non-ASCII letters and a hyphen. The delete call refuses them too.
  const char* bad_names[] = {"", "1ABC", "A B", "A=B", "A\nB", "名字", "A-B"};
  for (const char* name : bad_names) {
    EXPECT_FALSE(set_user_variable(name, "x")) << name;
    EXPECT_FALSE(delete_user_variable(name)) << name;
  }
  // No refused call changed the file.
  EXPECT_EQ(read_text(store()), before);
}

TEST_F(UserEnvTest, Delete) {
  // Absent store: succeeds and creates nothing.
  ASSERT_TRUE(delete_user_variable("CORVEL_KEY"));
  EXPECT_FALSE(fs::exists(store()));

  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "a"));
  ASSERT_TRUE(set_user_variable("CORVEL_KEEP", "b"));
  // Deleting a name that is not there succeeds and changes nothing.
  ASSERT_TRUE(delete_user_variable("CORVEL_ABSENT"));
  ASSERT_TRUE(delete_user_variable("CORVEL_KEY"));
  EXPECT_EQ(read_text(store()), "CORVEL_KEEP=\"b\"\n");
  EXPECT_EQ(var("CORVEL_KEY"), Opt());
}

TEST_F(UserEnvTest, UserPathLineExtendsTheSessionPath) {
  EXPECT_EQ(user_path(), Opt());
  ASSERT_TRUE(set_user_variable("CORVEL_KEY", "a"));
  // A space inside one entry is allowed because the whole value is quoted.
  ASSERT_TRUE(set_user_path("/home/u/.local/bin:/opt/x y/bin"));
  EXPECT_EQ(read_text(store()),
            "CORVEL_KEY=\"a\"\nPATH=\"/home/u/.local/bin:/opt/x y/bin:${PATH}\"\n");
  EXPECT_EQ(user_path(), Opt("/home/u/.local/bin:/opt/x y/bin"));
  // Reading PATH as a plain variable gives the same text as get_user_path, so the ${PATH} tail is
  // hidden there too.
  EXPECT_EQ(var("PATH"), user_path());

  // Through the plain-variable interface the line keeps its ${PATH} tail.
  ASSERT_TRUE(set_user_variable("PATH", "/only"));
  EXPECT_EQ(read_text(store()), "CORVEL_KEY=\"a\"\nPATH=\"/only:${PATH}\"\n");

  ASSERT_TRUE(set_user_path(""));
  // An empty user path still writes a PATH line holding only the tail, and it reads back as an
  // empty string, not as unset.
  EXPECT_EQ(read_text(store()), "CORVEL_KEY=\"a\"\nPATH=\"${PATH}\"\n");
  EXPECT_EQ(user_path(), Opt(""));

  // Like any value, a path may hold no $ and no newline.
  EXPECT_FALSE(set_user_path("/a:$HOME/bin"));
  EXPECT_FALSE(set_user_path("/a\n/b"));
}

TEST_F(UserEnvTest, UpdateUserPathLosesNothing) {
  // Eight threads each add ten distinct entries. update_user_path hands the callback the current
  // value and writes the value it returns.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        const std::string entry = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto result = update_user_path([&](const std::optional<std::string>& old) {
          // Joins with ':' unless there is no value yet or it is empty. On an empty store, thread
          // 2's first call gives /t2/0.
          return old && !old->empty() ? *old + ":" + entry : entry;
        });
        // The outer check is that the read and write succeeded. The inner bool is that a new value
        // was written.
        EXPECT_TRUE(result && *result);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto entries = get_user_path();
  ASSERT_TRUE(entries && *entries);
  // 8 threads × 10 entries = 80. A lost update would leave fewer.
  EXPECT_EQ(split_path_list(**entries).size(), 80u);

  // No new value: nothing is written.
  const auto before = fs::last_write_time(store());
  auto unchanged = update_user_path(
      [](const std::optional<std::string>&) { return std::optional<std::string>(); });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  // Success with false, and an unchanged modification time, show that the file was not rewritten.
  EXPECT_EQ(fs::last_write_time(store()), before);
}

TEST_F(UserEnvTest, FileWhereTheFolderShouldBe) {
  // A regular file takes the place of the store's folder, so the store can neither exist nor be
  // created.
  write_text(xdg_ / "environment.d", "a file, not a folder\n");
  // Reading: no store can exist there, so nothing is set.
  EXPECT_EQ(var("CORVEL_KEY"), Opt());
  // Reading above gave unset, not an error, but every write fails.
  EXPECT_FALSE(set_user_variable("CORVEL_KEY", "a"));
  EXPECT_FALSE(set_user_path("/a"));
  auto update = update_user_path(
      [](const std::optional<std::string>&) { return std::optional<std::string>("/a"); });
  ASSERT_FALSE(update);
  // The read found nothing, so the failure is reported at the write step.
  EXPECT_EQ(update.error().step, UserPathError::Step::write);
}

TEST_F(UserEnvTest, UnreadableStoreIsAnError) {
  fs::create_directories(store());  // a folder where the file should be
  EXPECT_FALSE(get_user_variable("CORVEL_KEY"));
  EXPECT_FALSE(set_user_variable("CORVEL_KEY", "a"));
  EXPECT_FALSE(get_user_path());
  auto update = update_user_path(
      [](const std::optional<std::string>&) { return std::optional<std::string>("/a"); });
  ASSERT_FALSE(update);
  // Here reading already fails, so update_user_path stops at the read step, unlike the case above.
  EXPECT_EQ(update.error().step, UserPathError::Step::read);
}

TEST(MachinePath, ReadsThePathLineOfTheEnvironmentFile) {
  auto dir = corvel::testing::make_temp_dir();
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // From a system environment file only a PATH line counts. Quotes and a trailing CR are removed
  // and leading spaces are skipped. Commented lines and names merely containing PATH are ignored.
  // An empty quoted value is an empty path, while no PATH line gives no value.
  const Case cases[] = {
      {"PATH=\"/usr/local/bin:/usr/bin:/bin\"\n", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG=C.UTF-8\nPATH=/usr/bin:/bin\n", "/usr/bin:/bin"},
      {"PATH='/single'\r\n", "/single"},
      {"  PATH=\"/indented\"\n", "/indented"},
      {"#PATH=/commented\nLANG=C\n", std::nullopt},
      {"MYPATH=/not-it\nPATHS=/nor-this\n", std::nullopt},
      {"PATH=\"\"\n", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "environment";
    write_text(file, c.text);
    EXPECT_EQ(machine_path_from(file), c.path) << c.text;
  }
  // A missing file is not an error, only no path.
  EXPECT_EQ(machine_path_from(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace corvel::platform
