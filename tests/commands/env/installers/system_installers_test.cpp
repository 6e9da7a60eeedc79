/*
 * Tests the Node.js installer and the apt-based Git and Python installers. The Node.js installer
 * fetches a pinned tarball or reuses a cached copy, checks its SHA-256, unpacks it under
 * ~/.local/opt and puts its bin folder first on the user and process PATH. SystemInstallerTest
 * points the download origins at two local FileServers, with the mirror tried before the official
 * site. It also pins the digest of a tarball built in the test folder, so each test decides
 * exactly which bytes are served or cached. Both overrides are process-wide, so TearDown resets
 * them to nullopt. AptInstallerTest instead points pkexec and apt-get at fake scripts whose runs
 * are recorded in the fixture log.
 */
#include "commands/env/installers/system_installers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/env/env_fixture.h"
#include "commands/env/install_commands.h"
#include "commands/env/installers/installer_node.h"
#include "commands/env/installers/installer_settings.h"
#include "commands/env/installers/installer_source.h"
#include "installer_test_support.h"
#include "platform/file_digest.h"
#include "platform/path_env.h"
#include "platform/user_env.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;
using corvel::testing::FileServer;
using corvel::testing::make_tarball;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::serve;
using corvel::testing::TarEntry;
using corvel::testing::write_text;

// The installer asks for this exact file name. Error texts, the cache path and the log name below
// all embed it.
constexpr const char* kArchive = "node-v22.14.0-linux-x64.tar.xz";
constexpr const char* kTop = "node-v22.14.0-linux-x64";
// The mirror and official layouts differ only in their prefix. Request lists are compared against
// these two strings exactly.
const std::string kMirrorPath = std::string("/-/binary/node/v22.14.0/") + kArchive;
const std::string kOfficialPath = std::string("/dist/v22.14.0/") + kArchive;

// The layout of the official archive, in small.
std::vector<TarEntry> node_entries() {
  // The npm entry is a relative symlink. Tests can then check that reading npm through the link
  // gives the npm-cli.js text and that the log records it as a link.
  const std::string top = kTop;
  return {
      {TarEntry::Dir, top + "/", "", 0755},
      {TarEntry::Dir, top + "/bin/", "", 0755},
      {TarEntry::File, top + "/bin/node", "#!/bin/sh\necho v22.14.0\n", 0755},
      {TarEntry::File, top + "/lib/node_modules/npm/bin/npm-cli.js", "#!/bin/sh\necho 10.9.2\n",
       0755},
      {TarEntry::Symlink, top + "/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"},
  };
}

std::string file_bytes(const fs::path& path) {
  return read_text(path);
}

// Each test starts with a valid archive whose digest is pinned and with nothing cached or routed.
// A test serves bytes only by routing them on a server or writing cached().
class SystemInstallerTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Both origins must be set before any install call, because download URLs are resolved against
    // them.
    set_installer_origins_for_testing(
        InstallerOrigins{.mirror = mirror_.origin(), .node_dist = official_.origin()});
    // Tests that need a different archive call use_archive again. That re-pins the digest, so
    // verification passes and a later refusal comes from unpacking rather than from the digest
    // check.
    use_archive(node_entries());
  }
  void TearDown() override {
    // The overrides are global state, so leaving them set would leak into later tests.
    set_installer_origins_for_testing(std::nullopt);
    set_installer_settings_for_testing(std::nullopt);
    EnvTest::TearDown();
  }

  // Builds the archive the servers hand out and pins its digest.
  void use_archive(const std::vector<TarEntry>& entries) {
    make_tarball(archive_, entries);
    // The bytes are captured once, so a route or a cached file can serve the same archive the
    // digest was taken from.
    archive_bytes_ = file_bytes(archive_);
    auto digest = platform::file_sha256_hex(archive_);
    ASSERT_TRUE(digest) << digest.error().detail;
    // The whole settings struct is replaced, so pkexec and apt_get are given again alongside the
    // new digest.
    set_installer_settings_for_testing(InstallerSettings{
        .pkexec = bin_ / "pkexec", .apt_get = bin_ / "apt-get", .node_sha256 = *digest});
  }

  std::string node_bin() const { return (home_ / ".local/opt" / kTop / "bin").string(); }
  fs::path cached() const { return cache_ / kArchive; }
  fs::path log_file() const {
    // The log name keeps the archive stem. Only the last extension is dropped, so
    // "node-v22.14.0-linux-x64.tar.xz" gives "...linux-x64.tar.log".
    return home_ / ".corvel-agent/logs/node-msi-node-v22.14.0-linux-x64.tar.log";
  }
  std::string success_text() const {
    return "Successfully installed Node.js: " + cached().string() +
           " (log: " + log_file().string() + ")";
  }
  std::vector<std::string> all_requests() const {
    auto requests = mirror_.requests();
    // Official requests get an "official" prefix so one list shows the order across both servers,
    // e.g. {kMirrorPath, "official/dist/v22.14.0/..."}.
    for (const auto& path : official_.requests()) requests.push_back("official" + path);
    return requests;
  }
  // What ~/.local/opt holds (names only).
  std::vector<std::string> opt_contents() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing ~/.local/opt yield an empty list instead of
    // throwing. The refusal tests rely on this when they expect nothing there.
    for (const auto& item : fs::directory_iterator(home_ / ".local/opt", ec)) {
      names.push_back(item.path().filename());
    }
    return names;
  }

  // Keeps requests to the loopback FileServers off any proxy the environment names, and http_proxy
  // is cleared for the fixture's lifetime.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  FileServer mirror_;
  FileServer official_;
  // The archive is built in the test folder, not the cache, so the cache holds nothing until a
  // test writes cached().
  fs::path archive_ = dir_.path() / "made.tar.xz";
  std::string archive_bytes_;
  fs::path cache_ = home_ / ".corvel-agent" / "cache";
};

