/*
 * Drives set_mirror, set_all_mirrors, current_mirrors and read_mirror_value against .npmrc under
 * home_, and pip.conf and uv.toml under the fixture's XDG folder. A golden table fixes how each
 * file is edited as lines: every registry= line for npm, the index-url key in pip's [global]
 * section with names matched as pip matches them, and a root-level quoted index-url for uv placed
 * before the first table. Further tests cover backups and modes, byte-order marks, reading values
 * back, refused tools and URLs, and partial failure across tools. One test runs the real pip to
 * confirm it accepts the edited file.
 */
#include "commands/config/mirrors.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/config/operations.h"
#include "common/strings.h"
#include "config_test_support.h"
#include "platform/process.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::ConfigTest;
using corvel::testing::file_mode;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

constexpr const char* kUrl = "https://mirror.example/simple/";
// Built as a std::string so test cases can concatenate it with other text.
const std::string kMark = "\xEF\xBB\xBF";  // a UTF-8 byte-order mark

class MirrorsTest : public ConfigTest {
 protected:
  fs::path npmrc() const { return home_ / ".npmrc"; }
  fs::path pip_conf() const { return xdg_ / "pip" / "pip.conf"; }
  fs::path uv_toml() const { return xdg_ / "uv" / "uv.toml"; }
  // Any name other than npm or pip maps to uv.toml, so it is only called with the three known
  // names.
  fs::path file_of(std::string_view tool) const {
    return tool == "npm" ? npmrc() : tool == "pip" ? pip_conf() : uv_toml();
  }
};

// An input without a value means the file is removed before set_mirror runs, so that case checks
// creation from nothing.
struct GoldenCase {
  const char* name;
  const char* tool;
  std::optional<std::string> input;  // none: no file yet
  std::string expected;
};

