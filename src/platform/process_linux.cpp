#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/fs.h"
#include "common/unique_fd.h"
#include "platform/exec_args.h"
#include "platform/path_env.h"
#include "platform/process.h"

namespace corvel::platform {
namespace fs = std::filesystem;

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// The program to exec: a name with a '/' as it is, a bare name from the process PATH store.
Result<fs::path> resolve_program(const fs::path& program) {
  const std::string text = program.string();
  if (text.empty()) return fail(errno_text(ENOENT));
  if (text.find('/') != std::string::npos) return program;
  if (auto found = find_program(text)) return *found;
  return fail(errno_text(ENOENT));
}

// Sets up standard input from /dev/null, the working folder, and closes every descriptor
// above the standard three (whatever other code of this process opened without
// close-on-exec). Standard output and error are arranged by the caller.
Status common_actions(SpawnActions& actions, const ProcessSpec& spec) {
  if (!actions.ok()) return fail(errno_text(ENOMEM));
  int rc =
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());
  }
  if (rc != 0) return fail(errno_text(rc));
  return {};
}

Result<pid_t> spawn(const ProcessSpec& spec, SpawnActions& actions, SpawnAttr& attr) {
  auto program = resolve_program(spec.program);
  if (!program) return fail(program.error());
  int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return fail(errno_text(rc));

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  argv_strings.push_back(spec.program.string());
  for (const std::string& arg : spec.args) argv_strings.push_back(arg);
  std::vector<std::string> env_strings = child_environment(spec.env);
  std::vector<char*> argv = c_array(argv_strings);
  std::vector<char*> envp = c_array(env_strings);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

// Waits for the child; the exit code, or 128 + the signal that ended it.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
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

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  SpawnActions actions;
  SpawnAttr attr;
  if (!attr.ok()) return fail(errno_text(ENOMEM));
  if (auto set_up = common_actions(actions, spec); !set_up) return fail(set_up.error());
  // dup2 clears close-on-exec on the copies the child keeps.
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
      rc != 0) {
    return fail(errno_text(rc));
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
      rc != 0) {
    return fail(errno_text(rc));
  }

  auto pid = spawn(spec, actions, attr);
  out_write.reset();
  err_write.reset();
  if (!pid) return fail(pid.error());

  ProcessOutput output;
  drain(out_read, err_read, output.out, output.err);
  output.exit_code = wait_exit_code(*pid);
  return output;
}

Status spawn_detached(const ProcessSpec& spec) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!attr.ok()) return fail(errno_text(ENOMEM));
  if (auto set_up = common_actions(actions, spec); !set_up) return set_up;
  // Its own session: signals meant for our terminal or process group do not reach it.
  if (int rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID); rc != 0) {
    return fail(errno_text(rc));
  }
  auto pid = spawn(spec, actions, attr);
  if (!pid) return fail(pid.error());
  // Reap it whenever it ends, so it never lingers as a zombie.
  try {
    std::thread([child = *pid] { wait_exit_code(child); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie once it ends.
  }
  return {};
}

}  // namespace corvel::platform
