/*
 * Tests the PATH handling. split_path_list keeps only the absolute entries of a colon-separated
 * list, and find_program_on searches such a list for an executable. A process-wide store, read
 * with process_path and changed with set_process_path or update_process_path, feeds find_program
 * and child_environment. The store outlives each test, so tests that change it save its value
 * first and set it back at the end. The program lookups run against two folders built in SetUp, so
 * the order of the list decides which copy wins.
 */
#include "platform/path_env.h"

#include <algorithm>
#include <thread>

#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;
using Strings = std::vector<std::string>;

TEST(SplitPathList, KeepsOnlyAbsoluteEntries) {
  struct Case {
    const char* value;
    Strings entries;
  };
  // The value is split at ':', and any piece that is empty or does not start with '/' is dropped,
  // so ".:bin:./x:/b" yields only "/b". Spaces, non-ASCII bytes and repeated entries pass through
  // unchanged.
  const Case cases[] = {
      {"", {}},
      {":", {}},
      {"/usr/bin", {"/usr/bin"}},
      {"/usr/local/bin:/usr/bin:/bin", {"/usr/local/bin", "/usr/bin", "/bin"}},
      {"/a::/b", {"/a", "/b"}},  // empty entry: the current folder
      {":/a:", {"/a"}},          // leading and trailing empty entries
      {".:bin:./x:/b", {"/b"}},  // relative entries
      {"~/bin:/b", {"/b"}},      // no tilde expansion: relative
      {"/with space/bin:/b", {"/with space/bin", "/b"}},
      {"/用户/bin:/b/ü", {"/用户/bin", "/b/ü"}},
      {"/a:/a", {"/a", "/a"}},  // duplicates are the caller's business
  };
  for (const Case& c : cases) EXPECT_EQ(split_path_list(c.value), c.entries) << c.value;
}

class FindProgramTest : public ::testing::Test {
 protected:
  // first_ holds an executable tool, a non-executable plain, a folder, a link to
  // second_/only-second and a link to a path that does not exist. second_ holds executable files
  // named tool, plain and folder, so each name shows which rule makes the search go on to the
  // second entry.
  void SetUp() override {
    write_text(first_ / "tool", "#!/bin/sh\n", 0755);
    write_text(first_ / "plain", "not a program\n", 0644);
    fs::create_directories(first_ / "folder");
    write_text(second_ / "tool", "#!/bin/sh\n", 0755);
    write_text(second_ / "plain", "#!/bin/sh\n", 0755);
    write_text(second_ / "only-second", "#!/bin/sh\n", 0755);
    write_text(second_ / "folder", "#!/bin/sh\n", 0755);
    fs::create_symlink(second_ / "only-second", first_ / "link");
    fs::create_symlink(first_ / "missing", first_ / "dangling");
  }

  corvel::TempDir dir_ = make_temp_dir();
  fs::path first_ = dir_.path() / "first";
  fs::path second_ = dir_.path() / "second";
};

TEST_F(FindProgramTest, Table) {
  const std::string both = first_.string() + ":" + second_.string();
  struct Case {
    std::string name;
    std::string path;
    std::optional<fs::path> found;
  };
  // With both = first_:second_, "plain" skips first_/plain (mode 0644) and lands on second_/plain.
  // A name containing '/' is not searched on the list but checked as it stands, so first_/plain
  // fails even with a non-empty list.
  const Case cases[] = {
      {"tool", both, first_ / "tool"},       // the first entry wins
      {"plain", both, second_ / "plain"},    // not executable: skipped
      {"folder", both, second_ / "folder"},  // a folder is no program
      {"only-second", both, second_ / "only-second"},
      {"link", both, first_ / "link"},  // a link to a program counts
      {"dangling", both, std::nullopt},
      {"missing", both, std::nullopt},
      {"", both, std::nullopt},
      {"tool", "", std::nullopt},
      {"tool", ":" + second_.string(), second_ / "tool"},
      {(first_ / "tool").string(), "", first_ / "tool"},  // a name with '/' is used as is
      {(first_ / "plain").string(), both, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_program_on(c.name, c.path), c.found) << c.name << " on " << c.path;
  }
}

