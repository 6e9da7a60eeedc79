// The embedded front end: the built files, Brotli-compressed, keyed by URL path.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct EmbeddedAsset {
  std::string_view key;                   // URL path beginning with "/"
  std::span<const unsigned char> packed;  // Brotli-compressed bytes
  size_t size = 0;                        // bytes after decompression
};

// Generated at build time from the front end's build output.
std::span<const EmbeddedAsset> embedded_assets();
// The script bundle's hash in content-security-policy source form ('sha256-<base64>').
std::string_view embedded_script_hash();

struct AssetTable {
  std::map<std::string, const EmbeddedAsset*, std::less<>> assets;
  std::vector<std::string> global_hashes;                       // one entry
  std::map<std::string, std::vector<std::string>> page_hashes;  // empty

  // The asset that serves a request path: the exact key (after a trailing "/" is removed; an
  // empty path stands for "index.html"), else key + ".html", else key + "/index.html", else
  // "/index.html". Null only when the table has no index.html.
  const EmbeddedAsset* resolve(std::string_view path) const;
};

// The table of the embedded front end, as start-up hands it to the manifest.
AssetTable make_embedded_asset_table();
AssetTable make_asset_table(std::span<const EmbeddedAsset> files, std::string_view script_hash);

// The content type for a served file: by the key's extension, else sniffed from the content.
std::string content_type_for(std::string_view key, std::string_view content);

}  // namespace corvel
