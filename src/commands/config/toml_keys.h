// TOML keys as a line writes them: bare, "basic" or 'literal' segments joined by dots, and the
// path of tables and keys they name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::config {

// A table or key path, one element per dotted segment, quotes removed.
using TomlPath = std::vector<std::string>;

struct TomlKey {
  TomlPath path;
  size_t end = 0;  // offset just past the key (white space after it not included)
};
// The key (bare, "basic" or 'literal' segments joined by dots, white space around the dots
// allowed) that starts at `pos` after white space; none when no key stands there.
std::optional<TomlKey> parse_toml_key(std::string_view text, size_t pos = 0);

// The path of a dotted name ("model_providers.corvel"); a name that is no TOML key is one
// segment.
TomlPath toml_path(std::string_view name);

// A path written as a dotted key: bare segments where TOML allows them, else quoted.
std::string format_toml_path(const TomlPath& path);

}  // namespace corvel::config