// The user PATH already has two entries, so the new bin folder must go in front of them while the
// rest keep their order.
TEST_F(SystemInstallerTest, NodeFromTheMirrorGoesFirstOnBothPaths) {
  ASSERT_TRUE(platform::set_user_path("/opt/old-node/bin:/usr/local/bin"));
  mirror_.route(kMirrorPath, serve(archive_bytes_));
  auto result = install_software("node");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, success_text());
  // Only the mirror is asked. A served archive stops the search, so the official site never sees a
  // request.
  EXPECT_EQ(all_requests(), std::vector<std::string>{kMirrorPath});

  const fs::path node = fs::path(node_bin()) / "node";
  EXPECT_EQ(read_text(node), "#!/bin/sh\necho v22.14.0\n");
  EXPECT_EQ(::access(node.c_str(), X_OK), 0);
  EXPECT_EQ(read_text(fs::path(node_bin()) / "npm"), "#!/bin/sh\necho 10.9.2\n");
  // Unpacking goes through a separate folder, which must be gone afterwards, leaving only the
  // release folder.
  EXPECT_EQ(opt_contents(), std::vector<std::string>{kTop});  // no unpack folder left

  EXPECT_EQ(platform::get_user_path().value(), node_bin() + ":/opt/old-node/bin:/usr/local/bin");
  // The process PATH gets the same bin folder in front of the fixture's bin_, so find_program
  // resolves node at once.
  EXPECT_EQ(platform::process_path(), node_bin() + ":" + bin_.string());
  EXPECT_EQ(platform::find_program("node"), node);

  const std::string log = read_text(log_file());
  EXPECT_NE(log.find("file node-v22.14.0-linux-x64/bin/node\n"), std::string::npos) << log;
  EXPECT_NE(log.find("link node-v22.14.0-linux-x64/bin/npm -> "
                     "../lib/node_modules/npm/bin/npm-cli.js\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Put " + node_bin() + " first on the user PATH\n"), std::string::npos) << log;
}

// The mirror answers 404, so the official site is tried next. The "npm" key leads to the same
// Node.js installer.
TEST_F(SystemInstallerTest, NodeFallsBackToTheOfficialSite) {
  mirror_.route(kMirrorPath, serve("gone", 404));
  official_.route(kOfficialPath, serve(archive_bytes_));
  auto result = install_software("npm");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, success_text());
  EXPECT_EQ(all_requests(), (std::vector<std::string>{kMirrorPath, "official" + kOfficialPath}));
  // The download is staged as a ".part" file next to the cached name. No such file may remain
  // after a successful install.
  EXPECT_FALSE(fs::exists(cache_ / (std::string(kArchive) + ".part")));
}

