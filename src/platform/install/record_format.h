// The format of an install's record: entries, each its tag, the CRC-32 of the entry and its
// fields, every one of them ended by a NUL byte. The CRC comes right after the tag, so an entry
// whose last field is whole is whole. Entries, in the order the program writes them:
//   H crc version machine pid-namespace boot pid start   who made the record (first)
//   T crc folder                                         a folder the install writes into
//   D crc folder                                         a folder about to be made
//   U crc hidden path                                    a hidden file about to be made for path
//   K crc spelling path copy                             a roll-back copy about to be kept of
//                                                        path (spelling: the name the file had
//                                                        where the file system ignores case)
//   R crc path source dev ino birth size crc32           a file about to be put at path (source:
//                                                        its hidden name; empty for a file
//                                                        without a name) and its identity
//   M crc path dev ino                                   a link made
//   C crc                                                the commit has begun
// A record is made longer ahead: its tail, where no entry is yet, reads as zeros.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/install/identity.h"

namespace corvel::platform::install {

inline constexpr std::string_view kRecordVersion = "2";
// A record longer than any install writes is not read.
inline constexpr off_t kMaxRecordSize = off_t{64} << 20;
// The most bytes one entry may take (its paths at most PATH_MAX each).
inline constexpr size_t kMaxEntrySize = 3 * 4096 + 512;

// A process as a record names it: a pid alone could be another process's by now, or another
// machine's, or mean another process in another pid namespace.
struct ProcessIdentity {
  std::string machine;  // /etc/machine-id
  std::string pid_ns;   // /proc/self/ns/pid's link text
  std::string boot;     // the boot id of the machine when it ran
  pid_t pid = 0;
  uint64_t start = 0;  // its start time, in clock ticks after boot
};

struct Entry {
  enum class Kind : char {
    Target = 'T',
    Folder = 'D',
    Staging = 'U',
    Copy = 'K',
    Put = 'R',
    Link = 'M',
    Commit = 'C',
  };
  Kind kind = Kind::Commit;
  std::filesystem::path path{};   // the folder (T, D) or the path acted on (U, K, R, M)
  std::filesystem::path other{};  // U: the hidden file; K: the copy; R: the source
  std::string spelling{};         // K
  FileId id{};                    // R, M (dev and ino)
};

// The text of the header entry, and of an entry.
std::string header_text(const ProcessIdentity& maker);
std::string entry_text(const Entry& entry);

// Reads the entry at the start of a record's bytes.
struct EntryRead {
  enum class Outcome {
    Entry,       // whole and sound, into `entry`
    Header,      // the header, whole and sound, into `header`
    Incomplete,  // the bytes end inside it
    Bad,         // not sound: `why`
  };
  Outcome outcome = Outcome::Bad;
  size_t size = 0;  // the bytes it takes
  std::string why{};
};
EntryRead read_entry(std::string_view bytes, Entry& entry, ProcessIdentity& header);

}  // namespace corvel::platform::install
