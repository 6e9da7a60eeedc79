/*
 * Tests the updater plugin against a local HTTP server that serves an update feed and gzip tar
 * archives, with signatures made in memory by libsodium in the signed-file layout the plugin
 * verifies. The UpdaterTest fixture starts the server, points the plugin's endpoint and public key
 * at it and at its own key, and sets up a throwaway program file that install replaces; tests call
 * the plugin's commands directly, with check returning an update resource id that download and
 * install then take. Values shared between the server thread and the tests sit behind one mutex.
 * Separate tests cover extracting the program from archives, naming an archive from its URL, and
 * the process plugin's exit and restart, which run in death-test child processes.
 */
#include "framework/plugins/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.h"
#include "framework/plugins/plugins.h"
#include "framework/plugins/updater_internal.h"
#include "support/raw_tar.h"

namespace corvel::framework {
namespace {

namespace fs = std::filesystem;

// Standard padded base64 via libsodium; the length macro counts a terminating zero, so 3 input
// bytes give a 5-byte buffer holding 4 characters, trimmed to 4 below.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string raw(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A signing key in minisign's layout.
struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Bytes placed after the algorithm tag in both the public key and each signature; verification
  // must see the same id in both.
  std::string key_id;

  // Each object generates a new random key pair, so two keys with the same id still sign
  // differently, as one signature test needs.
  explicit SigningKey(std::string id) : key_id(std::move(id)) {
    crypto_sign_keypair(pk.data(), sk.data());
  }

  // Base64 of the .pub file text.
  std::string pubkey() const {
    // Two layers of base64: the inner one holds the tag Ed, the id and the raw public key; the
    // outer one wraps the whole two-line text, which is the form the manifest's pubkey setting
    // takes here.
    return b64("untrusted comment: minisign public key\n" +
               b64("Ed" + key_id + raw(pk.data(), pk.size())) + "\n");
  }

  // A detached Ed25519 signature of the message, as raw bytes.
  std::string sign_raw(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return raw(sig.data(), sig.size());
  }

