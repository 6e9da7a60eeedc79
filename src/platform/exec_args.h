// Argument and environment lists in the form exec() takes them.
#pragma once

#include <string>
#include <vector>

namespace corvel::platform {

// A NULL-terminated list of pointers into `strings` (argv, envp); valid while `strings` lives
// and is not changed.
inline std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace corvel::platform
