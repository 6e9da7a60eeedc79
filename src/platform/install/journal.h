// The install journal: an install that writes into a user's folders ends whole or not at all.
//
// Every file an install writes is written beside its path and put there once whole: a new file
// as a file without a name (O_TMPFILE) linked in at its path, where the file system allows it;
// else, and for a file that replaces one, into a hidden file ".<name>.unpacking-<pid>-XXXXXX"
// renamed over the path. A file of someone else's at that path (the user's) first gets a second
// name as its roll-back copy (".<name>.replaced-<pid>-XXXXXX": a hard link, or a copy where the
// file system has no hard links), so the path holds the old or the new content at every moment.
//
// commit() keeps what was written and removes the roll-back copies. A roll back (roll_back(), or
// the journal going away without a commit) takes back what is still the install's own, by the
// rules of rollback.h: a copy goes only back to its path, or when its path holds that very
// original again; a user's save made meanwhile stays, with the original kept visible beside it.
//
// Each install keeps a record (record_file.h, record_format.h) of who made it, the folders it
// writes into, and each act with what is needed to undo it, each written before the act it
// describes; a commit marks it before the first copy goes. An install that dies is taken back,
// or finished, from its record at the next start (dead_installs.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/install/dead_installs.h"
#include "platform/install/identity.h"
#include "platform/install/locks.h"
#include "platform/install/plan.h"
#include "platform/install/record_file.h"

namespace corvel::platform {

// A file's new content while it is written beside its path, until ExtractJournal::put puts it
// there; the content goes when this goes before that.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // The file, open for writing.
  int fd() const { return fd_.get(); }

 private:
  friend class ExtractJournal;
  StagedFile(std::filesystem::path hidden, UniqueFd fd)
      : hidden_(std::move(hidden)), fd_(std::move(fd)) {}

  std::filesystem::path hidden_;  // its hidden name; empty for a file without a name, or once put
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
  // A folder the install writes into, before anything is made there (the extractor says so).
  void writing_into(const std::filesystem::path& target);

  // Keeps everything written; the replaced files' old contents go.
  void commit();
  // Takes back what is still this install's (see above).
  void roll_back();

  // Before a folder is made (its parent exists). Error: the system's text.
  Status making_folder(const std::filesystem::path& path);
  // A new file for the content of `path`, open for writing (mode 0666 with the umask, or `mode`
  // where the file system can set one); `replacing`: a file is at the path. Error: the system's
  // text.
  Result<StagedFile> stage(const std::filesystem::path& path, std::optional<mode_t> mode,
                           bool replacing);
  // Puts `staged` (written whole) at `path`, keeping a roll-back copy of a file there that is not
  // this install's own; `crc`: the CRC-32 of the data written, when known. A path that holds a
  // folder, a link or anything but a regular file is refused with the system's text, and so is a
  // new file's path that something took meanwhile.
  Status put(const std::filesystem::path& path, StagedFile staged, std::optional<uint32_t> crc);
  // A link just made at `path` (known by an lstat of it).
  void made_link(const std::filesystem::path& path);

 private:
  // Writes an entry to the record (made when missing, with the entries still to be written
  // first); returns the record's size before it, for forget().
  Result<off_t> record(const install::Entry& entry);
  void apply(const install::Entry& entry);
  Status keep_copy(const std::filesystem::path& path, bool weak);
  Status prepare_records();  // the records folder, checked once
  void finish(bool all_dealt_with);

  std::filesystem::path records_;
  install::RecordFile record_;
  std::string unwritten_;  // entries that describe no act yet, written with the next one
  FolderLocks locks_;
  install::PlanBuilder plan_;
  install::FileSystems file_systems_;
  std::time_t started_;
  bool records_ready_ = false;
  bool finished_ = false;
};

// Whether an install may put a file in place of what `st` describes: a regular file; a folder,
// a link or anything else is refused with the system's text (as opening it to write would).
Status replaceable_file(const struct stat& st);

// Tests only: called once a commit has marked the record, before any roll-back copy goes.
void set_after_commit_mark_for_testing(std::optional<std::function<void()>> hook);

}  // namespace corvel::platform
