// The skill package install: download into a temporary file, check the digest, unpack into
// every target folder in turn.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "commands/skills/skill_package.h"
#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace corvel::skills {
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 8192;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};


std::string path_text(const fs::path& path) {
  return utf8_lossy(path.string());
}

}  // namespace

nlohmann::ordered_json to_json(const SkillInstallResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["install_dir"] = result.install_dir ? nlohmann::ordered_json(*result.install_dir) : nullptr;
  out["install_dirs"] = result.install_dirs;
  out["installed_files"] = result.installed_files;
  return out;
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("Failed to open download: {}", errno_text(errno)));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("Failed to read download: cannot start the SHA-256 digest");
  }
  std::array<char, kBlock> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Failed to read download: {}", errno_text(errno)));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
      return fail("Failed to read download: SHA-256 digest failed");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return fail("Failed to read download: SHA-256 digest failed");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

Result<SkillInstallResult> install_skill_package(
    const std::string& project_path, const std::string& package_url,
    const std::optional<std::string>& sha256,
    const std::optional<std::vector<std::string>>& install_dirs) {
  const fs::path project(project_path);
  std::error_code ec;
  if (project_path.empty() || !fs::is_directory(project, ec)) {
    return fail("Please select an existing project directory");
  }

  auto body = fetch_skill_package(package_url);
  if (!body) return fail(body.error());

  // From here on the temporary file goes away when the call ends, whatever the outcome.
  auto temp = TempFile::create({}, ".tmp");
  if (!temp) return fail(fmt::format("Failed to create temp file: {}", temp.error()));
  {
    UniqueFd out(::open(temp->path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return fail(fmt::format("Failed to create temp file: {}", errno_text(errno)));
    if (auto saved = write_all(out.get(), *body); !saved) {
      return fail(fmt::format("Failed to save skill package: {}", saved.error()));
    }
    if (::close(out.release()) != 0) {
      return fail(fmt::format("Failed to save skill package: {}", errno_text(errno)));
    }
  }
  body->clear();
  body->shrink_to_fit();

  if (sha256) {
    auto actual = sha256_file_hex(temp->path());
    if (!actual) return fail(actual.error());
    if (ascii_lower(*actual) != ascii_lower(*sha256))
      return fail("Skill package checksum mismatch");
  }

  auto targets = resolve_skill_dirs(project, install_dirs);
  if (!targets) return fail(targets.error());

  SkillInstallResult result;
  for (const fs::path& target : *targets) {
    auto files = extract_skill_package(temp->path(), target);
    if (!files) return fail(files.error());
    result.installed_files = std::move(*files);
  }
  if (!targets->empty()) result.install_dir = path_text(targets->front());
  for (const fs::path& target : *targets) result.install_dirs.push_back(path_text(target));
  return result;
}

}  // namespace corvel::skills
