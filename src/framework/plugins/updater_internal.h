// The updater plugin's pieces, shared by its files: the feed check (updater_feed.cpp), version
// order (updater_versions.cpp), the download (updater_download.cpp), the signature test
// (updater_signature.cpp), the archive reading (updater_archive.cpp), the replacement of the
// program (updater_replace.cpp) and the plugin itself (updater.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins/updater.h"
#include "platform/http_client.h"

namespace corvel::framework::self_update {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kBinaryName = "corvel-agent";
inline constexpr size_t kMaxBinarySize = size_t{512} * 1024 * 1024;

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

// What every request of the updater carries besides the URL.
platform::HttpRequest updater_request(const std::string& url);

// A version of the feed: semantic, with an optional leading "v".
std::optional<SemVer> parse_feed_version(std::string_view text);

// The name of the update archive at `url`: the last part of its path (without a query or
// fragment), else the URL itself.
std::string archive_name(std::string_view url);

// A resource id of the payload.
bool is_id(const Json& value);
Result<uint32_t> read_id(const Json& payload, const char* key);

// The plugin's commands.
Reply check(const Json& payload, PluginContext& context);
Result<uint32_t> download_update(const Json& payload, PluginContext& context);
Reply download(const Json& payload, PluginContext& context);

// The path of the running program.
Result<std::filesystem::path> running_executable();

}  // namespace corvel::framework::self_update