TEST_F(SystemInstallerTest, NodeDownloadFailsEverywhere) {
  // Only the mirror is routed, with 502. The official server answers 404 for the unrouted path,
  // and the error reports that last failure.
  mirror_.route(kMirrorPath, serve("", 502));
  auto result = install_node_msi(cache_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to download node-v22.14.0-linux-x64.tar.xz from all sources. "
            "Last error: HTTP 404 Not Found for " +
                official_.url(kOfficialPath));
  // A failed download creates neither the install folder nor the log folder.
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  EXPECT_FALSE(fs::exists(home_ / ".corvel-agent/logs"));
}

// A cached archive whose digest matches is used as is, with zero requests to either server.
TEST_F(SystemInstallerTest, CachedArchiveIsVerifiedAndUsedWithoutARequest) {
  write_text(cached(), archive_bytes_);
  auto result = install_node_msi(cache_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, success_text());
  EXPECT_TRUE(all_requests().empty());
  EXPECT_TRUE(fs::exists(fs::path(node_bin()) / "node"));
}

TEST_F(SystemInstallerTest, HomeFolderReachedThroughALink) {
  // ~/.local is a link to another folder, as on systems with relocated home data.
  fs::create_directories(dir_.path() / "elsewhere");
  // Writes through the link must land in the target folder. The user PATH keeps the path as
  // spelled through ~/.local.
  fs::create_directory_symlink(dir_.path() / "elsewhere", home_ / ".local");
  write_text(cached(), archive_bytes_);
  auto result = install_node_msi(cache_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_text(dir_.path() / "elsewhere/opt" / kTop / "bin/node"),
            "#!/bin/sh\necho v22.14.0\n");
  // With no earlier user PATH, the bin folder becomes the whole value.
  EXPECT_EQ(platform::get_user_path().value(), node_bin());
}

TEST_F(SystemInstallerTest, ArchiveWithAnotherDigestIsDeletedAndNothingRuns) {
  struct Case {
    const char* what;
    bool cached;
  };
  // In the first round the archive is cached and no request is made. That round deletes it, so the
  // second round downloads the tampered bytes from the mirror.
  for (const Case c : {Case{"cached", true}, Case{"downloaded", false}}) {
    SCOPED_TRACE(c.what);
    const std::string tampered = archive_bytes_ + "tampered";
    if (c.cached) {
      write_text(cached(), tampered);
    } else {
      mirror_.route(kMirrorPath, serve(tampered));
    }
    auto result = install_node_msi(cache_);
    ASSERT_FALSE(result);
    // In both rounds the error names cached(), so a downloaded archive is written to the cache
    // path before it is verified.
    EXPECT_TRUE(result.error().starts_with("Installer " + cached().string() +
                                           " failed verification: its SHA-256 is "))
        << result.error();
    EXPECT_TRUE(result.error().ends_with("It was deleted; the next install downloads it again."))
        << result.error();
    EXPECT_FALSE(fs::exists(cached()));
    EXPECT_FALSE(fs::exists(home_ / ".local"));
    EXPECT_FALSE(fs::exists(home_ / ".corvel-agent/logs"));
    EXPECT_EQ(platform::process_path(), bin_.string());
    // An empty optional means no user PATH was ever written.
    EXPECT_FALSE(platform::get_user_path().value());
  }
  // The next call downloads the archive again.
  mirror_.route(kMirrorPath, serve(archive_bytes_));
  auto again = install_node_msi(cache_);
  ASSERT_TRUE(again) << again.error();
  // Two mirror requests: the tampered download from the second round and this good one. The first
  // round made no request.
  EXPECT_EQ(mirror_.requests().size(), 2u);
}

TEST_F(SystemInstallerTest, ArchiveEntryLeavingTheInstallFolderIsRefused) {
  auto entries = node_entries();
  entries.push_back({TarEntry::File, "../escaped", "x"});
  // The digest is re-pinned for the extra entry, so the archive passes verification and is refused
  // only while unpacking.
  use_archive(entries);
  mirror_.route(kMirrorPath, serve(archive_bytes_));
  auto result = install_node_msi(cache_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Node.js installation failed: Refused archive entry ../escaped: name with a \"..\" "
            "component. Log: " +
                log_file().string());
  EXPECT_FALSE(fs::exists(home_ / ".local/escaped"));
  // A refused entry removes everything unpacked so far, and the PATHs are left untouched.
  EXPECT_TRUE(opt_contents().empty());  // neither the release nor the unpack folder
  EXPECT_EQ(platform::process_path(), bin_.string());
  EXPECT_FALSE(platform::get_user_path().value());
  // The failure reason is written into the install log as well as returned.
  EXPECT_NE(read_text(log_file()).find("Installation failed: Refused archive entry ../escaped"),
            std::string::npos);
}

