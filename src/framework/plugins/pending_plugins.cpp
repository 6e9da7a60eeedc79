// Scaffold: plugins whose commands are not built yet. They register under their names so the
// registration order holds; each of their granted commands answers "<key> is not available
// yet" after the access check. The work that builds a plugin moves it out of this file.
#include "framework/plugins/plugins.h"

namespace corvel::framework {

Plugin store_plugin() { return Plugin{"store", {}}; }

}  // namespace corvel::framework
