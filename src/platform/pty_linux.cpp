#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#include "common/fs.h"
#include "platform/path_env.h"
#include "platform/process_exec.h"
#include "platform/pty.h"

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

Result<UniqueFd> duplicate(const UniqueFd& fd) {
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno_text(errno));
  return UniqueFd(copy);
}

// The value of NAME in a list of "NAME=value" entries.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Where a terminal's child starts: `cwd` when it is an existing folder, else the HOME of the
// child's environment when that is one; empty: this process's own folder.
fs::path terminal_folder(const std::optional<fs::path>& cwd, const std::vector<std::string>& env) {
  if (cwd && is_folder(*cwd)) return *cwd;
  if (auto home = env_value(env, "HOME"); home && is_folder(*home)) return *home;
  return {};
}

// Everything the child needs, prepared before fork: after it only async-signal-safe calls.
struct ChildPlan {
  std::string program;  // the resolved path
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;  // null: stay in this process's folder
  int slave = -1;
  int error_pipe = -1;
  int max_fd = 0;  // for closing descriptors where close_range is missing
};

[[noreturn]] void child_fail(int error_fd) {
  const int err = errno;
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void close_from(int first, int last, int max_fd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The defaults that a freshly started program expects.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move both descriptors above the standard three first, so the dup2 calls below can never
  // overwrite them.
  const int error_fd = ::fcntl(plan.error_pipe, F_DUPFD_CLOEXEC, 3);
  if (error_fd < 0) ::_exit(127);
  const int slave = ::fcntl(plan.slave, F_DUPFD_CLOEXEC, 3);
  if (slave < 0) child_fail(error_fd);

  if (::setsid() < 0) child_fail(error_fd);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(error_fd);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) child_fail(error_fd);
  }
  // Every other descriptor goes; the error pipe closes itself on exec.
  close_from(3, error_fd - 1, plan.max_fd);
  close_from(error_fd + 1, INT_MAX, plan.max_fd);

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(error_fd);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(error_fd);
}

// Blocks every signal in the calling thread while it lives, so that no handler of ours runs in
// the child between fork and exec.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

size_t PtyReader::read(std::span<char> buf) {
  for (;;) {
    pollfd fds[2] = {{master_gone_.get(), POLLIN, 0}, {output_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // The master was released: the terminal is closed, whoever still holds the slave.
    if (fds[0].revents != 0) return 0;
    if (fds[1].revents == 0) continue;
    const ssize_t n = ::read(output_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file, or EIO once every holder of the slave side has closed it.
    return 0;
  }
}

Result<Wakeup> Wakeup::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(errno_text(errno));
  return Wakeup(std::move(fd));
}

void Wakeup::raise() {
  const uint64_t one = 1;
  // A full counter is still raised.
  ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
  (void)ignored;
}

void Wakeup::clear() {
  uint64_t count = 0;
  ssize_t ignored = ::read(fd_.get(), &count, sizeof count);
  (void)ignored;
}

void Wakeup::wait(std::optional<std::chrono::milliseconds> timeout) const {
  pollfd entry{fd_.get(), POLLIN, 0};
  const int ms = timeout ? static_cast<int>(std::max<int64_t>(0, timeout->count())) : -1;
  while (::poll(&entry, 1, ms) < 0 && errno == EINTR) {
  }
}

bool PtyWriter::wait_writable(const Wakeup& wakeup) const {
  for (;;) {
    pollfd fds[2] = {{wakeup.fd(), POLLIN, 0}, {fd_.get(), POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the write that follows reports the error
    }
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) return true;  // room, or an error the write will report
  }
}

Result<size_t> PtyWriter::write_some(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return fail(errno_text(errno));
  }
}

Status PtyMaster::resize(uint16_t rows, uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &size) != 0) {
    return fail(
        fmt::format("failed to resize terminal to {}x{}: {}", cols, rows, errno_text(errno)));
  }
  return {};
}

Result<PtyReader> PtyMaster::clone_reader() {
  auto output = duplicate(fd_);
  if (!output) return fail(output.error());
  auto gone = duplicate(gone_read_);
  if (!gone) return fail(gone.error());
  return PtyReader(std::move(*output), std::move(*gone));
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return fail("cannot take writer more than once");
  auto fd = duplicate(fd_);
  if (!fd) return fail(fd.error());
  // The flag belongs to the open terminal, which the readers share: they wait with poll and
  // take EAGAIN as "nothing yet".
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(errno_text(errno));
  }
  writer_taken_ = true;
  return PtyWriter(std::move(*fd));
}

Result<PtyPair> open_pty(uint16_t rows, uint16_t cols) {
  const auto failure = [](int err) {
    return fail(fmt::format("failed to open pseudo terminal: {}", errno_text(err)));
  };
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return failure(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return failure(errno);
  char name[PATH_MAX];
  if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return failure(rc);
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return failure(errno);
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return failure(errno);
  int gone[2];
  if (::pipe2(gone, O_CLOEXEC) != 0) return failure(errno);
  UniqueFd gone_read(gone[0]);
  UniqueFd gone_write(gone[1]);
  return PtyPair{PtyMaster(std::move(master), std::move(gone_write), std::move(gone_read)),
                 std::move(slave)};
}

Result<ChildProcess> spawn_command(const ProcessSpec& command, const UniqueFd& slave) {
  std::vector<std::string> argv_strings = exec_args(command);
  std::string cmdline = argv_strings.front();
  for (const std::string& arg : command.args) cmdline += " " + arg;

  std::vector<std::string> env = child_environment(command.env);
  const fs::path dir = terminal_folder(command.cwd, env);
  const auto failure = [&](int err) {
    return fail(
        fmt::format("exec `{}` in cwd `{}` failed: {}", cmdline, dir.string(), errno_text(err)));
  };

  ChildPlan plan;
  if (auto program = resolve_program(command.program)) {
    plan.program = program->string();
  } else {
    return failure(ENOENT);
  }
  plan.argv = c_array(argv_strings);
  plan.envp = c_array(env);
  const std::string dir_text = dir.string();
  plan.cwd = dir_text.empty() ? nullptr : dir_text.c_str();
  plan.slave = slave.get();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return failure(errno);
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);
  plan.error_pipe = error_write.get();

  pid_t pid = -1;
  {
    const SignalBlock block;
    pid = ::fork();
    if (pid == 0) run_child(plan);
  }
  if (pid < 0) return failure(errno);
  error_write.reset();

  // The pipe closes on a successful exec; otherwise the child sends its errno first.
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    wait_exit_code(pid);
    return failure(got == sizeof child_errno ? child_errno : EIO);
  }
  return ChildProcess(pid);
}

}  // namespace corvel::platform
