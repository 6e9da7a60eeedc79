// The minisign signature test of a downloaded update.
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "framework/plugins/updater_internal.h"

namespace corvel::framework {
namespace {

// The output buffer takes the text's size, since decoded bytes never outnumber the Base64 text.
// Spaces, tabs and line ends are skipped, and the result is cut to the decoded length.
Result<std::string> from_base64(std::string_view text, std::string_view what) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(fmt::format("The {} is not valid Base64", what));
  }
  out.resize(length);
  return out;
}

// Splits on '\n' and drops one trailing '\r'. A final newline adds no empty line, so "a\r\nb\n"
// gives ["a", "b"].
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view signature_base64,
                       std::string_view pubkey_base64) {
  if (sodium_init() < 0) return fail("Could not initialise the signature library");
  // With libsodium's 32-byte keys and 64-byte signatures, key blobs are 42 bytes and signature
  // blobs 74. Each blob is two algorithm bytes, eight key-id bytes, then the key or signature.
  constexpr size_t kKeyBlob = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
  constexpr size_t kSigBlob = 2 + 8 + crypto_sign_BYTES;

  auto pub_text = from_base64(pubkey_base64, "update public key");
  if (!pub_text) return fail(pub_text.error());
  const auto pub_lines = split_lines(*pub_text);
  if (pub_lines.size() < 2) return fail("The update public key is malformed");
  // Only the second line of the decoded public-key text is read; it is the Base64 key blob.
  auto key = from_base64(pub_lines[1], "update public key");
  if (!key || key->size() != kKeyBlob || key->compare(0, 2, "Ed") != 0) {
    return fail("The update public key is malformed");
  }

  auto sig_text = from_base64(signature_base64, "update signature");
  if (!sig_text) return fail(sig_text.error());
  const auto sig_lines = split_lines(*sig_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // In the decoded signature text, index 1 holds the signature blob, 2 the trusted comment and 3
  // the global signature over it.
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrusted)) {
    return fail("The update signature is malformed");
  }
  auto sig = from_base64(sig_lines[1], "update signature");
  if (!sig || sig->size() != kSigBlob) return fail("The update signature is malformed");
  auto global = from_base64(sig_lines[3], "update signature");
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("The update signature is malformed");
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return fail("The update signature uses an unsupported algorithm");
  }
  // Bytes 2 to 9 of each blob are the key id, and a mismatch means the signature came from another
  // key.
  if (sig->compare(2, 8, *key, 2, 8) != 0) {
    return fail("The update was signed with a different key");
  }
  const unsigned char* public_key = bytes_of(*key) + 10;
  const unsigned char* signature = bytes_of(*sig) + 10;

  bool valid = false;
  if (algorithm == "ED") {
    // For "ED", the signature covers a 64-byte generichash (BLAKE2b) of the data rather than the
    // data itself.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature, hash.data(), hash.size(), public_key) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature, bytes_of(data), data.size(), public_key) == 0;
  }
  if (!valid) return fail("The update signature does not match the downloaded file");

  // The global signature covers the 64 signature bytes followed by the trusted comment text
  // without its prefix. It is checked with the same public key.
  std::string signed_comment = sig->substr(10);
  signed_comment.append(sig_lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                  signed_comment.size(), public_key) != 0) {
    return fail("The update signature's trusted comment is not signed by the update key");
  }
  return {};
}

}  // namespace corvel::framework
