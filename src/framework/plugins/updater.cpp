// Self-update: ask the update feed whether a newer version exists, download it with progress
// messages, test its minisign signature with the manifest's public key and replace the running
// executable with the one file of the update archive.
#include "framework/plugins/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kPlatformKey = "linux-x86_64";
constexpr std::string_view kBinaryName = "corvel-agent";
constexpr size_t kMaxBinarySize = size_t{512} * 1024 * 1024;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// One update the feed offered; the page refers to it by resource id.
struct PendingUpdate final : Resource {
  std::string current_version;
  std::string version;
  std::string url;
  std::string signature;
};

// Downloaded update bytes, held until installed.
struct UpdateBytes final : Resource {
  std::string data;
};

// ---------- versions ----------

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    const std::string_view ia = a.substr(0, da);
    const std::string_view ib = b.substr(0, db);
    const bool na = all_digits(ia);
    const bool nb = all_digits(ib);
    if (na && nb) {
      if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
      if (const int c = ia.compare(ib); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (const int c = ia.compare(ib); c != 0) {
      return c < 0 ? -1 : 1;
    }
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;  // fewer identifiers sort first
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::optional<SemVer> parse_feed_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return parse_semver(text);
}

// ---------- HTTP ----------

struct Fetched {
  long status = 0;
  std::string body;
};

void common_options(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of holding its worker forever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvel-agent-updater");
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Result<Fetched> http_get(const std::string& url) {
  static CurlGlobal global;
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("Could not create the HTTP client");
  Fetched out;
  common_options(curl.get(), url);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    return fail(
        fmt::format("Could not reach the update server ({}): {}", url, curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

std::string fill_endpoint(std::string endpoint, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", kTarget}, {"{{arch}}", kArch}, {"{{current_version}}", current_version}};
  for (const auto& [key, value] : fills) {
    for (size_t at = endpoint.find(key); at != std::string::npos;
         at = endpoint.find(key, at + value.size())) {
      endpoint.replace(at, key.size(), value);
    }
  }
  return endpoint;
}

// The feed's answer for this platform: a null Json when there is no newer version.
Reply read_feed(const std::string& text, const std::string& current, PluginContext& context) {
  Json feed = Json::parse(text, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) {
    return fail("The update server sent a response that is not valid JSON");
  }
  if (!feed.contains("version") || !feed["version"].is_string()) {
    return fail("The update server response has no version");
  }
  const std::string version = feed["version"].get<std::string>();
  const auto offered = parse_feed_version(version);
  if (!offered) return fail(fmt::format("The update server sent an invalid version: {}", version));
  const auto running = parse_semver(current);
  if (!running) return fail(fmt::format("The running version is invalid: {}", current));
  if (compare_versions(*offered, *running) <= 0) return Json(nullptr);

  const Json* entry = &feed;
  if (feed.contains("platforms")) {
    const Json& platforms = feed["platforms"];
    if (!platforms.is_object() || !platforms.contains(kPlatformKey) ||
        !platforms[std::string(kPlatformKey)].is_object()) {
      return fail(fmt::format("The update has no download for {}", kPlatformKey));
    }
    entry = &platforms[std::string(kPlatformKey)];
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string()) {
    return fail("The update server response has no download url");
  }
  if (!entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return fail("The update server response has no signature");
  }
  auto update = std::make_shared<PendingUpdate>();
  update->current_version = current;
  update->version = version;
  update->url = (*entry)["url"].get<std::string>();
  update->signature = (*entry)["signature"].get<std::string>();

  Json reply;
  reply["rid"] = context.resources.add(update);
  reply["currentVersion"] = current;
  reply["version"] = version;
  reply["date"] =
      feed.contains("pub_date") && feed["pub_date"].is_string() ? feed["pub_date"] : Json(nullptr);
  reply["body"] =
      feed.contains("notes") && feed["notes"].is_string() ? feed["notes"] : Json(nullptr);
  reply["rawJson"] = feed;
  return reply;
}

Reply check(const Json&, PluginContext& context) {
  const auto& plugins = context.manifest.plugins;
  if (!plugins.is_object() || !plugins.contains("updater") ||
      !plugins["updater"].contains("endpoints") || !plugins["updater"]["endpoints"].is_array() ||
      plugins["updater"]["endpoints"].empty()) {
    return fail("No update endpoint is configured");
  }
  const std::string& current = context.manifest.version;
  std::string last_error;
  for (const auto& endpoint : plugins["updater"]["endpoints"]) {
    if (!endpoint.is_string()) continue;
    const std::string url = fill_endpoint(endpoint.get<std::string>(), current);
    auto fetched = http_get(url);
    if (!fetched) {
      last_error = fetched.error();
      continue;
    }
    if (fetched->status == 204) return Json(nullptr);
    if (fetched->status != 200) {
      last_error = fmt::format("The update server answered with status {}", fetched->status);
      continue;
    }
    return read_feed(fetched->body, current, context);
  }
  return fail(last_error.empty() ? "No update endpoint is configured" : last_error);
}

// ---------- download ----------

bool is_id(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

Result<uint32_t> read_id(const Json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key) || !is_id(payload[key]) ||
      payload[key].get<uint64_t>() > UINT32_MAX) {
    return fail(fmt::format("invalid args `{}`: expected a resource id", key));
  }
  return payload[key].get<uint32_t>();
}

struct Download {
  CURL* curl = nullptr;
  EventHub* events = nullptr;
  std::optional<uint64_t> channel;
  std::string data;
  bool started = false;
  long refused_status = 0;
  bool too_large = false;

  void send(const Json& message) const {
    if (channel) events->send_channel(*channel, message);
  }
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    send(Json{{"event", "Started"},
              {"data", {{"contentLength", length >= 0 ? Json(length) : Json(nullptr)}}}});
  }
};

size_t on_download_chunk(char* bytes, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  long status = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    d->refused_status = status;
    return 0;
  }
  const size_t n = size * count;
  if (d->data.size() + n > kMaxBinarySize) {
    d->too_large = true;
    return 0;
  }
  d->start();
  d->data.append(bytes, n);
  d->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  return n;
}

Result<uint32_t> download_update(const Json& payload, PluginContext& context) {
  static CurlGlobal global;
  auto rid = read_id(payload, "rid");
  if (!rid) return fail(rid.error());
  auto update = context.resources.get<PendingUpdate>(*rid);
  if (!update) return fail("invalid update id");
  Download d;
  d.events = &context.events;
  if (payload.contains("onEvent") && is_id(payload["onEvent"])) {
    d.channel = payload["onEvent"].get<uint64_t>();
  }
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("Could not create the HTTP client");
  d.curl = curl.get();
  common_options(curl.get(), update->url);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_download_chunk);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &d);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (d.refused_status != 0 || (code == CURLE_OK && (status < 200 || status >= 300))) {
    return fail(fmt::format("Download request failed with status {}",
                            d.refused_status != 0 ? d.refused_status : status));
  }
  if (code != CURLE_OK) {
    if (d.too_large) return fail("The update download is too large");
    return fail(
        fmt::format("The update download failed ({}): {}", update->url, curl_easy_strerror(code)));
  }
  d.start();  // an empty body still starts before it finishes
  d.send(Json{{"event", "Finished"}});
  auto bytes = std::make_shared<UpdateBytes>();
  bytes->data = std::move(d.data);
  return context.resources.add(bytes);
}

