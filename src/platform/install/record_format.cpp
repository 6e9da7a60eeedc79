// Writing and reading a record's entries, each checked field by field.
#include "platform/install/record_format.h"

#include <fmt/format.h>
#include <limits.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/crc32.h"
#include "platform/install/names.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

namespace {

// Tag of the header entry, which takes six fields after its CRC.
constexpr char kHeaderTag = 'H';
// The most fields any entry has after its CRC (the 'R' entry's seven); it sizes the field array
// that read_entry fills and fill reads.
constexpr size_t kMaxFields = 7;

// How many fields each kind of entry has after its CRC.
struct Shape {
  char tag;
  size_t fields;
};
// read_entry picks the shape by the entry's tag; each tag appears once, so the order here does not
// matter for that lookup.
constexpr Shape kShapes[] = {{kHeaderTag, 6}, {'T', 1}, {'D', 1}, {'U', 2},
                             {'K', 3},        {'R', 7}, {'M', 3}, {'C', 0}};

// The CRC covers the tag, its NUL and every field with its NUL, but not the CRC text itself; the
// output is the tag, a NUL, the CRC as eight lowercase hex digits, a NUL, then the fields. For tag
// 'T' and field "/a" the body is "T\0/a\0", and the result is "T\0", the hex CRC, "\0/a\0".
std::string text_of(char tag, std::initializer_list<std::string_view> fields) {
  std::string body(1, tag);
  body.push_back('\0');
  for (std::string_view field : fields) {
    body += field;
    body.push_back('\0');
  }
  const uint32_t crc = crc32_update(0, body);
  // substr(2) drops the tag and its NUL, which already open the output ahead of the CRC.
  return fmt::format("{}{}{:08x}{}{}", tag, '\0', crc, '\0', std::string_view(body).substr(2));
}

// Decimal parse of the whole text: false when the text is empty, out of range for T, or has
// anything after the digits (for example "12x").
template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool hex_crc(std::string_view text, uint32_t& out) {
  // Only exactly eight lowercase hex digits pass, the form text_of writes with {:08x}; uppercase
  // digits are refused.
  if (text.size() != 8 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  // Eight hex digits always fit in 32 bits, so this parse cannot fail once the check above has
  // passed.
  std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return true;
}

bool plain_path(std::string_view text, fs::path& out) {
  // Text longer than PATH_MAX is refused before a path is built from it.
  if (text.size() > PATH_MAX) return false;
  out = fs::path(std::string(text));
  return is_plain_absolute(out);
}

// A single path component: not empty, at most NAME_MAX bytes, not "." or "..", and without a '/'.
bool plain_name(std::string_view text) {
  return !text.empty() && text.size() <= NAME_MAX && text != "." && text != ".." &&
         text.find('/') == std::string_view::npos;
}

// The fields of an entry, checked, into the entry (or the header); the reason when unsound.
std::string fill(char tag, const std::array<std::string_view, kMaxFields>& f, Entry& entry,
                 ProcessIdentity& header) {
  // The entry is reset on every call, so no value from an earlier read survives into this one.
  entry = Entry{static_cast<Entry::Kind>(tag)};
  switch (tag) {
    case kHeaderTag:
      // The version field must equal kRecordVersion exactly; any other text is refused.
      if (f[0] != kRecordVersion) return "a record of another version";
      // Machine, pid namespace and boot texts are each limited to 128 bytes.
      if (f[1].size() > 128 || f[2].size() > 128 || f[3].size() > 128) return "a damaged header";
      header = ProcessIdentity{std::string(f[1]), std::string(f[2]), std::string(f[3])};
      // The pid must parse and be positive; the start time may be any unsigned value.
      if (!number(f[4], header.pid) || header.pid <= 0 || !number(f[5], header.start)) {
        return "a damaged header";
      }
      return "";
    case 'T':
    case 'D':
      return plain_path(f[0], entry.path) ? "" : "a folder that is not a plain path";
    case 'U':
      // Fields come in the order entry_text writes them: the hidden file (other) first, then the
      // path.
      return plain_path(f[0], entry.other) && plain_path(f[1], entry.path) ? "" : "a damaged entry";
    case 'K':
      // An empty spelling is allowed; a non-empty one must be a plain name.
      if (!f[0].empty() && !plain_name(f[0])) return "a damaged entry";
      entry.spelling = std::string(f[0]);
      return plain_path(f[1], entry.path) && plain_path(f[2], entry.other) ? "" : "a damaged entry";
    case 'R': {
      uint64_t dev = 0;
      uint64_t ino = 0;
      int64_t size = 0;
      uint32_t crc = 0;
      // Only the source and the CRC may be empty; the size must not be negative.
      if (!plain_path(f[0], entry.path) || (!f[1].empty() && !plain_path(f[1], entry.other)) ||
          !number(f[2], dev) || !number(f[3], ino) || !entry.id.read_birth(f[4]) ||
          !number(f[5], size) || size < 0 || (!f[6].empty() && !hex_crc(f[6], crc))) {
        return "a damaged entry";
      }
      // Device and inode numbers are parsed as 64-bit values first, then cast to the system types.
      entry.id.dev = static_cast<dev_t>(dev);
      entry.id.ino = static_cast<ino_t>(ino);
      entry.id.size = static_cast<off_t>(size);
      // With an empty CRC field the id's crc stays unset, so entry_text writes an empty field
      // again.
      if (!f[6].empty()) entry.id.crc = crc;
      return "";
    }
    case 'M': {
      uint64_t dev = 0;
      uint64_t ino = 0;
      if (!plain_path(f[0], entry.path) || !number(f[1], dev) || !number(f[2], ino)) {
        return "a damaged entry";
      }
      entry.id.dev = static_cast<dev_t>(dev);
      entry.id.ino = static_cast<ino_t>(ino);
      return "";
    }
    // Only tags in kShapes reach here, because read_entry refuses any other tag; that leaves 'C',
    // which has no fields.
    default:
      return "";
  }
}

}  // namespace

std::string header_text(const ProcessIdentity& maker) {
  // The field order matches what fill reads for the header, f[0] to f[5].
  return text_of(kHeaderTag, {kRecordVersion, maker.machine, maker.pid_ns, maker.boot,
                              std::to_string(maker.pid), std::to_string(maker.start)});
}

std::string entry_text(const Entry& e) {
  // The enum's underlying char is the tag itself.
  const char tag = static_cast<char>(e.kind);
  switch (e.kind) {
    case Entry::Kind::Target:
    case Entry::Kind::Folder:
      return text_of(tag, {e.path.native()});
    case Entry::Kind::Staging:
      return text_of(tag, {e.other.native(), e.path.native()});
    case Entry::Kind::Copy:
      return text_of(tag, {e.spelling, e.path.native(), e.other.native()});
    case Entry::Kind::Put:
      return text_of(tag, {e.path.native(), e.other.native(), std::to_string(e.id.dev),
                           std::to_string(e.id.ino), e.id.birth_text(), std::to_string(e.id.size),
                           e.id.crc ? fmt::format("{:08x}", *e.id.crc) : std::string()});
    case Entry::Kind::Link:
      return text_of(tag, {e.path.native(), std::to_string(e.id.dev), std::to_string(e.id.ino)});
    // A commit entry has no fields and falls through to the empty list below.
    case Entry::Kind::Commit:
      break;
  }
  return text_of(tag, {});
}

// Reads the tag, the CRC text and then as many fields as the tag's shape gives; the size it
// returns is the offset reached, counted even when it stops early.
EntryRead read_entry(std::string_view bytes, Entry& entry, ProcessIdentity& header) {
  using Outcome = EntryRead::Outcome;
  // The tag, the CRC and the fields, each up to its NUL byte.
  size_t at = 0;
  // Takes the bytes up to the next NUL. With no NUL left, more than PATH_MAX bytes means Bad;
  // otherwise Incomplete, so a longer read may still finish the entry. A field longer than
  // PATH_MAX is Bad.
  auto next = [&](std::string_view& field) -> std::optional<Outcome> {
    const size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) {
      return bytes.size() - at > PATH_MAX ? Outcome::Bad : Outcome::Incomplete;
    }
    if (end - at > PATH_MAX) return Outcome::Bad;
    field = bytes.substr(at, end - at);
    at = end + 1;
    return std::nullopt;
  };
  std::string_view tag;
  std::string_view crc_text;
  // A zero byte at the start yields an empty tag, which matches no shape, so a zeroed tail reads
  // as Bad.
  if (auto stop = next(tag)) return {*stop, at, "a damaged entry"};
  const auto shape = std::find_if(std::begin(kShapes), std::end(kShapes), [&](const Shape& s) {
    return tag.size() == 1 && tag[0] == s.tag;
  });
  if (shape == std::end(kShapes)) return {Outcome::Bad, at, "an entry of no known kind"};
  if (auto stop = next(crc_text)) return {*stop, at, "a damaged entry"};
  // The fields start right after the CRC text; their raw bytes, with their NULs, are checked
  // against the CRC below.
  const size_t fields_from = at;
  std::array<std::string_view, kMaxFields> fields{};
  for (size_t i = 0; i < shape->fields; ++i) {
    if (auto stop = next(fields[i])) return {*stop, at, "a damaged entry"};
  }
  uint32_t crc = 0;
  // This rebuilds the same bytes that text_of hashed: tag, NUL, then the fields as they were read.
  std::string checked = std::string(1, shape->tag) + '\0';
  checked += bytes.substr(fields_from, at - fields_from);
  // The CRC is checked before fill, so field contents are parsed only from entries whose sum
  // matches.
  if (!hex_crc(crc_text, crc) || crc32_update(0, checked) != crc) {
    return {Outcome::Bad, at, "an entry whose check sum does not match"};
  }
  std::string why = fill(shape->tag, fields, entry, header);
  if (!why.empty()) return {Outcome::Bad, at, std::move(why)};
  // Only the 'H' tag yields Header; every other sound entry yields Entry.
  return {shape->tag == kHeaderTag ? Outcome::Header : Outcome::Entry, at, ""};
}

}  // namespace corvel::platform::install
