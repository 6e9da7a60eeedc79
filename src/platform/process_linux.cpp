#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/fs.h"
#include "common/unique_fd.h"
#include "platform/path_env.h"
#include "platform/process.h"
#include "platform/process_exec.h"

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

// Time the shell gets after SIGHUP to hang up its jobs before the group is killed.
constexpr int kHangupGraceMs = 200;

// A posix_spawn object (file actions, attributes), destroyed on every path.
template <typename T, auto Init, auto Destroy>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_{};
  bool ok_ = false;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Starts the ProcessSpec's program with standard input from /dev/null, in its working folder, with
// every descriptor above the standard three closed (whatever other code of this process opened
// without close-on-exec). `arrange(actions, attr)` adds the caller's own part (standard output
// and error, flags) and returns 0 or an error number.
template <typename Arrange>
Result<pid_t> spawn(const ProcessSpec& spec, Arrange&& arrange) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail(errno_text(ENOMEM));
  int rc =
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());
  }
  if (rc == 0) rc = arrange(actions.get(), attr.get());
  if (rc != 0) return fail(errno_text(rc));

  auto program = resolve_program(spec.program);
  if (!program) return fail(errno_text(ENOENT));
  rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return fail(errno_text(rc));

  std::vector<std::string> argv_strings = exec_args(spec);
  std::vector<std::string> env_strings = child_environment(spec.env);
  std::vector<char*> argv = c_array(argv_strings);
  std::vector<char*> envp = c_array(env_strings);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

// Reads both pipes until both reach end of file, whichever fills first.
void drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  char buf[65536];
  while (out_fd || err_fd) {
    pollfd fds[2];
    nfds_t count = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_fd) {
      fds[count] = {out_fd.get(), POLLIN, 0};
      owners[count] = &out_fd;
      sinks[count++] = &out;
    }
    if (err_fd) {
      fds[count] = {err_fd.get(), POLLIN, 0};
      owners[count] = &err_fd;
      sinks[count++] = &err;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Polling itself broke: stop reading rather than spin; the child is still awaited.
      out_fd.reset();
      err_fd.reset();
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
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

}  // namespace

void ProcessSpec::set_env(std::string name, std::string value) {
  for (auto& pair : env) {
    if (pair.first == name) {
      pair.second = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

std::optional<fs::path> resolve_program(const fs::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  return find_program(program.native());
}

std::vector<std::string> exec_args(const ProcessSpec& spec) {
  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program.string());
  for (const std::string& arg : spec.args) args.push_back(arg);
  return args;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  // dup2 clears close-on-exec on the copies the child keeps.
  auto pid = spawn(spec, [&](posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
    const int rc = ::posix_spawn_file_actions_adddup2(actions, out_write.get(), STDOUT_FILENO);
    if (rc != 0) return rc;
    return ::posix_spawn_file_actions_adddup2(actions, err_write.get(), STDERR_FILENO);
  });
  out_write.reset();
  err_write.reset();
  if (!pid) return fail(pid.error());

  ProcessOutput output;
  drain(out_read, err_read, output.out, output.err);
  output.exit_code = wait_exit_code(*pid);
  return output;
}

Status spawn_detached(const ProcessSpec& spec) {
  // Its own session: signals meant for our terminal or process group do not reach it.
  auto pid = spawn(spec, [](posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
    return ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID);
  });
  if (!pid) return fail(pid.error());
  // Reap it whenever it ends, so it never lingers as a zombie.
  try {
    std::thread([child = *pid] { wait_exit_code(child); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie once it ends.
  }
  return {};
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
  // Still running (a terminal's shell is hung up when its terminal closes): reap it whenever
  // it ends.
  try {
    std::thread([pid] { wait_exit_code(pid); }).detach();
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
  wait_exit_code(std::exchange(pid_, -1));
}

}  // namespace corvel::platform