TEST_F(FindProgramTest, RelativeEntriesAreNotSearched) {
  // "." and "" would find the program in the current folder; they are skipped.
  const fs::path saved = fs::current_path();
  // first_ holds tool, so a search that treated ".", "first" or an empty entry as the current
  // folder would find it. EXPECT failures do not end the test, so the old folder is still
  // restored.
  fs::current_path(first_);
  EXPECT_EQ(find_program_on("tool", ".:first::"), std::nullopt);
  EXPECT_EQ(find_program_on("tool", ""), std::nullopt);
  fs::current_path(saved);
}

// The store is set to second_ while the environment's PATH points at first_, so getting
// second_/tool shows that find_program reads the store and not the environment.
TEST_F(FindProgramTest, FindProgramUsesTheStore) {
  const std::string saved = process_path();
  set_process_path(second_.string());
  const ScopedEnv env_path("PATH", first_.string());
  EXPECT_EQ(find_program("tool"), second_ / "tool");
  set_process_path(saved);
}

// Eight threads each append 50 distinct entries through update_process_path, whose callback turns
// the old value into the new one. An update lost between a read and a write would drop an entry,
// so the count must be exactly 1 + 8 * 50 = 401, with /base still first.
TEST(ProcessPathStore, ReadMergeWriteLosesNothing) {
  const std::string saved = process_path();
  set_process_path("/base");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const std::string entry = "/t" + std::to_string(t) + "/" + std::to_string(i);
        update_process_path([&](const std::string& old) { return old + ":" + entry; });
        (void)process_path();
      }
    });
  }
  for (auto& th : threads) th.join();
  const Strings entries = split_path_list(process_path());
  EXPECT_EQ(entries.size(), 1u + 8 * 50);
  EXPECT_EQ(entries.front(), "/base");
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 50; ++i) {
      const std::string entry = "/t" + std::to_string(t) + "/" + std::to_string(i);
      EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << entry;
    }
  }
  set_process_path(saved);
}

// The child environment keeps the inherited variables, takes PATH from the store and lays the
// override pairs on top, with the later pair winning for a repeated name. Each name must appear
// exactly once.
TEST(ChildEnvironment, PathFromStoreAndOverridesOnTop) {
  const std::string saved = process_path();
  const ScopedEnv inherited("CORVEL_KEEP", "kept");
  const ScopedEnv replaced("CORVEL_SWAP", "old");
  set_process_path("/store/bin");

  // The name is the text before the first '=', so an entry such as CORVEL_NEW=a=b counts as
  // CORVEL_NEW.
  const auto count = [](const Strings& env, std::string_view name) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
  };
  const auto has = [](const Strings& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };

  Strings env = child_environment(
      {{"CORVEL_SWAP", "first"}, {"CORVEL_NEW", "a=b"}, {"CORVEL_SWAP", "second"}});
  EXPECT_TRUE(has(env, "PATH=/store/bin"));
  EXPECT_TRUE(has(env, "CORVEL_KEEP=kept"));
  EXPECT_TRUE(has(env, "CORVEL_SWAP=second"));  // the later override of one name wins
  EXPECT_TRUE(has(env, "CORVEL_NEW=a=b"));
  for (const char* name : {"PATH", "CORVEL_KEEP", "CORVEL_SWAP", "CORVEL_NEW"}) {
    EXPECT_EQ(count(env, name), 1) << name;
  }

  // An explicit PATH override replaces the store's value.
  env = child_environment({{"PATH", "/explicit"}});
  // An explicit PATH override wins over the store's value and still yields a single PATH entry.
  EXPECT_TRUE(has(env, "PATH=/explicit"));
  EXPECT_EQ(count(env, "PATH"), 1);
  set_process_path(saved);
}

}  // namespace
}  // namespace corvel::platform
