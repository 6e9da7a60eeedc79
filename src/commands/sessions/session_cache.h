// What a listing keeps of the files it read, for the next listing of the same provider: the
// facts of each session file and the title index, each keyed by the file's path, size and last
// write time, so that only the files that changed are read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "commands/sessions/session_facts.h"
#include "commands/sessions/session_summary.h"
#include "commands/sessions/title_index.h"

namespace corvel::sessions {

// A file as the cache knows it: its size and last write time.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileStat {
  bool regular = false;
  FileStamp stamp;
  FileTimes times;
};

// Attributes of a file, following links; nothing when they cannot be read.
std::optional<FileStat> stat_file(const std::filesystem::path& file);

// What was read of one session file.
struct KeptFile {
  FileStamp stamp;
  std::optional<SessionFileFacts> facts;  // nothing: not a usable session
};

// What the listings of one provider keep. Safe to use from several threads.
class SessionCache {
 public:
  // What was kept of the file at this path, when its stamp is still the one given.
  std::optional<KeptFile> file(const std::filesystem::path& path, const FileStamp& stamp) const;
  // Replaces what is kept of the session files (by path): a listing keeps only the files it
  // found, so files that went away are forgotten.
  void keep_files(std::unordered_map<std::string, KeptFile> files);

  // The titles kept of the index file, when it is the same file with the same stamp.
  std::optional<TitleIndex> titles(const std::filesystem::path& path, const FileStamp& stamp) const;
  // Keeps the titles of the index file under its stamp; without a stamp (no regular file at the
  // path) nothing is kept.
  void keep_titles(const std::filesystem::path& path, const std::optional<FileStamp>& stamp,
                   const TitleIndex& titles);

 private:
  struct KeptIndex {
    std::filesystem::path path;
    FileStamp stamp;
    TitleIndex titles;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, KeptFile> files_;
  std::optional<KeptIndex> index_;
};

}  // namespace corvel::sessions