// The table shows, for example, that a registry line with a space before '=' is not replaced, so a
// new registry= line is appended below it; that indented registry lines come back unindented; and
// that a new pip index-url goes after the blank lines of [global], directly before the next
// header.
TEST_F(MirrorsTest, SetMirrorEditsEachFileAsLines) {
  const std::string url = kUrl;
  const GoldenCase cases[] = {
      // npm
      {"npm: no file", "npm", std::nullopt, "registry=" + url + "\n"},
      {"npm: every registry= line, indented too", "npm",
       "registry=https://a/\n  registry=https://b/\n@scope:registry=https://c/\nfund=false\n",
       "registry=" + url + "\nregistry=" + url + "\n@scope:registry=https://c/\nfund=false\n"},
      {"npm: space before '=' does not count", "npm", "registry =https://a/\n",
       "registry =https://a/\nregistry=" + url + "\n"},
      {"npm: CRLF comes back as LF", "npm", "fund=false\r\nregistry=https://a/\r\n",
       "fund=false\nregistry=" + url + "\n"},
      // pip
      {"pip: no file", "pip", std::nullopt, "[global]\nindex-url = " + url + "\n"},
      {"pip: global section runs to the end", "pip", "[global]\ntimeout = 60\n",
       "[global]\ntimeout = 60\nindex-url = " + url + "\n"},
      {"pip: goes before the next section, after blank lines", "pip",
       "[global]\ntimeout = 60\n\n[install]\nuser = true\n",
       "[global]\ntimeout = 60\n\nindex-url = " + url + "\n[install]\nuser = true\n"},
      {"pip: other section's index line stays", "pip", "[install]\nindex-url = https://a/\n",
       "[install]\nindex-url = https://a/\n[global]\nindex-url = " + url + "\n"},
      {"pip: header in capitals is not global", "pip", "[GLOBAL]\nindex-url = https://a/\n",
       "[GLOBAL]\nindex-url = https://a/\n[global]\nindex-url = " + url + "\n"},
      {"pip: underscore spelling becomes the hyphen", "pip", "[global]\nindex_url = https://a/\n",
       "[global]\nindex-url = " + url + "\n"},
      {"pip: both spellings give one line", "pip",
       "[global]\nindex_url = https://a/\ntimeout = 5\n  index-url = https://b/\n",
       "[global]\nindex-url = " + url + "\ntimeout = 5\n"},
      // pip reads section and key names as below: a second [global] or a second index-url
      // of another letter case makes it refuse the whole file.
      {"pip: header with a trailing comment is the global section", "pip",
       "[global] # mine\ntimeout = 5\nindex-url = https://a/\n\n[install]\n",
       "[global] # mine\ntimeout = 5\nindex-url = " + url + "\n\n[install]\n"},
      {"pip: header with a comment, no index line yet", "pip", "[global] ; mine\ntimeout = 5\n",
       "[global] ; mine\ntimeout = 5\nindex-url = " + url + "\n"},
      {"pip: key in other letter case is the same key", "pip",
       "[global]\nIndex-URL = https://a/\nINDEX_URL = https://b/\n",
       "[global]\nindex-url = " + url + "\n"},
      // uv
      {"uv: no file", "uv", std::nullopt, "index-url = \"" + url + "\"\n"},
      {"uv: replaced in place", "uv", "native-tls = true\nindex-url = \"https://a/\"\n",
       "native-tls = true\nindex-url = \"" + url + "\"\n"},
      {"uv: root without tables gets it at the end", "uv", "native-tls = true\n",
       "native-tls = true\nindex-url = \"" + url + "\"\n"},
      {"uv: root setting before a trailing table", "uv",
       "cache-dir = \"/tmp/uv\"\n\n[pip]\nsystem = true\n",
       "cache-dir = \"/tmp/uv\"\nindex-url = \"" + url + "\"\n\n[pip]\nsystem = true\n"},
      {"uv: file that starts with a table", "uv", "[[index]]\nurl = \"https://a/\"\n",
       "index-url = \"" + url + "\"\n\n[[index]]\nurl = \"https://a/\"\n"},
      {"uv: table header with a comment", "uv", "# uv settings\n[pip] # pip interface\n",
       "# uv settings\nindex-url = \"" + url + "\"\n\n[pip] # pip interface\n"},
      // npm and uv skip a byte-order mark at the start of the file: the line after it counts, and
      // the mark stays first.
      {"npm: registry line right after a byte-order mark", "npm",
       kMark + "registry=https://a/\nfund=false\n", kMark + "registry=" + url + "\nfund=false\n"},
      {"uv: index-url right after a byte-order mark", "uv", kMark + "index-url = \"https://a/\"\n",
       kMark + "index-url = \"" + url + "\"\n"},
      {"uv: table right after a byte-order mark", "uv", kMark + "[[index]]\nurl = \"https://a/\"\n",
       kMark + "index-url = \"" + url + "\"\n\n[[index]]\nurl = \"https://a/\"\n"},
      // pip cannot read a file that begins with the mark: it goes, and the header after it counts.
      {"pip: byte-order mark dropped, global section after it", "pip",
       kMark + "[global]\nindex-url = https://a/\n", "[global]\nindex-url = " + url + "\n"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels every failure below with the case name.
    SCOPED_TRACE(c.name);
    const fs::path path = file_of(c.tool);
    // Removing first keeps an earlier case's file from leaking into this one.
    fs::remove(path);
    if (c.input) write_text(path, *c.input);
    auto set = set_mirror(c.tool, url);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(read_text(path), c.expected);
  }
}

// The old text is copied to a .bak file beside .npmrc before editing, and the rewritten file keeps
// its 0600 mode.
TEST_F(MirrorsTest, EachSetBacksTheFileUpFirst) {
  write_text(npmrc(), "registry=https://old/\n", 0600);
  ASSERT_TRUE(set_mirror("npm", kUrl));
  EXPECT_EQ(read_text(home_ / ".npmrc.bak.20250102030405"), "registry=https://old/\n");
  EXPECT_EQ(file_mode(npmrc()), 0600);
}

// Each tool reads back as the bare URL, without the key, the '=' or uv's quotes; to_reply turns
// the result into a JSON object with one member per tool.
TEST_F(MirrorsTest, ValuesReadBackAsTheBareUrl) {
  for (const char* tool : {"npm", "pip", "uv"}) ASSERT_TRUE(set_mirror(tool, kUrl));
  auto mirrors = to_reply(current_mirrors());
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(mirrors->dump(), fmt::format(R"({{"npm":"{0}","pip":"{0}","uv":"{0}"}})", kUrl));
}

// All three readers find a value placed right after a byte-order mark, pip's included.
TEST_F(MirrorsTest, ValuesRightAfterAByteOrderMarkReadBack) {
  write_text(npmrc(), kMark + "registry=https://a/\n");
  write_text(pip_conf(), kMark + "index-url = https://c/\n");
  write_text(uv_toml(), kMark + "index-url = \"https://b/\"\n");
  auto mirrors = to_reply(current_mirrors());
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(mirrors->dump(), R"({"npm":"https://a/","pip":"https://c/","uv":"https://b/"})");
}

// pip itself reads the file that set_mirror made of a pip.conf that began with a byte-order mark
// (with the mark, pip refuses the whole file: "File contains no section headers").
TEST_F(MirrorsTest, PipReadsItsFileThatBeganWithAByteOrderMarkOnceTheMirrorIsSet) {
  // Without PIP_CONFIG_FILE, pip reads $XDG_CONFIG_HOME/pip/pip.conf (and the system's files).
  const ScopedEnv no_config_file("PIP_CONFIG_FILE", std::nullopt);
  // Runs python3 -m pip with the given arguments; the result reports success() and carries out and
  // err.
  const auto pip = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-m", "pip"});
    platform::ProcessSpec spec;
    spec.program = "python3";
    spec.args = std::move(args);
    return platform::run_process(spec);
  };
  // When pip is absent the test fails outright instead of being skipped.
  auto version = pip({"--version"});
  ASSERT_TRUE(version && version->success())
      << "python3 -m pip is not available (the Debian package python3-pip provides it): "
      << (version ? version->err : version.error());

  // After the edit, the mark is gone and the rest of the file is unchanged apart from the new
  // index-url.
  write_text(pip_conf(), kMark +
                             "[global]\ntimeout = 60\nindex-url = https://old/simple\n\n"
                             "[install]\nno-compile = true\n");
  ASSERT_TRUE(set_mirror("pip", kUrl));
  EXPECT_EQ(read_text(pip_conf()), fmt::format("[global]\ntimeout = 60\nindex-url = {}\n\n"
                                               "[install]\nno-compile = true\n",
                                               kUrl));
  auto listed = pip({"config", "list"});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->success()) << listed->err;
  // pip config list prints one key='value' per line, and each expected line is searched for among
  // them.
  const auto lines = split_lines(listed->out);
  for (const std::string& expected :
       {fmt::format("global.index-url='{}'", kUrl), std::string("global.timeout='60'"),
        std::string("install.no-compile='true'")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
        << expected << " is not in pip's configuration:\n"
        << listed->out;
  }
  // current_mirrors reads the same value back from the edited file.
  EXPECT_EQ(current_mirrors().pip, kUrl);
}

// Without any files, every tool reads as null rather than an empty string.
TEST_F(MirrorsTest, CurrentMirrorsWithoutFilesAreNull) {
  auto mirrors = to_reply(current_mirrors());
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(mirrors->dump(), R"({"npm":null,"pip":null,"uv":null})");
}

TEST_F(MirrorsTest, ReadMirrorValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view key;
    std::optional<std::string> expected;
    // Skipped by default; with InFirstLine the mark stays part of the first line, so the key at
    // the start of that line is not found.
    ByteOrderMark mark = ByteOrderMark::Skipped;
  };
  const Case cases[] = {
      {"npm", "  registry=https://a/  \n", "registry=", "https://a/"},
      {"npm space before '='", "registry =https://a/\n", "registry=", std::nullopt},
      {"pip underscore only", "[global]\nindex_url = https://a/\n", "index-url", std::nullopt},
      {"first line anywhere wins", "[install]\nindex-url = https://a/\n[global]\nindex-url = b\n",
       "index-url", "https://a/"},
      {"no spaces around '='", "index-url=https://a/\r\n", "index-url", "https://a/"},
      {"quotes removed", "index-url = \"'https://a/'\"\n", "index-url", "https://a/"},
      {"empty value", "index-url = \"\"\n", "index-url", ""},
      {"invalid utf-8", "index-url = https://a/\xFF\n", "index-url", std::nullopt},
      {"byte-order mark skipped", kMark + "index-url = https://a/\n", "index-url", "https://a/"},
      {"byte-order mark in the first line", kMark + "index-url = https://a/\n", "index-url",
       std::nullopt, ByteOrderMark::InFirstLine},
  };
  const fs::path path = home_ / "mirror.conf";
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(read_mirror_value(path, c.key, c.mark), c.expected) << c.name;
  }
  // A missing file gives nullopt rather than an error.
  EXPECT_EQ(read_mirror_value(home_ / "missing", "index-url", ByteOrderMark::Skipped),
            std::nullopt);
}

