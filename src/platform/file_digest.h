// SHA-256 of a file, read in blocks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvel::platform {

struct FileDigestError {
  enum class Step { Open, Read } step = Step::Open;
  std::string detail;  // the system's text
};

// The digest as 64 lower-case hexadecimal digits. A link at the path is not followed, and
// anything but a regular file is refused without blocking.
std::expected<std::string, FileDigestError> file_sha256_hex(const std::filesystem::path& path);

}  // namespace corvel::platform
