// What an install did, as its entries tell it: the live journal keeps one as it goes, and the
// clearing of dead installs makes one from a record. Every entry is checked against what came
// before it, in the order the program writes them: a path acted on lies inside a folder the
// install took (a folder made may also be one on the way to such a folder), hidden names are the
// program's for their path with the maker's pid, a copy is followed by the file put at its path,
// a file put from a hidden file follows that file's making, and nothing follows the commit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "platform/install/identity.h"
#include "platform/install/record_format.h"

namespace corvel::platform::install {

// A roll-back copy of what a path held before a write of the install.
struct KeptCopy {
  std::filesystem::path copy;
  std::string spelling;  // the name the file had, when the file system ignores case and it differs
};

struct InstallPlan {
  struct Write {
    std::optional<KeptCopy> copy;  // kept right before this write
    FileId id;                     // the file put at the path
    std::filesystem::path source;  // the hidden file it was put from (none: a file without a name)
  };
  struct PathActs {
    std::filesystem::path path;
    std::vector<Write> writes{};          // oldest first
    std::optional<KeptCopy> open_copy{};  // a copy kept for a write that the record does not show
  };
  std::vector<std::filesystem::path> targets;  // the folders taken
  std::vector<std::filesystem::path> folders;  // made, in order
  std::vector<std::filesystem::path> staging;  // hidden files for new content, not yet put
  std::vector<PathActs> paths;                 // in the order first acted on
  std::vector<std::pair<std::filesystem::path, FileId>> links;
  bool committing = false;
};

// Builds a plan from entries, checking each; a failed check leaves the plan as it was.
class PlanBuilder {
 public:
  explicit PlanBuilder(pid_t maker) : maker_(maker) {}

  // Error: why the entry cannot follow the ones before it.
  Status apply(const Entry& entry);

  const InstallPlan& plan() const { return plan_; }
  // The acts on a path, none when the install has not acted on it.
  const InstallPlan::PathActs* find(const std::filesystem::path& path) const;
  InstallPlan take() { return std::move(plan_); }

 private:
  bool inside_target(const std::filesystem::path& path) const;
  bool on_the_way(const std::filesystem::path& folder) const;
  InstallPlan::PathActs& acts(const std::filesystem::path& path);

  pid_t maker_;
  InstallPlan plan_;
  std::unordered_map<std::string, size_t> index_;  // a path's place in plan_.paths
  std::unordered_set<std::string> names_;          // hidden names used, each once
  std::optional<Entry> open_stage_;                // a hidden file made, not yet put
  std::optional<Entry> open_copy_;                 // a copy kept, its write not yet recorded
};

}  // namespace corvel::platform::install
