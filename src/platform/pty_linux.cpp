#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>

#include "common/fs.h"
#include "platform/exec_args.h"
#include "platform/path_env.h"
#include "platform/pty.h"

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

// Time the shell gets after SIGHUP to hang up its jobs before the group is killed.
constexpr int kHangupGraceMs = 200;

Result<UniqueFd> duplicate(const UniqueFd& fd) {
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno_text(errno));
  return UniqueFd(copy);
}

// Blocks until the child is waited for; its status is not needed.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits up to `ms` for the child to end, without reaping it (so its process id, and with it
// its process group id, stays taken and cannot name another process).
void wait_for_exit(pid_t pid, int ms) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;  // kernels without pidfd: no grace
  const UniqueFd owner(pidfd);
  pollfd entry{pidfd, POLLIN, 0};
  while (::poll(&entry, 1, ms) < 0 && errno == EINTR) {
  }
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

void CommandSpec::set_env(std::string name, std::string value) {
  for (auto& pair : env) {
    if (pair.first == name) {
      pair.second = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != 0) return;  // reaped now (or no longer ours to reap)
  // Still running: the closed terminal hangs it up; reap it whenever it ends.
  try {
    std::thread([pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: the child stays a zombie once it ends.
  }
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  // A session leader's process group id is its process id. The child is not reaped before the
  // last signal below, so the id cannot have been reused.
  ::kill(-pid_, SIGHUP);
  ::kill(-pid_, SIGCONT);
  wait_for_exit(pid_, kHangupGraceMs);
  ::kill(-pid_, SIGKILL);
  reap(std::exchange(pid_, -1));
}

Result<ChildProcess> spawn_command(const CommandSpec& command, const UniqueFd& slave) {
  std::string cmdline = command.program;
  for (const std::string& arg : command.args) cmdline += " " + arg;

  std::vector<std::string> env = platform::child_environment(command.env);
  fs::path dir;
  if (is_folder(command.cwd)) {
    dir = command.cwd;
  } else if (auto home = env_value(env, "HOME"); home && is_folder(*home)) {
    dir = *home;
  }
  const auto failure = [&](int err) {
    return fail(
        fmt::format("exec `{}` in cwd `{}` failed: {}", cmdline, dir.string(), errno_text(err)));
  };

  ChildPlan plan;
  if (command.program.find('/') != std::string::npos) {
    plan.program = command.program;
  } else if (auto found = platform::find_program(command.program)) {
    plan.program = found->string();
  } else {
    return failure(ENOENT);
  }
  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  for (const std::string& arg : command.args) argv_strings.push_back(arg);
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
    reap(pid);
    return failure(got == sizeof child_errno ? child_errno : EIO);
  }
  return ChildProcess(pid);
}

}  // namespace corvel::platform
