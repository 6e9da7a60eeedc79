// The one archive extractor of the program (installer archives, skill packages, the update
// archive). Whatever an archive holds, nothing lands outside the target folder:
// - entry names are decoded without loss (decode_stored_name) and reduced to plain relative names
//   ("/" and "\" both separate, "." parts are dropped); a root, a drive or share prefix, ".." or a
//   NUL byte refuses the entry, and so does a name that names the target itself. In a tar header
//   a NUL byte ends the name by the format;
// - a zip is what its central directory lists: before anything is written, every entry's local
//   header must give the name (with a Unicode path field whose CRC matches, that field's name),
//   the compression method, the encryption flag, the sizes and the CRC of its central directory
//   record, and neither name may hold a NUL byte (a data descriptor's zeros in the local header
//   are no difference).
//   Its names are decoded with one code page for the whole archive (choose_code_page);
// - only files and folders are unpacked, plus, when the caller allows links, symbolic links whose
//   target stays inside and hard links to files unpacked before them. A zip entry whose name does
//   not end in "/" and that holds data is a file, whatever its attributes say (an empty one with
//   a folder's attributes is a folder);
// - a folder that receives an entry must resolve inside the target (a link already there that
//   leads inside is followed); nothing is written through a link the archive itself made, and no
//   file is written through a link at its own name;
// - files never get a set-user-ID, set-group-ID or sticky bit;
// - every entry's data is read, whatever size its headers give, and every file gets the size its
//   entry declares: the holes of a sparse entry are zeros, and data that does not match the size
//   (or a zip's CRC) fails the entry. One exception: the empty LZMA entry that Python's zipfile
//   writes (method 14, size 0 in both headers, at most 32 bytes of data), which the reading
//   library cannot read, is written empty without being read;
// - a tar entry's data that does not end where its declared size says shows as a damaged header
//   right after it: the failure names that entry;
// - the caller may cap the number of entries and the unpacked bytes.
// Extraction stops at the first refused or failed entry. What was written before stays, unless a
// journal (platform/install/journal.h) takes it back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::platform {

class ExtractJournal;  // platform/install/journal.h

enum class ArchiveFormat { Tar, Zip };

// The entry name as a clean relative name ("./a//b\c/" gives "a/b/c"; "./" gives ""), or the
// reason it is refused: "absolute name", "name with a drive or share prefix",
// "name with a \"..\" component", "name with a NUL byte".
Result<std::string> clean_entry_name(std::string_view name);

// The code pages in which names that are not UTF-8 are read: GBK (code page 936, which Windows
// in simplified Chinese writes), Big5 (code page 950, Windows in Taiwan and Hong Kong), Shift-JIS
// (code page 932, Windows in Japanese) and code page 437, the zip format's own, in which every
// byte is a character.
enum class CodePage { Gbk, Big5, ShiftJis, Cp437 };

// The code page of an archive's legacy names (the stored names that are not valid UTF-8, flagged
// as UTF-8 or not; valid UTF-8 names in `names` are passed over). Of GBK, Big5 and Shift-JIS, the
// ones in which every legacy name decodes strictly, each byte part of a character, are weighed
// by how plausible the text they give is as names: each code page's common characters count for
// it (GB2312's hanzi in GBK, Big5's frequent set A440-C67E, level-1 kanji and kana in Shift-JIS,
// half-width katakana less than the others), its rare extension characters, symbols, box drawing
// and private use against it, and kana against GBK and Big5. The most plausible wins; ties go to
// GBK, then Big5, then Shift-JIS. CP437 when none of them decodes every legacy name.
CodePage choose_code_page(std::span<const std::string_view> names);

// The stored name of an entry as UTF-8 text, without loss and never with a replacement
// character: bytes that are valid UTF-8 as they stand (names flagged as UTF-8, and the UTF-8 that
// most tools write without the flag); else the bytes decoded from `page`, or from CP437 when they
// do not decode there. Decoding comes before splitting: a "\" that is the second byte of a GBK,
// Big5 or Shift-JIS character is part of that character.
std::string decode_stored_name(std::string_view stored, CodePage page);
// A name decoded on its own (a tar's names, which are UTF-8 in practice): valid UTF-8 as it
// stands, else in the code page that choose_code_page chooses for it alone.
std::string decode_stored_name(std::string_view stored);

