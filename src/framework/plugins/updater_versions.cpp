// Version order of the update feed: semantic-version precedence.
#include "framework/plugins/updater_internal.h"

namespace corvel::framework {
namespace self_update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// An empty pre-release ranks above any non-empty one, so 1.2.0-rc.1 sorts before 1.2.0 (a="rc.1",
// b="" returns -1). Non-empty pre-releases are compared identifier by identifier, split at dots.
int compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    const std::string_view ia = a.substr(0, da);
    const std::string_view ib = b.substr(0, db);
    const bool na = all_digits(ia);
    const bool nb = all_digits(ib);
    if (na && nb) {
      // Numeric identifiers compare by length first, then by text, so "2" against "10" is shorter
      // and returns -1.
      if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
      if (const int c = ia.compare(ib); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (const int c = ia.compare(ib); c != 0) {
      return c < 0 ? -1 : 1;
    }
    // When one side runs out first, it sorts first: "alpha" against "alpha.1" returns -1.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;  // fewer identifiers sort first
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

// "v1.4.0" and "V1.4.0" are parsed as "1.4.0". The running version goes through parse_semver
// directly, without this step.
std::optional<SemVer> parse_feed_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return parse_semver(text);
}

}  // namespace self_update

// Major, minor and patch decide first, and the pre-release decides only when all three match.
int compare_versions(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return self_update::compare_pre(a.pre, b.pre);
}

}  // namespace corvel::framework
