// Reading records cheaply (the header first, then only the part written), judging them, and
// taking back, finishing or setting aside.
#include "platform/install/dead_installs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/install/left_copies.h"
#include "platform/install/locks.h"
#include "platform/install/names.h"
#include "platform/install/plan.h"
#include "platform/install/process_identity.h"
#include "platform/install/record_file.h"
#include "platform/install/rollback.h"

namespace corvel::platform {

namespace fs = std::filesystem;
using namespace install;

namespace {

constexpr std::string_view kLocksFolder = "locks";
constexpr std::string_view kSetAsideExtension = ".set-aside";
constexpr size_t kChunk = size_t{64} << 10;
constexpr size_t kHeaderRead = 4096;

// One taking back of dead installs at a time in this process (start-up and installs both do it).
constinit std::mutex g_clearing_mutex;

// The pid in a record's name "<pid>-<16 hexadecimal digits><extension>".
std::optional<pid_t> pid_of_name(std::string_view name, std::string_view extension) {
  if (!name.ends_with(extension)) return std::nullopt;
  name.remove_suffix(extension.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 16 ||
      name.substr(dash + 1).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// A record's bytes, read in pieces: up to the byte after its last one that is not zero (the
// zero that ends its last field), holes passed over.
class RecordBytes {
 public:
  RecordBytes(int fd, off_t size) : fd_(fd), size_(size) {}

  // Where the bytes to read end: after the zero that follows the last byte that is not zero.
  off_t end() {
    if (!end_) {
      const off_t last = last_data();
      end_ = last < 0 ? 0 : std::min(size_, last + 2);
    }
    return *end_;
  }

  // The bytes from `at`, at least `want` of them unless the end comes first.
  std::string_view at(off_t at, size_t want) {
    if (at >= end()) return {};
    const off_t held = from_ + static_cast<off_t>(buffer_.size());
    if (at < from_ || (at + static_cast<off_t>(want) > held && held < end())) {
      const size_t length = static_cast<size_t>(
          std::max<off_t>(0, std::min<off_t>(end() - at, std::max(want, kChunk))));
      buffer_.assign(length, '\0');
      from_ = at;
      for (size_t done = 0; done < length;) {
        const ssize_t n =
            ::pread(fd_, buffer_.data() + done, length - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          buffer_.resize(done);
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
    return std::string_view(buffer_).substr(static_cast<size_t>(at - from_));
  }

 private:
  // The offset of the last byte that is not zero (-1 when none), looked for in the regions that
  // hold data.
  off_t last_data() {
    std::vector<std::pair<off_t, off_t>> regions;
    for (off_t pos = 0; pos < size_;) {
      const off_t data = ::lseek(fd_, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;
      if (data < 0 || regions.size() > 4096) {  // no holes known here: all of it
        regions.emplace_back(pos, size_);
        break;
      }
      off_t hole = ::lseek(fd_, data, SEEK_HOLE);
      if (hole < 0) hole = size_;
      regions.emplace_back(data, hole);
      pos = hole;
    }
    std::string chunk;
    for (auto region = regions.rbegin(); region != regions.rend(); ++region) {
      for (off_t end = region->second; end > region->first;) {
        const off_t begin = std::max(region->first, end - static_cast<off_t>(kChunk));
        chunk.assign(static_cast<size_t>(end - begin), '\0');
        const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), begin);
        if (n > 0) {
          const size_t last =
              std::string_view(chunk.data(), static_cast<size_t>(n)).find_last_not_of('\0');
          if (last != std::string_view::npos) return begin + static_cast<off_t>(last);
        }
        end = begin;
      }
    }
    return -1;
  }

  int fd_;
  off_t size_;
  std::optional<off_t> end_;
  std::string buffer_;
  off_t from_ = 0;
};

void log_set_aside(const fs::path& record, std::string_view why) {
  std::fprintf(stderr, "corvel-agent: install record %s set aside: %s\n",
               utf8_lossy(record.string()).c_str(), std::string(why).c_str());
}

// What a record that does not check out still tells: the roll-back copies it names, each field
// that is one of the program's hidden names of a roll-back copy with the pid, of the path its name
// tells, or else of the path in the field before it (a record writes the two in a row); and its
// sound entries of the folders its install took (T) and made (D).
struct Remains {
  std::vector<std::pair<fs::path, fs::path>> copies;  // copy, path
  std::vector<fs::path> targets;
  std::vector<fs::path> made;

  // The folders to look through for its copies: those taken, and those made inside them or on
  // the way to them (all made ones when no folder taken is left).
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out = targets;
    for (const fs::path& folder : made) {
      const bool near = std::any_of(targets.begin(), targets.end(), [&](const fs::path& target) {
        return is_within(folder, target) || is_within(target, folder);
      });
      if (targets.empty() || near) out.push_back(folder);
    }
    return out;
  }
};

Remains remains_of(RecordBytes& bytes, pid_t pid) {
  Remains remains;
  std::vector<std::string> last;  // the fields read last, at most three
  const off_t end = bytes.end();
  for (off_t at = 0; at < end;) {
    std::string_view view = bytes.at(at, kChunk);
    if (view.empty()) break;
    const size_t nul = view.find('\0');
    if (nul == std::string_view::npos && view.size() >= kChunk) {
      at += static_cast<off_t>(view.size());  // no field is that long
      last.clear();
      continue;
    }
    const size_t length = nul == std::string_view::npos ? view.size() : nul;
    const fs::path field(std::string(view.substr(0, length)));
    if (is_plain_absolute(field)) {
      std::optional<fs::path> path = path_of_hidden(field, kReplacedMarker, pid);
      if (!path && !last.empty() && is_plain_absolute(last.back()) &&
          is_hidden_of(field, last.back(), kReplacedMarker, pid)) {
        path = fs::path(last.back());
      }
      if (path) remains.copies.emplace_back(field, *path);
      // A sound entry of a folder: its tag, its check sum, the folder.
      for (const Entry::Kind kind : {Entry::Kind::Target, Entry::Kind::Folder}) {
        if (last.size() >= 2 && last[last.size() - 2] == std::string(1, static_cast<char>(kind)) &&
            entry_text(Entry{kind, field}).substr(2, 8) == last.back()) {
          (kind == Entry::Kind::Target ? remains.targets : remains.made).push_back(field);
        }
      }
    }
    last.push_back(field.native());
    if (last.size() > 3) last.erase(last.begin());
    at += static_cast<off_t>(length + 1);
  }
  return remains;
}

// Sets a record aside and gives the roll-back copies it names visible names beside their paths
// (when it holds sound entries of the folders its install took, only copies inside them), then
// the ones it does not name in its folders. Its folders are taken first: while another install
// writes into one, the record is left for a later clearing.
void set_aside(const fs::path& records, const fs::path& record, RecordBytes* bytes, pid_t pid,
               std::time_t when, std::string_view why) {
  const Remains remains = bytes != nullptr ? remains_of(*bytes, pid) : Remains{};
  const std::vector<fs::path> folders = outermost(remains.folders());
  auto locks = lock_folders(records / kLocksFolder, folders, false);
  if (!locks) return;
  log_set_aside(record, why);
  fs::path aside = record;
  aside += kSetAsideExtension;
  ::rename(record.c_str(), aside.c_str());
  Folders places(true);
  for (const auto& [copy, path] : remains.copies) {
    const bool inside =
        std::any_of(remains.targets.begin(), remains.targets.end(),
                    [&](const fs::path& target) { return is_within(path, target); });
    if (remains.targets.empty() || inside) keep_visible(places, copy, path, when);
  }
  keep_left_copies_visible(folders, pid, when);
}

// The plan of a record whose header was read; none when the record does not check out (the
// reason in `why`). A cut record gives the plan of its whole entries.
std::optional<InstallPlan> plan_of(RecordBytes& bytes, off_t from, pid_t pid, std::string& why,
                                   bool& cut) {
  PlanBuilder builder(pid);
  Entry entry;
  ProcessIdentity header;
  const off_t end = bytes.end();
  for (off_t at = from; at < end;) {
    const std::string_view view = bytes.at(at, kMaxEntrySize);
    const EntryRead read = read_entry(view, entry, header);
    const bool last = at + static_cast<off_t>(read.size) >= end;
    if (read.outcome == EntryRead::Outcome::Incomplete ||
        (read.outcome == EntryRead::Outcome::Bad && last)) {
      cut = true;
      break;
    }
    if (read.outcome != EntryRead::Outcome::Entry) {
      why = read.outcome == EntryRead::Outcome::Header ? "a second header" : read.why;
      return std::nullopt;
    }
    if (auto applied = builder.apply(entry); !applied) {
      why = applied.error();
      return std::nullopt;
    }
    at += static_cast<off_t>(read.size);
  }
  return builder.take();
}

// Takes back, or finishes, the install of one record when it is dead; sets it aside when it does
// not check out.
void take_back_record(const fs::path& records, const fs::path& path, pid_t pid,
                      const ProcessIdentity& self) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  // A regular file of the user's that no one else can write.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return;
  // Its install holds it locked while it runs.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  const std::time_t when = st.st_mtim.tv_sec;
  if (st.st_size > kMaxRecordSize) {
    set_aside(records, path, nullptr, pid, when, "longer than any install writes");
    return;
  }
  RecordBytes bytes(fd.get(), st.st_size);
  // The header alone first: a record that is not to be judged here is read no further.
  std::string header(kHeaderRead, '\0');
  const ssize_t got = ::pread(fd.get(), header.data(), header.size(), 0);
  header.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
  Entry entry;
  ProcessIdentity maker;
  const EntryRead head = read_entry(header, entry, maker);
  if (head.outcome != EntryRead::Outcome::Header) {
    set_aside(records, path, &bytes, pid, when,
              fmt::format("its header: {}",
                          head.outcome == EntryRead::Outcome::Bad ? head.why : "cut short"));
    return;
  }
  if (maker.pid != pid) {
    set_aside(records, path, &bytes, pid, when, "its header names another process than its name");
    return;
  }
  const std::optional<bool> gone = maker_is_gone(maker, self);
  if (!gone || !*gone) return;
  std::string why;
  bool cut = false;
  std::optional<InstallPlan> plan = plan_of(bytes, static_cast<off_t>(head.size), pid, why, cut);
  if (!plan) {
    set_aside(records, path, &bytes, pid, when, why);
    return;
  }
  // Nobody may write into its folders meanwhile; one that is busy waits for a later clearing.
  std::vector<fs::path> all_folders = plan->targets;
  all_folders.insert(all_folders.end(), plan->folders.begin(), plan->folders.end());
  const std::vector<fs::path> folders = outermost(all_folders);
  auto locks = lock_folders(records / kLocksFolder, folders, false);
  if (!locks) return;
  Folders places(true);
  const bool all = plan->committing ? finish_commit(*plan, places) : undo(*plan, places, when);
  if (!all) return;
  // Then the roll-back copies that the record does not name (lost with a power loss).
  keep_left_copies_visible(folders, pid, when);
  ::unlink(path.c_str());
}

// A record that its install was still making when it died (where there is no O_TMPFILE) holds no
// act: it goes once nobody holds it and its process is gone.
void remove_unfinished(const fs::path& path, pid_t pid) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && !pid_runs(pid)) ::unlink(path.c_str());
}

}  // namespace

void clear_dead_install_journals(const fs::path& records) {
  std::lock_guard lock(g_clearing_mutex);
  // A records folder that is not the user's own is not read.
  struct stat st {};
  if (::lstat(records.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  const ProcessIdentity self = this_process();
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto pid = pid_of_name(name, kRecordExtension)) {
      take_back_record(records, it->path(), *pid, self);
    } else if (auto maker = pid_of_name(name, kUnfinishedExtension)) {
      remove_unfinished(it->path(), *maker);
    }
  }
}

}  // namespace corvel::platform
