// Installer downloads into the installer cache: a file already there is reused; otherwise the
// mirror is tried, then the publisher's site, each streamed into a partial file that gets the
// final name only once the whole body has arrived. Every request has the HTTP client's stall
// limit besides its total time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/env/installers/installer_source.h"
#include "common/result.h"

namespace corvel::env {

// The total time one request may take, from sending it until the last body byte arrived.
inline constexpr long DOWNLOAD_TIMEOUT_SECS = 300;

// The headers every download request carries besides the client's "accept: */*".
std::vector<std::pair<std::string, std::string>> download_default_headers();

// "404 Not Found": the code and its standard reason phrase ("<unknown status code>" for a
// code without one).
std::string http_status_text(long code);

// Puts the installer into `cache_dir` (created when missing) and returns its path there.
// Something other than a regular file under the installer's name (a folder, a pipe, a link) is
// removed, without following links, and reported; the next call downloads the installer again.
// Blocks the calling thread. Two calls for the same file in the same folder run one after the
// other.
Result<std::filesystem::path> download_with_fallback(const InstallerSource& source,
                                                     const std::filesystem::path& cache_dir);

// Replaces the per-request time limit (tests only); none restores DOWNLOAD_TIMEOUT_SECS.
void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace corvel::env