TEST_F(SystemInstallerTest, ArchiveWithoutTheReleaseFolder) {
  // The only top folder is "node", not kTop, so the expected bin folder is absent and nothing
  // stays in ~/.local/opt.
  use_archive({{TarEntry::File, "node/bin/node", "x", 0755}});
  write_text(cached(), archive_bytes_);
  auto result = install_node_msi(cache_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Node.js installation failed: the archive holds no "
            "node-v22.14.0-linux-x64/bin folder. Log: " +
                log_file().string());
  EXPECT_TRUE(opt_contents().empty());
}

TEST_F(SystemInstallerTest, ReinstallReplacesTheEarlierUnpackAndKeepsOneEntry) {
  const fs::path old_release = home_ / ".local/opt" / kTop;
  // A release folder from an earlier install is replaced whole, so a file the archive lacks must
  // disappear.
  write_text(old_release / "bin" / "node", "old");
  write_text(old_release / "stale-file", "old");
  // The bin folder is already on the user PATH but not first. It must be moved to the front,
  // keeping one copy.
  ASSERT_TRUE(platform::set_user_path("/usr/local/bin:" + node_bin()));
  write_text(cached(), archive_bytes_);
  auto result = install_node_msi(cache_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_text(old_release / "bin" / "node"), "#!/bin/sh\necho v22.14.0\n");
  EXPECT_FALSE(fs::exists(old_release / "stale-file"));
  EXPECT_EQ(opt_contents(), std::vector<std::string>{kTop});
  EXPECT_EQ(platform::get_user_path().value(), node_bin() + ":/usr/local/bin");

  // Once more: the user PATH already starts with it and is left as it is.
  auto again = install_node_msi(cache_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(platform::get_user_path().value(), node_bin() + ":/usr/local/bin");
  EXPECT_EQ(platform::process_path(), node_bin() + ":" + bin_.string());
  EXPECT_NE(read_text(log_file()).find("The user PATH already starts with " + node_bin()),
            std::string::npos);
}

TEST_F(SystemInstallerTest, UserPathFailuresEndTheInstallAndGoIntoTheLog) {
  write_text(cached(), archive_bytes_);
  // environment.d is a plain file, so the user store cannot be written.
  write_text(xdg_ / "environment.d", "a file where the folder should be\n");
  auto result = install_node_msi(cache_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to update user PATH: ")) << result.error();
  // The process PATH is changed before the user PATH write fails, and that change is not rolled
  // back.
  EXPECT_EQ(platform::process_path(), node_bin() + ":" + bin_.string());  // that change stays
  // The error must appear in the log as a line of its own, hence the newlines on both sides.
  EXPECT_NE(read_text(log_file()).find("\n" + result.error() + "\n"), std::string::npos);

  fs::remove(xdg_ / "environment.d");
  // A folder at the store path makes reading the user PATH fail before any write is tried.
  fs::create_directories(platform::user_env_store_path());  // the store cannot be read
  result = install_node_msi(cache_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to read user PATH: ")) << result.error();
  EXPECT_NE(read_text(log_file()).find("\n" + result.error() + "\n"), std::string::npos);
}

TEST_F(SystemInstallerTest, LogFolderThatCannotBeCreated) {
  // A file at the logs path stops the install before anything is unpacked.
  write_text(home_ / ".corvel-agent/logs", "a file where the folder belongs");
  write_text(cached(), archive_bytes_);
  auto result = install_node_msi(cache_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create installer log directory: "))
      << result.error();
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  // Unlike a digest failure, which deletes the archive, this failure keeps the cached archive.
  EXPECT_TRUE(fs::exists(cached()));  // the archive stays in the cache
}

// The log is "node-msi-" plus the file name with its last extension dropped. A name that is not
// valid UTF-8, or an empty file name, falls back to "installer".
TEST(NodeInstallLog, NamedAfterTheArchiveStem) {
  struct Case {
    std::string package, log_name;
  };
  const Case cases[] = {
      {"/c/node-v22.14.0-linux-x64.tar.xz", "node-msi-node-v22.14.0-linux-x64.tar.log"},
      {"/c/node-v22.14.0-x64.msi", "node-msi-node-v22.14.0-x64.log"},
      {"/c/plain", "node-msi-plain.log"},
      {"/c/ünïcode.tar.xz", "node-msi-ünïcode.tar.log"},
      {"/c/bad-\xff.tar.xz", "node-msi-installer.log"},
      {"/c/", "node-msi-installer.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_install_log_path(c.package).filename(), c.log_name) << c.package;
  }
}

// Every exact copy of the entry is removed and one is put at the front. "/bin/" with a trailing
// slash does not match, and empty entries such as "::" are kept. An empty list gives the entry
// alone with no colon.
TEST(PutPathEntryFirst, OneCopyAtTheFront) {
  struct Case {
    std::string list, result;
  };
  const std::string bin = "/h/.local/opt/node/bin";
  const Case cases[] = {
      {"", bin},
      {"/usr/bin", bin + ":/usr/bin"},
      {bin, bin},
      {"/usr/bin:" + bin + ":/bin:" + bin, bin + ":/usr/bin:/bin"},
      {"/usr/bin:" + bin + "/:/bin", bin + ":/usr/bin:" + bin + "/:/bin"},
      {"/a::/b", bin + ":/a::/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(put_path_entry_first(c.list, bin), c.result) << c.list;
  }
}

// Git and Python come from the distribution through pkexec apt-get.
class AptInstallerTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // The digest is left empty because these tests never reach the Node.js installer.
    set_installer_settings_for_testing(InstallerSettings{
        .pkexec = bin_ / "pkexec", .apt_get = bin_ / "apt-get", .node_sha256 = ""});
  }
  void TearDown() override {
    set_installer_settings_for_testing(std::nullopt);
    EnvTest::TearDown();
  }
};

// One row per apt installer. keys are the install_software names that lead to it, packages is the
// space-separated list passed to apt-get, and success and failure_head are the expected message
// parts.
struct AptCase {
  std::vector<std::string> keys;
  std::function<Result<std::string>(const fs::path&)> install;
  std::string packages;
  std::string success;
  std::string failure_head;
};

std::vector<AptCase> apt_cases() {
  return {
      {{"git", "git_bash"},
       install_git,
       "git",
       "Successfully installed Git: git",
       "Git installation failed"},
      {{"python", "pip"},
       install_python,
       "python3 python3-pip python3-venv",
       "Successfully installed Python: python3 python3-pip python3-venv",
       "Python installation failed"},
  };
}

TEST_F(AptInstallerTest, PackagesInstalledThroughPkexec) {
  // The fake pkexec runs its arguments, so the log shows the pkexec line followed by the apt-get
  // run it started.
  fake("pkexec", "exec \"$@\"");
  fake("apt-get", "exit 0");
  for (const AptCase& c : apt_cases()) {
    for (const std::string& key : c.keys) {
      SCOPED_TRACE(key);
      // The log is cleared for each key so the comparison covers only that key's runs.
      fs::remove(log_);
      auto result = install_software(key);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.success);
      const std::string apt = (bin_ / "apt-get").string();
      // pkexec receives apt-get's full path, then "install -y" and the package list.
      EXPECT_EQ(log(), "pkexec " + apt + " install -y " + c.packages + "\napt-get install -y " +
                           c.packages + "\n");
    }
  }
}

TEST_F(AptInstallerTest, AptFailureCarriesItsExitCodeAndStandardError) {
  fake("pkexec", "exec \"$@\"");
  // The fake writes one line to standard output and one to standard error, then exits with 100.
  fake("apt-get",
       "echo 'Reading package lists...'; printf 'E: Unable to locate package\\n' >&2; "
       "exit 100");
  for (const AptCase& c : apt_cases()) {
    SCOPED_TRACE(c.packages);
    auto result = c.install(fs::path("/unused"));
    ASSERT_FALSE(result);
    // The message keeps the exit code and standard error verbatim, trailing newline included. The
    // standard output line does not appear.
    EXPECT_EQ(result.error(), c.failure_head + " (exit code 100): E: Unable to locate package\n");
  }
}

TEST_F(AptInstallerTest, PkexecThatCannotStart) {
  // No fakes are made here, so pkexec cannot be started. The Git message names the pkexec path,
  // while the Python one does not.
  auto git = install_git("/unused");
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error(), "Failed to run installer " + (bin_ / "pkexec").string() +
                             ": No such file or directory");
  auto python = install_python("/unused");
  ASSERT_FALSE(python);
  EXPECT_EQ(python.error(), "Failed to run Python installer: No such file or directory");
}

}  // namespace
}  // namespace corvel::env
