// The install journal: an install that writes into a user's folders ends whole or not at all.
//
// Every file an install writes is written into a hidden file beside its path
// (".<name>.unpacking-<pid>-XXXXXX") and renamed into place once whole. A file of someone else's
// at that path (the user's) first gets a second name as its roll-back copy
// (".<name>.replaced-<pid>-XXXXXX": a hard link, or a copy where the file system has no hard
// links), so the path holds the old or the new content at every moment. A name too long for the
// hidden name to fit the system's limit (255 bytes) has its <name> part cut at a UTF-8 character
// boundary and followed by "~" and 16 hexadecimal digits of a hash of the whole name.
//
// A path is the install's own only while it holds the very file the install left there: the
// same device and inode, change time (to the nanosecond) and size as right after the install's
// last act on it. On file systems whose inode numbers do not last (exFAT, FAT, FUSE and network
// file systems) the file's content stands in for its inode: the same size and CRC-32 as the data
// the install wrote. commit() keeps what was written and removes the roll-back copies; a roll back
// puts each original back where the path is still the install's own, removes the install's files
// where they are still its own, removes the folders it made when they are empty, and leaves any
// path that holds something else (a user's save, another program's file) as it is, dropping that
// path's roll-back copy.
//
// The record. Each install keeps a record in the records folder it is given (the program gives
// app_data_dir()/install-journals, made with mode 0700): "<pid>-<random>.journal", made with
// O_EXCL and mode 0600 and locked (flock) by its install while it runs. It holds who made it (the
// machine, the pid namespace, the boot, the pid and its start time), the folders the install
// took, and each act with what is needed to undo it, each written before the act it describes:
// a folder made, a hidden file made for a path, a roll-back copy kept for a path, a hidden file
// renamed to its path (with the file's identity), and the identity the path had right after.
// Before the first roll-back copy is removed at a commit, the record says so. An entry that a
// kill cut short names nothing that was made. Records are not synced to disk.
//
// clear_dead_install_journals() takes back, as a failed install would be, every install whose
// record is unlocked and whose process is gone (its pid does not run, or runs with another start
// time, or the machine has booted since), and finishes one that had begun to commit. It acts only
// on what the record proves its install made: a hidden file only when its name is one the program
// gives, beside the path, with the record's own pid; a file the install made only while it holds
// the identity the record gives; never through a link on the way. A record is read only when it is
// a regular file of the user's that no one else can write; one made on another machine or in
// another pid namespace is never judged by its pid: it is left.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/install/locks.h"

namespace corvel::platform {

// A file as an install left it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::optional<timespec> ctime{};  // known once the file is in place
  std::optional<uint32_t> crc{};    // the CRC-32 of the data written, when known
  bool weak = false;  // inode numbers of its file system do not last: the content decides
};

// What an install did, as its record tells it (the live journal keeps the same).
struct InstallPlan {
  struct PathActs {
    std::filesystem::path path;
    std::vector<FileId> left{};                       // the install's files there, oldest first
    std::optional<std::filesystem::path> original{};  // the copy of what was there before
    std::optional<std::filesystem::path> pending{};   // a copy kept for a file not yet in place
    std::vector<std::filesystem::path> spare{};       // copies no longer needed
  };
  std::vector<std::filesystem::path> targets;                   // the folders taken
  std::vector<std::filesystem::path> folders;                   // made, in order
  std::vector<std::filesystem::path> staging;                   // hidden files for new content
  std::vector<PathActs> paths;                                  // in the order first written
  std::unordered_map<std::string, size_t> index;                // a path's place in `paths`
  std::vector<std::pair<std::filesystem::path, FileId>> links;  // links made
  bool committing = false;

  PathActs& at(const std::filesystem::path& path);
};

// A file's new content while it is written into a hidden file beside its path, until
// ExtractJournal::put renames it there; the hidden file goes when this goes before that.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // The hidden file, open for writing.
  int fd() const { return fd_.get(); }

 private:
  friend class ExtractJournal;
  StagedFile(std::filesystem::path hidden, UniqueFd fd)
      : hidden_(std::move(hidden)), fd_(std::move(fd)) {}

  std::filesystem::path hidden_;  // empty once renamed into place
  UniqueFd fd_;
};

// Records what an install writes so that all of it can be kept or taken back at once (see
// above). Rolls back when it goes away without commit().
class ExtractJournal {
 public:
  // `records`: the folder of the installs' records (and, in its folder "locks", of the folder
  // locks).
  explicit ExtractJournal(std::filesystem::path records);
  ~ExtractJournal();
  ExtractJournal(const ExtractJournal&) = delete;
  ExtractJournal& operator=(const ExtractJournal&) = delete;

  // Takes the folders the install writes into (lock_folders), waiting while other installs write
  // there; before anything is written. Error: the records folder refused, the stop, or the
  // system's text.
  Status lock_targets(std::span<const std::filesystem::path> targets);

  // Keeps everything written; the replaced files' old contents go.
  void commit();
  // Takes back what is still this install's (see above).
  void roll_back();

  // Before a folder is made (its parent exists). Error: the system's text.
  Status making_folder(const std::filesystem::path& path);
  // A new hidden file beside `path` for its content, open for writing (mode 0666 with the umask,
  // or `mode`). Error: the system's text.
  Result<StagedFile> stage(const std::filesystem::path& path, std::optional<mode_t> mode);
  // Renames `staged` (written whole) to `path`, keeping a roll-back copy of a file there that
  // is not this install's own; `crc`: the CRC-32 of the data written, when known. A path that
  // holds a folder, a link or anything but a regular file is refused with the system's text.
  Status put(const std::filesystem::path& path, StagedFile staged, std::optional<uint32_t> crc);
  // A link just made at `path` (known by an lstat of it).
  void made_link(const std::filesystem::path& path);

 private:
  // Appends an entry (its fields) to the record, made when missing; returns the record's size
  // before it, for forget().
  Result<off_t> record(std::initializer_list<std::string_view> fields);
  void forget(off_t size);
  Status prepare_records();  // the records folder, checked once
  Status open_record();
  Result<std::filesystem::path> keep_copy(const std::filesystem::path& path);
  bool weak_file_system(int fd, dev_t dev);
  void finish(bool all_dealt_with);

  std::filesystem::path records_;
  std::filesystem::path record_path_;
  UniqueFd record_;
  off_t record_size_ = 0;  // what its entries take
  off_t record_room_ = 0;  // its length on disk
  std::string unwritten_;  // entries that describe acts already done, written with the next one
  FolderLocks locks_;
  InstallPlan plan_;
  std::map<dev_t, bool> weak_;
  bool records_ready_ = false;
  bool finished_ = false;
};

// Whether an install may put a file in place of what `st` describes: a regular file; a folder,
// a link or anything else is refused with the system's text (as opening it to write would).
Status replaceable_file(const struct stat& st);

// The records folder: made with mode 0700 when missing; refused when it is a link, not a folder
// or not the user's ("Cannot keep install records in <folder>: it is a symbolic link").
Status prepare_records_folder(const std::filesystem::path& records);

// Takes back (or finishes) the installs whose records in `records` show them dead (see above).
void clear_dead_install_journals(const std::filesystem::path& records);

// Tests only: called once a commit has marked the record, before any roll-back copy goes.
void set_after_commit_mark_for_testing(std::optional<std::function<void()>> hook);

}  // namespace corvel::platform
