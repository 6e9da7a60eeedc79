#include "commands/env/batch_download.h"

#include "commands/env/installers/installer_download.h"
#include "commands/env/installers/installer_source.h"
#include "commands/env/installers/system_installers.h"

namespace corvel::env {

Result<std::filesystem::path> download_node_installer(const std::filesystem::path& cache_dir) {
  // The same source and version as the Node.js installer, so it finds this file in the cache.
  return download_with_fallback(node_installer_source(NODE_VERSION), cache_dir);
}

}  // namespace corvel::env
