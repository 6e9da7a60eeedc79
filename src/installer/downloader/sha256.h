// SHA-256 of a file, read in pieces.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvel::downloader {

// The digest as 64 lower-case hexadecimal digits. The error is the system's description of
// why the file could not be read.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace corvel::downloader
