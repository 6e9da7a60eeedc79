// Tar archives written byte by byte (POSIX ustar headers, pax records), for the layouts that
// archiving libraries will not write: a pax size that does not match the data that follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::testing {

struct RawTarEntry {
  std::string name;
  std::string data;  // written whole, padded to a block, whatever the sizes say
  char type = '0';
  // Records of a pax header written before the entry ("size", "path", ...).
  std::vector<std::pair<std::string, std::string>> pax{};
  std::optional<uint64_t> size{};  // the header's size field; by default that of `data`
};

// A pax record: "<length> <key>=<value>\n", the length counting itself.
inline std::string pax_record(std::string_view key, std::string_view value) {
  const size_t rest = key.size() + value.size() + 3;  // space, "=", newline
  size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// One 512-byte ustar header.
inline std::string tar_header(std::string_view name, char type, uint64_t size) {
  std::string block(512, '\0');
  const auto field = [&](size_t at, size_t width, std::string_view text) {
    block.replace(at, std::min(text.size(), width), text.substr(0, width));
  };
  const auto octal = [](uint64_t value, size_t digits) {
    std::string out(digits, '0');
    for (size_t i = digits; i-- > 0 && value != 0; value >>= 3) {
      out[i] = static_cast<char>('0' + (value & 7));
    }
    return out;
  };
  field(0, 100, name);
  field(100, 7, octal(0644, 7));
  field(108, 7, octal(0, 7));
  field(116, 7, octal(0, 7));
  field(124, 11, octal(size, 11));
  field(136, 11, octal(1735689600, 11));  // 2025-01-01
  block[156] = type;
  field(257, 6, std::string_view("ustar\0", 6));
  field(263, 2, "00");
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  field(148, 6, octal(sum, 6));
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

inline void append_padded(std::string& out, std::string_view data) {
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
}

// The entries in order, then the two empty blocks that end a tar archive.
inline std::string make_raw_tar(const std::vector<RawTarEntry>& entries) {
  std::string out;
  for (const RawTarEntry& e : entries) {
    if (!e.pax.empty()) {
      std::string records;
      for (const auto& [key, value] : e.pax) records += pax_record(key, value);
      out += tar_header("PaxHeaders/" + e.name, 'x', records.size());
      append_padded(out, records);
    }
    out += tar_header(e.name, e.type, e.size.value_or(e.data.size()));
    append_padded(out, e.data);
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace corvel::testing
