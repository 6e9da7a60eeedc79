// The download of the Node.js installer that the batch fetches ahead of its install step,
// into the same cache file the Node.js installer looks for.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace corvel::env {

// Puts the pinned Node.js installer into the cache folder (a file already there is reused)
// and returns its path, or the download's error text.
Result<std::filesystem::path> download_node_installer(const std::filesystem::path& cache_dir);

}  // namespace corvel::env
