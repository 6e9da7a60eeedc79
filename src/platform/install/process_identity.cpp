// Process identities from /proc and /etc/machine-id.
#include "platform/install/process_identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace corvel::platform::install {

namespace {

enum class Liveness { Gone, Runs, Unknown };

std::string trimmed_file(const char* path) {
  auto text = read_file(path);
  return text ? std::string(trim(*text)) : std::string();
}

std::string pid_namespace() {
  char link[256];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The start time of a process (field 22 of /proc/<pid>/stat, counted after the ")" that ends its
// name, which may itself hold spaces and parentheses).
std::pair<Liveness, uint64_t> start_time(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {errno == ENOENT || errno == ESRCH ? Liveness::Gone : Liveness::Unknown, 0};
  std::string stat;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESRCH) return {Liveness::Gone, 0};
    if (n <= 0) break;
    stat.append(buf, static_cast<size_t>(n));
  }
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {Liveness::Unknown, 0};
  // The fields after the name, from field 3 (the state) on, one space apart.
  std::string_view rest = std::string_view(stat).substr(close + 1);
  std::string_view field;
  for (int number = 2; number < 22; ++number) {
    rest.remove_prefix(std::min(rest.size(), size_t{1}));
    const size_t space = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, space);
    rest.remove_prefix(space);
  }
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) {
    return {Liveness::Unknown, 0};
  }
  return {Liveness::Runs, start};
}

}  // namespace

ProcessIdentity this_process() {
  const pid_t pid = ::getpid();
  return ProcessIdentity{trimmed_file("/etc/machine-id"), pid_namespace(),
                         trimmed_file("/proc/sys/kernel/random/boot_id"), pid,
                         start_time(pid).second};
}

std::optional<bool> maker_is_gone(const ProcessIdentity& maker, const ProcessIdentity& self) {
  if (maker.machine != self.machine) return std::nullopt;
  // A process of an earlier boot of this machine is gone, in whatever pid namespace it ran (a
  // boot not known on either side tells nothing).
  if (!maker.boot.empty() && !self.boot.empty() && maker.boot != self.boot) return true;
  if (maker.pid_ns != self.pid_ns) return std::nullopt;
  auto [liveness, start] = start_time(maker.pid);
  if (liveness == Liveness::Unknown) return std::nullopt;
  return liveness == Liveness::Gone || start != maker.start;
}

bool pid_runs(pid_t pid) {
  return start_time(pid).first != Liveness::Gone;
}

}  // namespace corvel::platform::install