// A name as failure texts show it: a NUL byte as "\0".
std::string shown_name(std::string_view name);

// Whether a symbolic link named `entry` (a clean name) pointing at `target` resolves inside the
// folder the archive is unpacked into; the error is the reason.
Status check_link_target(std::string_view entry, std::string_view target);

// One entry that was unpacked.
struct ExtractedEntry {
  enum class Kind { File, Folder, Link, HardLink };
  Kind kind = Kind::File;
  std::string name{};    // the clean name
  std::string target{};  // a link's target
};

// "file a/b", "dir a", "link a/c -> b", "hardlink a/d -> a/b".
std::string describe(const ExtractedEntry& entry);

struct ExtractOptions {
  ArchiveFormat format = ArchiveFormat::Zip;
  // Symbolic links that stay inside, and hard links to files unpacked before them.
  bool allow_links = false;
  // File permission bits (with the process umask) and modification times from the archive; else
  // new files get the normal mode (0666 with the umask).
  bool keep_modes = false;
  std::optional<uint64_t> max_entries{};
  std::optional<uint64_t> max_unpacked_bytes{};  // the file data of all entries together
  ExtractJournal* journal = nullptr;
  std::function<void(const ExtractedEntry&)> on_entry{};
};

struct ExtractError {
  enum class Step {
    CreateTarget,    // the target folder cannot be made
    OpenArchive,     // the archive file cannot be opened
    ReadArchive,     // it is no archive of the format
    ReadEntry,       // an entry's header or first data cannot be read, or the header after it
    UnsafeName,      // detail: the reason
    EmptyName,       // the name names the target itself
    Refused,         // a kind of entry or a link target that is not allowed, or a zip entry
                     // whose two headers differ; detail: the reason
    TooManyEntries,  // detail: "holds more than N entries"
    TooLarge,        // detail: "unpacks to more than N"
    ResolveTarget,   // the target cannot be resolved
    CreateParent,    // the folder of an entry cannot be made
    ResolveParent,   // nor resolved
    Escapes,         // that folder lies outside the target
    ThroughLink,     // the entry would be written through a link the archive made
    CreateFolder,    // a folder entry cannot be made
    CreateFile,      // a file (or link) cannot be made
    WriteFile,       // a file's data cannot be read from the archive or written, or does
                     // not match the entry's size
  };
  Step step = Step::ReadArchive;
  std::string archive;  // the archive's path as text
  std::string name;     // the entry's decoded name (may be empty; may hold a NUL byte:
                        // shown_name shows it)
  std::string clean;    // its clean name, once known
  std::string detail;   // the library's or the system's text, or the reason

  // The error in the extractor's own words, naming the entry whenever it is known ("Refused
  // archive entry a/../b: name with a ".." component", "Failed to unpack a/b: ...", "Failed to
  // read archive x.tar: a/b: Damaged tar archive after this entry").
  std::string text() const;
};

// The first folder on the way from `base` down to `path` (`path` included) that is a symbolic
// link resolving outside `base`, or not resolving at all; none when every existing one is a real
// folder or a link that stays inside. `path` lies below `base`.
std::optional<std::filesystem::path> link_leading_outside(const std::filesystem::path& base,
                                                          const std::filesystem::path& path);

std::expected<void, ExtractError> extract_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& target,
                                                  const ExtractOptions& options);

struct ReadEntryOptions {
  ArchiveFormat format = ArchiveFormat::Tar;
  std::optional<uint64_t> max_entries{};
  std::optional<uint64_t> max_unpacked_bytes{};  // the entry's size
  std::string archive_name{};  // the archive as failure texts name it (one in memory has no path)
};

// The data of the regular file whose clean name is `name` in an archive held in memory (the
// first such entry), holes as zeros; none when the archive holds no such file. Other entries are
// passed over unread, but the archive is read to its end: a damaged header anywhere fails.
std::expected<std::optional<std::string>, ExtractError> read_archive_entry(
    std::string_view archive, std::string_view name, const ReadEntryOptions& options);

}  // namespace corvel::platform
