// Scaffold: the session-history commands are not built yet; each answers that it is not
// available. The session-history work replaces this file.
#include "lib/operations.h"

namespace corvel::ops {

Result<Json> list_session_history(const std::string&) {
  return fail(not_available("list_session_history"));
}
Result<std::vector<std::string>> list_pinned_session_projects(const std::string&) {
  return fail(not_available("list_pinned_session_projects"));
}
Result<std::vector<std::string>> set_session_project_pinned(const std::string&,
                                                            const std::string&, bool) {
  return fail(not_available("set_session_project_pinned"));
}
Status delete_session_history(const std::string&, const std::string&, const std::string&) {
  return fail(not_available("delete_session_history"));
}

}  // namespace corvel::ops
