// Hidden and visible names beside a user's files, and the checks of a record's paths.
#include "platform/install/names.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "common/strings.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

namespace {

// Every hidden name ends in exactly this many random characters, and is_hidden_of and hidden_form
// both take exactly that many from the end.
constexpr size_t kSuffixLength = 6;
// 62 characters; sizeof also counts the closing NUL, which is why every use takes one off.
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One generator per thread, seeded once from random_device, so threads never share generator
// state.
std::mt19937_64& random_source() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

// `text` cut to at most `size` bytes at a UTF-8 character boundary.
std::string_view cut_to(std::string_view text, size_t size) {
  // A text that fits is returned whole; otherwise `size` indexes the first byte dropped, and while
  // that byte is a UTF-8 continuation byte (10xxxxxx) the cut moves back, so "aé" (a, C3, A9) cut
  // to 2 gives "a".
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// ".<name><marker>-<pid>-<suffix>" for a hidden file beside the file `name` (see the header).
std::string hidden_name(std::string_view name, std::string_view marker, pid_t pid,
                        std::string_view suffix) {
  // The marker carries its own leading dot, e.g. ".replaced-1234-AbC9xz" for pid 1234.
  const std::string tail = fmt::format("{}-{}-{}", marker, pid, suffix);
  // The leading dot, the whole name and the tail fit within NAME_MAX: the name is kept as it is.
  if (1 + name.size() + tail.size() <= NAME_MAX) return fmt::format(".{}{}", name, tail);
  // Too long: the hash of the whole name is 17 bytes ("~" and 16 digits), so long names sharing a
  // prefix still differ; with a 21-byte tail and NAME_MAX 255, at most 216 bytes of the name
  // remain.
  const std::string hash = fmt::format("~{:016x}", fnv1a_64(name));
  return fmt::format(".{}{}{}", cut_to(name, NAME_MAX - 1 - tail.size() - hash.size()), hash, tail);
}

}  // namespace

fs::path hidden_path(const fs::path& path, std::string_view marker) {
  std::string suffix(kSuffixLength, ' ');
  // The six characters are the draw's lowest six base-62 digits, taken by modulo and division.
  uint64_t random = random_source()();  // 62^6 < 2^64: one draw gives every character
  for (char& c : suffix) {
    c = kSuffixChars[random % (sizeof kSuffixChars - 1)];
    random /= sizeof kSuffixChars - 1;
  }
  // The pid is this process's own, so is_hidden_of and path_of_hidden match it only when given
  // this pid.
  return path.parent_path() / hidden_name(path.filename().string(), marker, ::getpid(), suffix);
}

// Compares text only: no normalization, so "/a//b" and "/a/b" are different folders.
bool is_hidden_of(const fs::path& hidden, const fs::path& path, std::string_view marker,
                  pid_t pid) {
  // Plain paths as text: the folder up to the last "/", the name after it.
  const std::string_view hidden_text = hidden.native();
  const std::string_view path_text = path.native();
  const size_t hidden_slash = hidden_text.rfind('/');
  const size_t path_slash = path_text.rfind('/');
  // Both paths need a "/", and their folder parts must match byte for byte.
  if (hidden_slash == std::string_view::npos || path_slash == std::string_view::npos ||
      hidden_text.substr(0, hidden_slash) != path_text.substr(0, path_slash)) {
    return false;
  }
  const std::string_view name = hidden_text.substr(hidden_slash + 1);
  // The suffix must be six characters of the alphabet, or hidden_name could not have made it.
  if (name.size() < kSuffixLength) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (suffix.find_first_not_of(kSuffixChars) != std::string_view::npos) return false;
  // Rebuilds the name hidden_name gives for this path, pid and the found suffix, so the long-name
  // cut and hash are checked the same way they were made.
  return name == hidden_name(path_text.substr(path_slash + 1), marker, pid, suffix);
}

std::optional<std::string> hidden_form(std::string_view name, std::string_view marker, pid_t pid) {
  const std::string middle = fmt::format("{}-{}-", marker, pid);
  const size_t tail = middle.size() + kSuffixLength;
  // Needs the leading dot, the tail and at least one byte of <name>:
  // ".SKILL.md.replaced-1234-AbC9xz" has a 15-byte middle and a 21-byte tail, and gives
  // "SKILL.md".
  if (!name.starts_with('.') || name.size() <= tail + 1) return std::nullopt;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (suffix.find_first_not_of(kSuffixChars) != std::string_view::npos ||
      name.substr(name.size() - tail, middle.size()) != middle) {
    return std::nullopt;
  }
  return std::string(name.substr(1, name.size() - 1 - tail));
}

std::optional<fs::path> path_of_hidden(const fs::path& hidden, std::string_view marker, pid_t pid) {
  const std::optional<std::string> name = hidden_form(hidden.filename().native(), marker, pid);
  if (!name) return std::nullopt;
  fs::path path = hidden.parent_path() / *name;
  // Accepted only when rebuilding the hidden name from the path found gives back `hidden` exactly.
  if (!is_hidden_of(hidden, path, marker, pid)) return std::nullopt;
  return path;
}

std::string kept_name(std::string_view name, std::string_view label, std::time_t when, int n) {
  // The extension: from the last "." that is not the name's first character.
  const size_t dot = name.rfind('.');
  // A dot at index 0 starts no extension, so ".env" keeps its whole name as stem; "a.tar.gz" has
  // extension ".gz".
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::tm local{};
  ::localtime_r(&when, &local);
  std::string tail =
      fmt::format(".{}-{:04}{:02}{:02}-{:02}{:02}{:02}", label, local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The first try has no number; the second adds "-2".
  if (n > 1) tail += fmt::format("-{}", n);
  // An extension over 32 bytes is cut, so it cannot crowd out the stem and time.
  std::string_view kept_extension = cut_to(extension, 32);
  // The stem gets what NAME_MAX leaves after tail and extension, never below zero; only the stem
  // is cut to fit.
  const size_t room = NAME_MAX - std::min<size_t>(NAME_MAX, tail.size() + kept_extension.size());
  return fmt::format("{}{}{}", cut_to(stem, room), tail, kept_extension);
}

bool is_plain_absolute(const fs::path& path) {
  // A trailing "/" leaves no filename, so "/a/b/" is refused here.
  if (!path.is_absolute() || !path.has_filename()) return false;
  bool first = true;
  for (const fs::path& part : path) {
    // The first part is the root "/", skipped; every part after it is checked.
    if (first) {
      first = false;
      continue;
    }
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace corvel::platform::install