TEST_F(MirrorsTest, UnknownToolIsRefused) {
  // Tool names are matched case-sensitively, and an unknown name is refused before any file is
  // touched.
  auto set = set_mirror("NPM", kUrl);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "不支持的工具: NPM");
  EXPECT_FALSE(fs::exists(npmrc()));
}

TEST_F(MirrorsTest, UrlWithLineBreakIsRefusedBeforeAnythingIsWritten) {
  write_text(npmrc(), "registry=https://old/\n");
  // A line feed in the URL would otherwise turn the rest of it into its own npm setting; both
  // set_mirror and set_all_mirrors refuse it, as they do a lone CR.
  for (const std::string url : {"https://a/\nscript-shell=/tmp/x", "https://a/\r"}) {
    auto one = set_mirror("npm", url);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "镜像地址不能包含控制字符");
    auto all = set_all_mirrors(url);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "镜像地址不能包含控制字符");
  }
  EXPECT_EQ(read_text(npmrc()), "registry=https://old/\n");
  // Only .npmrc remains in home_, so no backup was made, and no XDG folder was created for pip or
  // uv.
  EXPECT_EQ(names_in(home_), std::set<std::string>{".npmrc"});  // no backup either
  EXPECT_FALSE(fs::exists(xdg_));
}

TEST_F(MirrorsTest, UvUrlThatWouldBreakTheTomlStringIsRefused) {
  const fs::path uv = xdg_ / "uv" / "uv.toml";
  write_text(uv, "index-url = \"https://old/\"\n");
  // uv writes the URL inside a double-quoted TOML string, so it refuses a double quote or a
  // backslash.
  for (const std::string url : {"https://a/\"x", "https://a/\\x"}) {
    auto one = set_mirror("uv", url);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "镜像地址不能包含双引号或反斜杠");
  }
  EXPECT_EQ(read_text(uv), "index-url = \"https://old/\"\n");
  // The other tools still take it.
  auto all = set_all_mirrors("https://a/\"x");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "部分配置失败: uv: 镜像地址不能包含双引号或反斜杠");
  EXPECT_EQ(read_text(npmrc()), "registry=https://a/\"x\n");
}