  // Base64 of a .minisig file text for `data`; "ED" hashes the data with BLAKE2b-512 first.
  std::string signature(std::string_view data, std::string algorithm = "ED",
                        std::string trusted = "timestamp:1760000000\tfile:corvel-agent.tar.gz",
                        std::string signed_trusted = "") const {
    // For ED the message signed is the 64-byte BLAKE2b hash of the data; for any other tag it is
    // the data itself, so an unknown tag still produces a well-formed signature over the plain
    // bytes.
    std::string message(data);
    if (algorithm == "ED") {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      message = raw(hash.data(), hash.size());
    }
    const std::string sig = sign_raw(message);
    // The second signature covers the first plus a trusted comment; passing signed_trusted signs
    // one comment while the text shows another, giving a signature whose comment does not match.
    const std::string global = sign_raw(sig + (signed_trusted.empty() ? trusted : signed_trusted));
    // Four lines: an untrusted comment, base64 of tag, id and signature, the trusted comment, and
    // base64 of the second signature; the whole text is then base64-encoded again.
    return b64("untrusted comment: signature from minisign secret key\n" +
               b64(algorithm + key_id + sig) + "\ntrusted comment: " + trusted + "\n" +
               b64(global) + "\n");
  }
};

// Packs the name and contents pairs as regular 0644 files into a gzip tar held in a 1 MiB buffer,
// so archives made here must stay below that size; the result is cut to the byte count libarchive
// reports in used.
std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // No time in the gzip header: the same files give the same bytes, whenever they are packed.
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  // Restricted pax, which writes plain ustar headers unless an entry needs pax extensions.
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, contents] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(contents.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, contents.data(), contents.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Whole file as binary; a missing file reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The feed route takes any three path parts so the test can check how the plugin filled the
    // endpoint template; it records the path and answers with whatever status and body serve_feed
    // last set, with no body when that body is empty.
    server_.Get(R"(/updates/([^/]+)/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  requested_path_ = req.path;
                  res.status = feed_status_;
                  if (!feed_body_.empty()) res.set_content(feed_body_, "application/json");
                });
    server_.Get("/files/update.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The archive is copied under the lock so the content provider, which runs later, does not
      // read archive_ while a test replaces it.
      const std::string data = archive_;
      // Three pieces of known sizes, sent without a length.
      res.set_chunked_content_provider("application/gzip", [data](size_t, httplib::DataSink& sink) {
        const size_t third = data.size() / 3;
        sink.write(data.data(), third);
        sink.write(data.data() + third, third);
        sink.write(data.data() + 2 * third, data.size() - 2 * third);
        sink.done();
        return true;
      });
    });
    // The same bytes sent whole with set_content, so the response carries a length.
    server_.Get("/files/fixed.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(archive_, "application/gzip");
    });
    // Binding to any free loopback port lets test runs proceed side by side; the wait loop keeps
    // the first request from arriving before the server listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The plugin fills in the endpoint template's placeholders; the public key is the fixture's
    // own, so key_ signatures verify and any other key's do not.
    manifest_.plugins["updater"] = {
        {"active", true},
        {"endpoints", {url("/updates/{{target}}/{{arch}}/{{current_version}}")}},
        {"pubkey", key_.pubkey()}};
    // A folder named for this process id, emptied first so leftovers from an earlier run do not
    // count in the file-count checks.
    dir_ = fs::temp_directory_path() / ("corvel-updater-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "corvel-agent";
    // The program that install replaces; tests that expect refusal check it still reads old
    // program.
    std::ofstream(target_) << "old program";
    // The plugin is given a function returning the path to replace, so the tests never touch the
    // running test binary.
    plugin_ = updater_plugin_for([this]() -> Result<fs::path> { return target_; });
    // Commands are looked up by name through pointers into plugin_.commands, which stay valid
    // because plugin_ is not changed after this.
    for (auto& command : plugin_.commands) commands_[std::string(command.name)] = &command;
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    fs::remove_all(dir_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  Reply call(const std::string& command, const Json& payload) {
    // Each call builds a context over the shared manifest, event hub and resource table, so
    // resource ids from one command stay usable in the next.
    PluginContext context{manifest_, events_, resources_, nullptr};
    return commands_.at(command)->run(payload, context);
  }

  void serve_feed(int status, const Json& body) {
    std::lock_guard lock(mutex_);
    feed_status_ = status;
    // A null body becomes an empty string, which the feed route sends as no content, as with the
    // default 204.
    feed_body_ = body.is_null() ? "" : body.dump();
  }

  // An offered update whose archive holds `program`, signed as `signature` says.
  Json offer(const std::string& program, const std::string& signature_override = "",
             const std::string& file = "/files/update.tar.gz") {
    // The archive holds a single entry named corvel-agent, the name the extractor takes the
    // program from.
    return offer_archive(make_tar_gz({{"corvel-agent", program}}), signature_override, file);
  }
  // An offered update of these archive bytes.
  Json offer_archive(const std::string& archive, const std::string& signature_override = "",
                     const std::string& file = "/files/update.tar.gz") {
    {
      std::lock_guard lock(mutex_);
      archive_ = archive;
    }
    // Unless a signature is supplied, key_ signs exactly the archive bytes the server will send.
    const std::string signature =
        signature_override.empty() ? key_.signature(archive_) : signature_override;
    // The feed in its per-platform form, with only the linux-x86_64 entry, the one the plugin
    // picks here.
    serve_feed(200,
               {{"version", "0.4.0"},
                {"notes", "fixes"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url(file)}, {"signature", signature}}}}}});
    // check both fetches the feed and registers the update; the returned object carries the rid
    // that later commands take.
    Reply checked = call("check", Json::object());
    EXPECT_TRUE(checked.has_value()) << checked.error();
    return checked.value_or(Json());
  }

  // The channel messages sent on channel 7, in order.
  std::vector<Json> channel_messages() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    // A channel message is sent as a script containing ["channel",7, followed by the message JSON
    // and one final character, which is dropped; so a script ending in {"event":"Finished"}] gives
    // {"event":"Finished"}.
    const std::string prefix = "[\"channel\",7,";
    for (const auto& script : scripts_) {
      const size_t at = script.find(prefix);
      if (at == std::string::npos) continue;
      const std::string text =
          script.substr(at + prefix.size(), script.size() - at - prefix.size() - 1);
      out.push_back(Json::parse(text));
    }
    return out;
  }

  SigningKey key_{"\x01\x02\x03\x04\x05\x06\x07\x08"};
  // Declared before manifest_, since members are built in order and the manifest is made from this
  // page table.
  const unsigned char byte_[1] = {0};
  const EmbeddedAsset page_[1] = {{"/index.html", byte_, 1}};
  AppManifest manifest_ = build_generated_context(make_asset_table(page_, "'h'"));
  // Guards everything the server thread and the event hub share with the test thread: scripts_,
  // the feed settings, requested_path_ and archive_.
  std::mutex mutex_;
  std::vector<std::string> scripts_;
  EventHub events_{[this](std::string script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }};
  ResourceTable resources_;
  Plugin plugin_;
  std::map<std::string, const PluginCommand*> commands_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // With the default 204 and an empty body, check finds no update.
  int feed_status_ = 204;
  std::string feed_body_;
  std::string requested_path_;
  std::string archive_;
  fs::path dir_;
  fs::path target_;
};