Reply download(const Json& payload, PluginContext& context) {
  auto rid = download_update(payload, context);
  if (!rid) return fail(rid.error());
  return Json(*rid);
}

// ---------- install ----------

Status install_bytes(const PendingUpdate& update, const std::string& bytes,
                     const PluginContext& context, const InstallTarget& target) {
  const auto& updater = context.manifest.plugins.contains("updater")
                            ? context.manifest.plugins["updater"]
                            : nlohmann::ordered_json();
  if (!updater.is_object() || !updater.contains("pubkey") || !updater["pubkey"].is_string()) {
    return fail("No update public key is configured");
  }
  if (auto ok = verify_minisign(bytes, update.signature, updater["pubkey"].get<std::string>());
      !ok) {
    return ok;
  }
  auto binary = extract_update_binary(bytes);
  if (!binary) return fail(binary.error());
  auto path = target();
  if (!path) return fail(path.error());
  return replace_file_atomically(*path, *binary);
}

Reply install_with(const Json& payload, PluginContext& context, const InstallTarget& target) {
  auto update_rid = read_id(payload, "updateRid");
  if (!update_rid) return fail(update_rid.error());
  auto bytes_rid = read_id(payload, "bytesRid");
  if (!bytes_rid) return fail(bytes_rid.error());
  auto update = context.resources.get<PendingUpdate>(*update_rid);
  if (!update) return fail("invalid update id");
  auto bytes = context.resources.get<UpdateBytes>(*bytes_rid);
  if (!bytes) return fail("invalid update bytes id");
  if (auto ok = install_bytes(*update, bytes->data, context, target); !ok) return fail(ok.error());
  context.resources.close(*bytes_rid);
  return Json(nullptr);
}

Reply download_and_install_with(const Json& payload, PluginContext& context,
                                const InstallTarget& target) {
  auto bytes_rid = download_update(payload, context);
  if (!bytes_rid) return fail(bytes_rid.error());
  auto bytes = context.resources.take(*bytes_rid);
  auto update = context.resources.get<PendingUpdate>(*read_id(payload, "rid"));
  const auto* data = dynamic_cast<UpdateBytes*>(bytes.get());
  if (!update || data == nullptr) return fail("invalid update id");
  if (auto ok = install_bytes(*update, data->data, context, target); !ok) return fail(ok.error());
  return Json(nullptr);
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Could not find the running program: {}", ec.message()));
  return path;
}

