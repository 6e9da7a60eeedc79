// The install journal: what extractions wrote (folders and files made, files replaced), taken
// back or kept as a whole, and a record on disk of the hidden files an install makes beside the
// files it replaces, from which those of an install that died are cleared away.
//
// A file of the user's that an entry replaces is never missing from its path, not even when the
// install is killed: the new content is written into a hidden file beside it
// (".<name>.unpacking-<pid>-XXXXXX"), the old content gets a second name as its roll-back copy
// (".<name>.replaced-<pid>-XXXXXX", a hard link, or a copy where the file system has none), and
// the new file is renamed over the old one. commit() removes the roll-back copies; a roll back
// renames them back. A name too long for the hidden name to fit the system's limit (255 bytes)
// has its <name> part cut at a UTF-8 character boundary and followed by "~" and 16 hexadecimal
// digits of a hash of the whole name.
//
// Only what an install recorded making is ever removed, never a file for its name alone. Each
// journal that makes a hidden file keeps a record in the records folder it is given (the program
// gives app_data_dir()/install-journals): a file named "<boot id>-<pid>-<start time>-<random>
// .journal" after its process (the boot id of the machine, the process's pid and its start time
// in clock ticks after boot, field 22 of /proc/<pid>/stat), made with O_EXCL, holding the path of
// every hidden file the install makes, each ended by a NUL byte and written before the file is
// made (a path that a kill cut short, without its NUL, names a file that was never made). commit()
// and roll_back() remove the record once its hidden files are dealt with.
// clear_dead_install_journals() removes, for every record whose process is gone, the regular
// files it lists and then the record: each such path then keeps what the dead install left there,
// the old or the new content.
//
// Installs run at the same time, also into the same folders, and are not kept apart: a roll back
// takes back only what still holds this install's file. It notes the device and inode of every
// file it makes and of every replacement it renames into place, and unlinks a file it made, or
// renames a roll-back copy back, only while the path still holds that file; a path that another
// install has replaced since keeps that install's file (and this install's roll-back copy of it
// goes). Folders made are removed only when empty. Within the process, one lock keeps installs
// from coming between such a check and its act.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::platform {

// A file as the file system knows it, whatever its names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class ExtractJournal;

// The new content of a file of the user's while it is written into a hidden file beside it,
// until ExtractJournal::replace renames it over the file; the hidden file goes when this goes
// before that.
class Replacement {
 public:
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // The hidden file, open for writing.
  int fd() const { return fd_.get(); }
  // Closes the hidden file once it is written; error: the system's text.
  Status close();

 private:
  friend class ExtractJournal;
  Replacement(std::filesystem::path hidden, UniqueFd fd, FileId id)
      : hidden_(std::move(hidden)), fd_(std::move(fd)), id_(id) {}

  std::filesystem::path hidden_;  // empty once renamed into place
  UniqueFd fd_;
  FileId id_;
};

// Records what extractions wrote (folders and files made, files replaced) so that all of it can
// be taken back at once (see above). Rolls back when it goes away without commit().
class ExtractJournal {
 public:
  // `records`: the folder of the installs' records, made when the first record is needed.
  explicit ExtractJournal(std::filesystem::path records);
  ~ExtractJournal();
  ExtractJournal(const ExtractJournal&) = delete;
  ExtractJournal& operator=(const ExtractJournal&) = delete;

  // Keeps everything written; the replaced files' old contents go.
  void commit();
  // Removes what was made and is still this install's, in reverse order, and puts replaced
  // files back where the path still holds this install's replacement.
  void roll_back();

  void made_folder(const std::filesystem::path& path);
  // A file made through a descriptor: `made` is its fstat.
  void made_file(const std::filesystem::path& path, const struct stat& made);
  // A link, which has no descriptor: known by an lstat of the path made a moment before.
  void made_file(const std::filesystem::path& path);
  bool made(const std::filesystem::path& path) const;

  // A new hidden file beside the regular file at `path` for its replacement, open for writing
  // with the mode; error: the system's text.
  Result<Replacement> start_replacement(const std::filesystem::path& path, mode_t mode);
  // Renames `replacement` (from start_replacement, written whole and closed) over the file at
  // `path`, keeping the old content as the roll-back copy. Error: the system's text.
  Status replace(const std::filesystem::path& path, Replacement replacement);

 private:
  struct Made {
    std::filesystem::path path;
    bool folder = false;
    std::optional<FileId> id{};  // a file's, when known
  };
  struct Aside {
    std::filesystem::path original;
    std::filesystem::path copy;  // the roll-back copy
    FileId replacement;          // what was renamed over the original
  };

  // Appends the path of a hidden file about to be made to the record (made when missing);
  // gives the record's size before it, for forget_last.
  Result<off_t> record(const std::filesystem::path& hidden);
  // Takes back the last path recorded (its file could not be made).
  void forget_last(off_t size);
  // A second name for the file at `path` (a hard link, else a copy); the lock is held.
  Result<std::filesystem::path> keep_copy(const std::filesystem::path& path);
  // Closes the record, and removes it when each file it lists is dealt with.
  void finish(bool all_dealt_with);

  std::filesystem::path records_;
  std::filesystem::path record_path_;
  UniqueFd record_;
  off_t record_size_ = 0;
  std::vector<Made> made_;
  std::set<std::filesystem::path> made_set_;
  std::vector<Aside> aside_;
  bool finished_ = false;
};

// Removes, for every record in `records` whose process is gone (its pid does not run, runs with
// another start time, or the machine has booted since), the regular files it lists (a link or a
// folder of that name stays) and then the record. Records of processes that run, and files named
// in no record, stay.
void clear_dead_install_journals(const std::filesystem::path& records);

}  // namespace corvel::platform