TEST_F(UpdaterTest, CheckFillsTheEndpointAndOffersOnlyNewerVersions) {
  // A 204 answer means no update: check succeeds with null.
  serve_feed(204, nullptr);
  Reply none = call("check", Json::object());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->is_null());
  // The template's placeholders became the target, the architecture and the manifest's version.
  EXPECT_EQ(requested_path_, "/updates/linux/x86_64/" + manifest_.version);

  struct Case {
    std::string version;
    bool offered;
  };
  ASSERT_EQ(manifest_.version, "0.3.1");
  // Against 0.3.1, an equal or older version, one with a leading v, and a pre-release of the same
  // version are not offered; 0.10.0 beats 0.3.1 by number, not by text, and a pre-release of a
  // higher version is offered.
  for (const Case& c : {Case{"0.3.1", false}, Case{"v0.3.0", false}, Case{"0.3.1-beta.2", false},
                        Case{"0.2.9", false}, Case{"v0.3.2", true}, Case{"0.10.0", true},
                        Case{"1.0.0-rc.1", true}}) {
    // The flat form puts url and signature at the top level instead of under platforms.
    serve_feed(200, {{"version", c.version}, {"url", url("/x")}, {"signature", "c2ln"}});
    Reply r = call("check", Json::object());
    ASSERT_TRUE(r.has_value()) << c.version << ": " << r.error();
    EXPECT_EQ(!r->is_null(), c.offered) << c.version;
  }
}

TEST_F(UpdaterTest, NewerVersionGivesTheUpdateObject) {
  const Json feed = {{"version", "v0.4.0"},
                     {"notes", "Faster start"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", url("/a")}, {"signature", "c2ln"}}},
                       {"windows-x86_64", {{"url", url("/b")}, {"signature", "c2ln"}}}}}};
  serve_feed(200, feed);
  Reply r = call("check", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The reply holds rid, currentVersion from the manifest, version as the feed wrote it, with its
  // v, and the whole feed unchanged as rawJson.
  EXPECT_TRUE((*r)["rid"].is_number_unsigned());
  EXPECT_EQ((*r)["currentVersion"], "0.3.1");
  EXPECT_EQ((*r)["version"], "v0.4.0");
  EXPECT_EQ((*r)["date"], "2026-12-01T00:00:00Z");
  EXPECT_EQ((*r)["body"], "Faster start");
  EXPECT_EQ((*r)["rawJson"], feed);

  serve_feed(200, {{"version", "0.4.0"}, {"url", url("/a")}, {"signature", "c2ln"}});
  Reply flat = call("check", Json::object());
  ASSERT_TRUE(flat.has_value()) << flat.error();
  // Without notes or pub_date, body and date are null rather than missing.
  EXPECT_TRUE((*flat)["date"].is_null());
  EXPECT_TRUE((*flat)["body"].is_null());
}