// ---------- minisign ----------

Result<std::string> from_base64(std::string_view text, std::string_view what) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(fmt::format("The {} is not valid Base64", what));
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

int compare_versions(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre(a.pre, b.pre);
}

Status verify_minisign(std::string_view data, std::string_view signature_base64,
                       std::string_view pubkey_base64) {
  if (sodium_init() < 0) return fail("Could not initialise the signature library");
  constexpr size_t kKeyBlob = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
  constexpr size_t kSigBlob = 2 + 8 + crypto_sign_BYTES;

  auto pub_text = from_base64(pubkey_base64, "update public key");
  if (!pub_text) return fail(pub_text.error());
  const auto pub_lines = split_lines(*pub_text);
  if (pub_lines.size() < 2) return fail("The update public key is malformed");
  auto key = from_base64(pub_lines[1], "update public key");
  if (!key || key->size() != kKeyBlob || key->compare(0, 2, "Ed") != 0) {
    return fail("The update public key is malformed");
  }

  auto sig_text = from_base64(signature_base64, "update signature");
  if (!sig_text) return fail(sig_text.error());
  const auto sig_lines = split_lines(*sig_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrusted)) {
    return fail("The update signature is malformed");
  }
  auto sig = from_base64(sig_lines[1], "update signature");
  if (!sig || sig->size() != kSigBlob) return fail("The update signature is malformed");
  auto global = from_base64(sig_lines[3], "update signature");
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("The update signature is malformed");
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return fail("The update signature uses an unsupported algorithm");
  }
  if (sig->compare(2, 8, *key, 2, 8) != 0) {
    return fail("The update was signed with a different key");
  }
  const unsigned char* public_key = bytes_of(*key) + 10;
  const unsigned char* signature = bytes_of(*sig) + 10;

  bool valid = false;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature, hash.data(), hash.size(), public_key) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature, bytes_of(data), data.size(), public_key) == 0;
  }
  if (!valid) return fail("The update signature does not match the downloaded file");

  std::string signed_comment = sig->substr(10);
  signed_comment.append(sig_lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                  signed_comment.size(), public_key) != 0) {
    return fail("The update signature's trusted comment is not signed by the update key");
  }
  return {};
}

Result<std::string> extract_update_binary(std::string_view tar_gz) {
  struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail("Could not open the update archive");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
    return fail(
        fmt::format("Could not open the update archive: {}", archive_error_string(reader.get())));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(
          fmt::format("Could not read the update archive: {}", archive_error_string(reader.get())));
    }
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name != kBinaryName || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string contents;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n < 0) {
        return fail(fmt::format("Could not read the update archive: {}",
                                archive_error_string(reader.get())));
      }
      if (n == 0) break;
      if (contents.size() + static_cast<size_t>(n) > kMaxBinarySize) {
        return fail("The program in the update archive is too large");
      }
      contents.append(buffer.data(), static_cast<size_t>(n));
    }
    if (contents.empty()) return fail("The program in the update archive is empty");
    return contents;
  }
  return fail(fmt::format("The update archive does not contain {}", kBinaryName));
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents) {
  // A temporary file beside the target, removed again unless it became the target.
  struct TempFile {
    std::string path;
    int fd = -1;
    bool kept = false;
    ~TempFile() {
      if (fd >= 0) ::close(fd);
      if (!kept && !path.empty()) ::unlink(path.c_str());
    }
  };
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  TempFile temp;
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0) {
    return fail(
        fmt::format("Could not create a file in {}: {}", folder.string(), std::strerror(errno)));
  }
  temp.path = pattern;
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(temp.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("Could not write the update: {}", std::strerror(errno)));
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(temp.fd, 0755) != 0 || ::fsync(temp.fd) != 0) {
    return fail(fmt::format("Could not write the update: {}", std::strerror(errno)));
  }
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) {
    return fail(fmt::format("Could not write the update: {}", std::strerror(errno)));
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("Could not replace {}: {}", target.string(), std::strerror(errno)));
  }
  temp.kept = true;
  return {};
}

Plugin updater_plugin_for(InstallTarget target) {
  return Plugin{"updater",
                {{"check", Execution::Long, check},
                 {"download", Execution::Long, download},
                 {"install", Execution::Long,
                  [target](const Json& payload, PluginContext& context) {
                    return install_with(payload, context, target);
                  }},
                 {"download_and_install", Execution::Long,
                  [target](const Json& payload, PluginContext& context) {
                    return download_and_install_with(payload, context, target);
                  }}}};
}

Plugin updater_plugin() {
  return updater_plugin_for(running_executable);
}

}  // namespace corvel::framework
