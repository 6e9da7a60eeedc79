// An install's plan, built entry by entry with the checks of their order.
#include "platform/install/plan.h"

#include <algorithm>

#include "common/fs.h"
#include "platform/install/names.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

// Looked up by the path's exact text, so two spellings of one folder are two entries.
const InstallPlan::PathActs* PlanBuilder::find(const fs::path& path) const {
  auto found = index_.find(path.native());
  return found == index_.end() ? nullptr : &plan_.paths[found->second];
}

// Strictly inside: a target itself is not inside a target.
bool PlanBuilder::inside_target(const fs::path& path) const {
  return std::any_of(plan_.targets.begin(), plan_.targets.end(), [&](const fs::path& target) {
    return path.native() != target.native() && is_within(path, target);
  });
}

// A folder is on the way when a target lies within it, as when an install makes the parent of its
// target first.
bool PlanBuilder::on_the_way(const fs::path& folder) const {
  return std::any_of(plan_.targets.begin(), plan_.targets.end(),
                     [&](const fs::path& target) { return is_within(target, folder); });
}

InstallPlan::PathActs& PlanBuilder::acts(const fs::path& path) {
  // The index keeps positions, not pointers, because push_back may move the PathActs.
  auto [it, added] = index_.try_emplace(path.native(), plan_.paths.size());
  if (added) plan_.paths.push_back(InstallPlan::PathActs{path});
  return plan_.paths[it->second];
}

Status PlanBuilder::apply(const Entry& e) {
  using Kind = Entry::Kind;
  // The commit closes the plan; any entry after it is refused.
  if (plan_.committing) return fail("an entry after the commit");
  // A copy must be followed at once by the write it was kept for.
  if (open_copy_ && e.kind != Kind::Put) return fail("a copy without the write it was kept for");
  const bool names_folder = e.kind == Kind::Target || e.kind == Kind::Folder;
  // Target and Folder have checks of their own below, and a commit names no path.
  if (!names_folder && e.kind != Kind::Commit && !inside_target(e.path)) {
    return fail("a path outside the folders the install took");
  }
  switch (e.kind) {
    case Kind::Target:
      // A target named again is kept once.
      if (std::find(plan_.targets.begin(), plan_.targets.end(), e.path) == plan_.targets.end()) {
        plan_.targets.push_back(e.path);
      }
      return {};
    case Kind::Folder:
      if (!inside_target(e.path) && !on_the_way(e.path)) {
        return fail("a folder outside the folders the install took");
      }
      plan_.folders.push_back(e.path);
      return {};
    case Kind::Staging:
      if (!is_hidden_of(e.other, e.path, kUnpackingMarker, maker_) ||
          !names_.insert(e.other.native()).second) {
        return fail("a hidden file of another name");
      }
      plan_.staging.push_back(e.other);
      open_stage_ = e;
      return {};
    case Kind::Copy:
      if (!is_hidden_of(e.other, e.path, kReplacedMarker, maker_) ||
          !names_.insert(e.other.native()).second) {
        return fail("a roll-back copy of another name");
      }
      // With a hidden file made and not yet put, the copy must be of that file's path.
      if (open_stage_ && open_stage_->path != e.path) return fail("a copy of another path");
      open_copy_ = e;
      acts(e.path).open_copy = KeptCopy{e.other, e.spelling};
      return {};
    case Kind::Put: {
      if (open_copy_ && open_copy_->path != e.path) return fail("a write of another path");
      if (!e.other.empty() &&
          (!open_stage_ || open_stage_->other != e.other || open_stage_->path != e.path)) {
        return fail("a write from a hidden file that was not made for it");
      }
      InstallPlan::PathActs& path = acts(e.path);
      // exchange moves the path's open copy into this write and clears it, so each copy belongs to
      // one write only.
      path.writes.push_back({std::exchange(path.open_copy, std::nullopt), e.id, e.other});
      open_copy_.reset();
      if (!e.other.empty()) {
        // Renamed to the path: no longer a hidden file to remove by its name alone.
        auto staged = std::find(plan_.staging.rbegin(), plan_.staging.rend(), e.other);
        if (staged != plan_.staging.rend()) plan_.staging.erase(std::next(staged).base());
        open_stage_.reset();
      }
      return {};
    }
    case Kind::Link:
      plan_.links.emplace_back(e.path, e.id);
      return {};
    case Kind::Commit:
      plan_.committing = true;
      return {};
  }
  // Reached only for a kind value outside the enum's named values.
  return fail("an entry of no known kind");
}

}  // namespace corvel::platform::install