TEST_F(UpdaterTest, BadFeedAnswersAreErrors) {
  // A non-success status, unparsable JSON, no entry for this platform and a version that is not a
  // version each make check fail.
  serve_feed(500, {{"version", "9.9.9"}});
  EXPECT_FALSE(call("check", Json::object()).has_value());
  {
    std::lock_guard lock(mutex_);
    feed_status_ = 200;
    feed_body_ = "{not json";
  }
  EXPECT_FALSE(call("check", Json::object()).has_value());
  serve_feed(200, {{"version", "0.5.0"},
                   {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}});
  EXPECT_FALSE(call("check", Json::object()).has_value());
  serve_feed(200, {{"version", "five"}, {"url", "u"}, {"signature", "s"}});
  EXPECT_FALSE(call("check", Json::object()).has_value());
}

// The feed is JSON from outside: a member nested too deep is refused before the answer is
// copied into the reply (a recursive copy would run out of stack); one within the limit passes.
TEST_F(UpdaterTest, FeedNestedTooDeepIsRefusedAndOneWithinTheLimitIsOffered) {
  // The extra member is depth levels of nested arrays, so the whole feed is one level deeper:
  // kMaxJsonDepth levels in extra is refused, one fewer puts the feed exactly at the limit and
  // passes.
  const std::string head =
      R"({"version":"0.4.0","url":")" + url("/a") + R"(","signature":"c2ln","extra":)";
  struct Case {
    size_t depth;  // of the "extra" member; the feed object adds one level
    bool offered;
  };
  for (const Case& c :
       {Case{100000, false}, Case{kMaxJsonDepth, false}, Case{kMaxJsonDepth - 1, true}}) {
    {
      std::lock_guard lock(mutex_);
      feed_status_ = 200;
      feed_body_ = head + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    }
    Reply r = call("check", Json::object());
    if (c.offered) {
      ASSERT_TRUE(r.has_value()) << c.depth << ": " << r.error();
      EXPECT_EQ((*r)["version"], "0.4.0");
    } else {
      ASSERT_FALSE(r.has_value()) << c.depth;
      // The failure contains kJsonTooDeep, which tells a deep feed apart from other bad feeds.
      EXPECT_NE(r.error().find(kJsonTooDeep), std::string::npos) << c.depth << ": " << r.error();
    }
  }
}

TEST_F(UpdaterTest, DownloadReportsStartProgressAndFinishWithTheByteCounts) {
  Json update = offer(std::string(100000, 'p'));
  // download returns the resource id of the downloaded bytes, which install takes as bytesRid.
  Reply bytes = call("download", {{"rid", update["rid"]}, {"onEvent", 7}});
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_TRUE(bytes->is_number_unsigned());

  const auto messages = channel_messages();
  // Started comes first, Finished last and Progress between, and the chunkLength values add up to
  // the archive's size however the chunks were split.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));
  size_t total = 0;
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["event"], "Progress");
    total += messages[i]["data"]["chunkLength"].get<size_t>();
  }
  EXPECT_EQ(total, archive_.size());

  // With a length header the start message carries it.
  {
    std::lock_guard lock(mutex_);
    // Cleared so the next channel_messages sees only the second download's events.
    scripts_.clear();
  }
  Json fixed = offer("p", "", "/files/fixed.tar.gz");
  ASSERT_TRUE(call("download", {{"rid", fixed["rid"]}, {"onEvent", 7}}).has_value());
  EXPECT_EQ(channel_messages().front()["data"]["contentLength"], archive_.size());
}

