/*
 * Computes the SHA-256 of one file as lower-case hex. The file is opened without following a final
 * link and without blocking, then checked through its descriptor to be a regular file. It is then
 * fed to an OpenSSL digest context in 8 KiB blocks until end of file. A failure to open or stat
 * counts as Step::Open, and everything after that counts as Step::Read.
 */
#include "platform/file_digest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>

#include "common/c_handle.h"
#include "common/fs.h"
#include "common/unique_fd.h"

namespace corvel::platform {

namespace {

constexpr size_t kBlock = 8192;

std::unexpected<FileDigestError> failed(FileDigestError::Step step, std::string detail) {
  return std::unexpected(FileDigestError{step, std::move(detail)});
}

}  // namespace

std::expected<std::string, FileDigestError> file_sha256_hex(const std::filesystem::path& path) {
  using Step = FileDigestError::Step;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a link at
  // the path fail.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return failed(Step::Open, errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(Step::Open, errno_text(errno));
  // The check goes through fstat on the opened descriptor, so the file checked is the same one
  // that is read.
  if (!S_ISREG(st.st_mode)) return failed(Step::Open, "not a regular file");
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return failed(Step::Read, "the SHA-256 digest could not be started");
  }
  std::array<char, kBlock> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(Step::Read, errno_text(errno));
    // At end of file an empty file still yields a digest, that of empty input.
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
      return failed(Step::Read, "the SHA-256 digest failed");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
    return failed(Step::Read, "the SHA-256 digest failed");
  }
  std::string hex;
  hex.reserve(size * 2);
  // For SHA-256, `size` is 32, so this gives 64 digits; a byte of 0x0a becomes "0a".
  for (unsigned int i = 0; i < size; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace corvel::platform