TEST_F(MirrorsTest, SetAllMirrorsSetsTheOthersAndNamesTheOneThatFailed) {
  // A regular file at pip's folder path makes folder creation fail for pip alone.
  write_text(xdg_ / "pip", "file where pip's folder belongs");
  auto all = set_all_mirrors(kUrl);
  ASSERT_FALSE(all);
  // The message names pip and its cause, and neither npm nor uv, both of which were written
  // anyway.
  EXPECT_TRUE(all.error().starts_with("部分配置失败: pip: 创建目录失败: ")) << all.error();
  EXPECT_EQ(all.error().find("npm:"), std::string::npos);
  EXPECT_EQ(all.error().find("uv:"), std::string::npos);
  EXPECT_EQ(read_text(npmrc()), fmt::format("registry={}\n", kUrl));
  EXPECT_EQ(read_text(uv_toml()), fmt::format("index-url = \"{}\"\n", kUrl));

  // Once the blocking file is gone, every tool succeeds and pip.conf is created with a [global]
  // section.
  fs::remove(xdg_ / "pip");
  ASSERT_TRUE(set_all_mirrors(kUrl));
  EXPECT_EQ(read_text(pip_conf()), fmt::format("[global]\nindex-url = {}\n", kUrl));
}

}  // namespace
}  // namespace corvel::config