TEST_F(UpdaterTest, InstallWithAGoodSignatureReplacesTheProgram) {
  // ED signs the BLAKE2b hash of the archive and Ed signs the raw bytes; both must install.
  for (const std::string algorithm : {"ED", "Ed"}) {
    const std::string program = "new program " + algorithm;
    Json update =
        offer(program, key_.signature(make_tar_gz({{"corvel-agent", program}}), algorithm));
    Reply bytes = call("download", {{"rid", update["rid"]}, {"onEvent", 7}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    Reply installed = call("install", {{"updateRid", update["rid"]}, {"bytesRid", *bytes}});
    ASSERT_TRUE(installed.has_value()) << algorithm << ": " << installed.error();
    EXPECT_TRUE(installed->is_null());
    EXPECT_EQ(read_file(target_), program);
    // The installed program is made executable, with mode 0755.
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  }
  Json update = offer("both at once");
  // download_and_install does both steps from the update rid alone.
  Reply done = call("download_and_install", {{"rid", update["rid"]}, {"onEvent", 7}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(target_), "both at once");
  // Only the program itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, BadSignaturesAreRefusedAndNothingIsWritten) {
  const std::string program = "evil program";
  const std::string archive = make_tar_gz({{"corvel-agent", program}});
  const SigningKey other_key("\x01\x02\x03\x04\x05\x06\x07\x08");  // same id, other key
  const SigningKey other_id("\x09\x09\x09\x09\x09\x09\x09\x09");
  const std::string tampered_archive = make_tar_gz({{"corvel-agent", "good program"}});
  struct Case {
    const char* name;
    std::string signature;
  };
  // Each case gives the same archive a signature that must fail: another key with the same id,
  // another id, a signature of different bytes, a second signature over another trusted comment,
  // an unknown algorithm tag, and text that is not base64.
  const Case cases[] = {
      {"signed by another key", other_key.signature(archive)},
      {"another key id", other_id.signature(archive)},
      {"tampered bytes", key_.signature(tampered_archive)},
      {"forged trusted comment",
       key_.signature(archive, "ED", "timestamp:1\tfile:x", "timestamp:2\tfile:x")},
      {"unknown algorithm", key_.signature(archive, "EX")},
      {"not base64", "***"},
  };
  for (const Case& c : cases) {
    Json update = offer(program, c.signature);
    Reply bytes = call("download", {{"rid", update["rid"]}, {"onEvent", 7}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    Reply installed = call("install", {{"updateRid", update["rid"]}, {"bytesRid", *bytes}});
    EXPECT_FALSE(installed.has_value()) << c.name;
    // The download itself succeeds; refusal comes at install, and the one-step command refuses the
    // same way.
    EXPECT_FALSE(call("download_and_install", {{"rid", update["rid"]}}).has_value()) << c.name;
    EXPECT_EQ(read_file(target_), "old program") << c.name;
    // One entry in the folder: no temporary file from the refused install is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(UpdaterTest, OnlyTheProgramEntryOfTheArchiveIsUsed) {
  // Entry names may start with ./; the ../escape and other entries are passed over, and the second
  // argument is the archive name that errors use.
  auto binary = extract_update_binary(
      make_tar_gz({{"../escape", "x"}, {"./corvel-agent", "the program"}, {"other", "y"}}),
      "update.tar.gz");
  ASSERT_TRUE(binary.has_value()) << binary.error();
  EXPECT_EQ(*binary, "the program");
  // An entry under a subfolder is not the program, so an archive holding only that entry has no
  // program.
  EXPECT_FALSE(
      extract_update_binary(make_tar_gz({{"sub/corvel-agent", "x"}}), "update.tar.gz").has_value());
  EXPECT_FALSE(extract_update_binary("not an archive", "update.tar.gz").has_value());
}

// A program entry whose pax size is smaller than its data: the reader reads on past the program
// to the end of the archive, where the next header it looks for lies inside the program's data.
TEST_F(UpdaterTest, ProgramEntryLongerThanItsDeclaredSizeIsRefusedNamingIt) {
  std::string program;
  // 10240 bytes of text, cut to exactly that size, while the pax header claims only 100.
  for (int i = 0; program.size() < 10240; ++i)
    program += "program line " + std::to_string(i) + "\n";
  program.resize(10240);
  auto binary = extract_update_binary(
      corvel::testing::make_raw_tar(
          {{.name = "corvel-agent", .data = program, .pax = {{"size", "100"}}}}),
      "corvel-agent-0.3.2-linux-x86_64.tar.gz");
  ASSERT_FALSE(binary.has_value()) << binary->size() << " bytes read";
  // The error names the archive, then the entry, then the reader's message.
  EXPECT_EQ(binary.error(),
            "Could not read the update archive: corvel-agent-0.3.2-linux-x86_64.tar.gz: "
            "corvel-agent: Damaged tar archive after this entry");
}

// A program whose last 5 MiB are zeros, packed the way GNU tar -S and bsdtar pack it (the
// zeros as a hole at the end of a sparse entry): the program read out has all its 6 MiB.
TEST_F(UpdaterTest, SparseProgramEntryKeepsItsTrailingHole) {
  const fs::path source = dir_ / "source";
  fs::create_directories(source);
  // 6 MiB of zeros, with only the first MiB filled with a repeating pattern of 23 letters.
  std::string program(size_t{6} << 20, '\0');
  for (size_t i = 0; i < (size_t{1} << 20); ++i) program[i] = static_cast<char>('A' + i % 23);
  {
    std::ofstream out(source / "corvel-agent", std::ios::binary);
    // Only the first MiB is written; resize_file extends the file with zeros, so tar -S can store
    // the rest as a hole.
    out.write(program.data(), 1 << 20);
  }
  fs::resize_file(source / "corvel-agent", program.size());
  for (const char* format : {"gnu", "pax"}) {
    const fs::path archive = dir_ / (std::string(format) + ".tar.gz");
    // Runs the system tar once per format; the test needs a tar that knows -S and both formats on
    // the PATH.
    const std::string command = std::string("tar --format=") + format + " -S -czf '" +
                                archive.string() + "' -C '" + source.string() + "' corvel-agent";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto binary = extract_update_binary(read_file(archive), archive.filename().string());
    ASSERT_TRUE(binary.has_value()) << format << ": " << binary.error();
    EXPECT_EQ(binary->size(), program.size()) << format;
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both 6 MiB strings.
    EXPECT_TRUE(*binary == program) << format;
  }
  fs::remove_all(source);
}

// An update archive that cannot be read is named in the failure by the name it was downloaded
// under (the last part of its URL's path).
TEST_F(UpdaterTest, ArchiveThatCannotBeReadIsNamedInTheFailure) {
  std::string program;
  for (int i = 0; program.size() < 10240; ++i)
    program += "program line " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string archive;
    std::string file;
    std::string error;
  };
  // The name in the error is the URL path's last part, with the ?build=7 query left out, and the
  // two-step and one-step installs must give the same text.
  const Case cases[] = {
      {"a program entry longer than its declared size",
       corvel::testing::make_raw_tar(
           {{.name = "corvel-agent", .data = program, .pax = {{"size", "100"}}}}),
       "/files/update.tar.gz",
       "Could not read the update archive: update.tar.gz: corvel-agent: Damaged tar archive "
       "after this entry"},
      {"no archive", "not an archive", "/files/fixed.tar.gz?build=7",
       "Could not open the update archive: fixed.tar.gz: Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The archive is signed correctly, so only its contents can make install fail.
    Json update = offer_archive(c.archive, "", c.file);
    Reply bytes = call("download", {{"rid", update["rid"]}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    Reply installed = call("install", {{"updateRid", update["rid"]}, {"bytesRid", *bytes}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    Reply both = call("download_and_install", {{"rid", update["rid"]}});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(), c.error);
    EXPECT_EQ(read_file(target_), "old program");
  }
}

TEST(UpdateArchiveName, TheLastPartOfTheUrlPath) {
  struct Case {
    std::string url, name;
  };
  // Query and fragment are dropped before the last part is taken, even when they hold slashes, so
  // a slash only in the query leaves the name get; a URL ending in a slash has no last part and is
  // returned whole.
  const Case cases[] = {
      {"https://example.com/downloads/corvel-agent-0.3.2-linux-x86_64.tar.gz",
       "corvel-agent-0.3.2-linux-x86_64.tar.gz"},
      {"https://example.com/d/update.tar.gz?token=a/b#part", "update.tar.gz"},
      {"https://example.com/get?file=a/update.tar.gz", "get"},
      {"https://example.com/downloads/", "https://example.com/downloads/"},
  };
  for (const Case& c : cases) EXPECT_EQ(self_update::archive_name(c.url), c.name) << c.url;
}

// Restart and exit end this process, so each runs in a child process of its own.
class ProcessPluginTest : public ::testing::Test {
 protected:
  // Threadsafe death tests run each child by starting the test program again with this test
  // selected, which is why the restarted program in the restart test reaches the same statement.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Without a window unless `close_window` is given.
  static Reply call(std::string_view command, const Json& payload,
                    const WindowCloser* close_window = nullptr) {
    // Static, so the manifest is built once for all calls.
    static const unsigned char byte[1] = {0};
    static const EmbeddedAsset page[1] = {{"/index.html", byte, 1}};
    static const AppManifest manifest = build_generated_context(make_asset_table(page, "'h'"));
    EventHub events{[](std::string) {}};
    ResourceTable resources;
    // Only close_window is supplied beyond the manifest, events and resources; the other two
    // pointers are null.
    PluginContext context{manifest, events, resources, nullptr, nullptr, close_window};
    for (const auto& c : process_plugin().commands) {
      if (c.name == command) return c.run(payload, context);
    }
    // An unknown command name comes back as a failure reply.
    return fail("no such command");
  }
};

TEST_F(ProcessPluginTest, ExitEndsTheProcessWithTheCode) {
  // exit with a number ends the process with that code; a code given as a string is refused with
  // an error reply and the process goes on.
  EXPECT_EXIT(call("exit", {{"code", 3}}), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(call("exit", {{"code", 0}}), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(call("exit", {{"code", "3"}}).has_value());
}

TEST_F(ProcessPluginTest, ExitWithAWindowClosesItWithTheCode) {
  // The process goes on: the application ends it after the window's close, as after any close.
  std::vector<int> closed;
  // Records each code the window is closed with, in place of a real window.
  const WindowCloser close_window = [&](int code) { closed.push_back(code); };
  const Reply reply = call("exit", {{"code", 3}}, &close_window);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  // The window is closed exactly once, with the code passed to exit.
  EXPECT_EQ(closed, std::vector<int>{3});
}

TEST_F(ProcessPluginTest, RestartRunsTheProgramAgainWithItsArguments) {
  // The restarted program runs this same statement again (same arguments), finds the mark and
  // ends with 42; without a restart the child would end with 1.
  EXPECT_EXIT(
      {
        if (std::getenv("CORVEL_TEST_RESTARTED") != nullptr) std::_Exit(42);
        ::setenv("CORVEL_TEST_RESTARTED", "1", 1);
        (void)call("restart", Json::object());
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace corvel::framework
