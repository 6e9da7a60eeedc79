// The skill package install: download into a temporary file, check the digest, check the target
// folders, unpack into every target folder in turn; a failure takes back what the install wrote.
#include <fmt/format.h>

#include <system_error>

#include "commands/skills/skill_package.h"
#include "common/strings.h"
#include "common/test_override.h"
#include "platform/file_digest.h"
#include "platform/install/stop.h"
#include "platform/user_paths.h"

namespace corvel::skills {
namespace fs = std::filesystem;

namespace {

constinit TestOverride<std::function<void(const fs::path&)>> g_between_targets;

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.string());
}

}  // namespace

fs::path install_journals_dir() {
  return app_data_dir() / "install-journals";
}

void set_between_targets_for_testing(std::optional<std::function<void(const fs::path&)>> hook) {
  g_between_targets.set(std::move(hook));
}

nlohmann::ordered_json to_json(const SkillInstallResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["install_dir"] = result.install_dir ? nlohmann::ordered_json(*result.install_dir) : nullptr;
  out["install_dirs"] = result.install_dirs;
  out["installed_files"] = result.installed_files;
  return out;
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  auto digest = platform::file_sha256_hex(path);
  if (digest) return std::move(*digest);
  const bool opening = digest.error().step == platform::FileDigestError::Step::Open;
  return fail(fmt::format("{}: {}", opening ? "Failed to open download" : "Failed to read download",
                          digest.error().detail));
}

Result<SkillInstallResult> install_skill_package(
    const std::string& project_path, const std::string& package_url,
    const std::optional<std::string>& sha256,
    const std::optional<std::vector<std::string>>& install_dirs, const SkillInstallLimits& limits) {
  // The program's end waits for this install, from before its download (whose temporary file
  // must go too) until it has finished or taken itself back.
  const platform::InstallActivity activity;
  if (platform::install_stop_requested()) {
    return fail(std::string(platform::kInstallStoppedText));
  }
  // What installs that died left beside the files they were replacing, wherever that is.
  platform::clear_dead_install_journals(install_journals_dir());
  const fs::path project(project_path);
  std::error_code ec;
  if (project_path.empty() || !fs::is_directory(project, ec)) {
    return fail("Please select an existing project directory");
  }

  // From here on the temporary file goes away when the call ends, whatever the outcome.
  auto package = download_skill_package(package_url, limits.max_package_bytes);
  if (!package) return fail(package.error());

  if (sha256) {
    auto actual = sha256_file_hex(package->path());
    if (!actual) return fail(actual.error());
    if (ascii_lower(*actual) != ascii_lower(*sha256))
      return fail("Skill package checksum mismatch");
  }

  auto targets = resolve_skill_dirs(project, install_dirs);
  if (!targets) return fail(targets.error());
  // Before anything is written: no target may be reached through a link that leaves the project.
  for (const fs::path& target : *targets) {
    if (auto link = platform::link_leading_outside(project, target)) {
      return fail(fmt::format("Skill directory leads outside the project through a link: {}",
                              path_text(*link)));
    }
  }

  SkillInstallResult result;
  // The program may have begun to end during the download and the checks.
  if (platform::install_stop_requested()) {
    return fail(std::string(platform::kInstallStoppedText));
  }
  // Takes back everything that is still its own unless committed; one install at a time writes
  // into a folder, so this one waits here while another writes into one of its targets.
  platform::ExtractJournal journal(install_journals_dir());
  if (auto locked = journal.lock_targets(*targets); !locked) return fail(locked.error());
  for (size_t i = 0; i < targets->size(); ++i) {
    auto files = extract_skill_package(package->path(), (*targets)[i], limits, &journal);
    if (!files) return fail(files.error());
    result.installed_files = std::move(*files);
    if (i + 1 < targets->size()) {
      if (auto hook = g_between_targets.get()) (*hook)((*targets)[i]);
    }
  }
  journal.commit();
  if (!targets->empty()) result.install_dir = path_text(targets->front());
  for (const fs::path& target : *targets) result.install_dirs.push_back(path_text(target));
  return result;
}

}  // namespace corvel::skills
