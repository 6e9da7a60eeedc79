/*
 * Indexes the embedded front-end files by URL path and picks the response type for each.
 * make_asset_table keys each EmbeddedAsset by its key. resolve maps a request path to an asset,
 * with .html and index.html fallbacks. content_type_for chooses a type from the extension or,
 * failing that, by sniffing the bytes.
 */
#include "manifest/asset_table.h"

#include <array>
#include <utility>

namespace corvel {

const EmbeddedAsset* AssetTable::resolve(std::string_view path) const {
  std::string key(path);
  // Example: "/" loses its slash, becomes empty and then "/index.html". "/docs/" becomes "/docs"
  // and tries "/docs", "/docs.html" and "/docs/index.html".
  if (!key.empty() && key.back() == '/') key.pop_back();
  if (key.empty()) key = "index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto it = assets.find(candidate); it != assets.end()) return it->second;
  }
  // Unmatched paths fall back to the root page instead of null.
  if (auto it = assets.find("/index.html"); it != assets.end()) return it->second;
  return nullptr;
}

AssetTable make_asset_table(std::span<const EmbeddedAsset> files, std::string_view script_hash) {
  AssetTable table;
  // emplace keeps the first file for a duplicated key. The table stores pointers into files, so
  // that span must outlive the table.
  for (const EmbeddedAsset& file : files) table.assets.emplace(std::string(file.key), &file);
  table.global_hashes.emplace_back(script_hash);
  return table;
}

AssetTable make_embedded_asset_table() {
  return make_asset_table(embedded_assets(), embedded_script_hash());
}

std::string content_type_for(std::string_view key, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> by_extension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  const size_t slash = key.rfind('/');
  const size_t dot = key.rfind('.');
  // Only a dot after the last slash counts, so "/v1.2/readme" has no extension and is sniffed.
  // Matching is case-sensitive, so ".PNG" is sniffed too.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = key.substr(dot);
    for (const auto& [e, type] : by_extension) {
      if (e == ext) return std::string(type);
    }
  }
  // No known extension: look at the content.
  if (content.starts_with("\x89PNG")) return "image/png";
  if (content.starts_with("<!DOCTYPE html") || content.starts_with("<html")) return "text/html";
  if (content.starts_with("<svg") || content.starts_with("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace corvel
