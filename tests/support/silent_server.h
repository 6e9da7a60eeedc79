// Loopback servers that misbehave on purpose: one whose connections are accepted by the system and
// never answered, for stall limits and cancellation.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvel::testing {

// A listening port on 127.0.0.1 that never accepts: the system completes the connection and
// takes the request, and no byte ever comes back. Closing it resets every waiting connection, so
// a client that is still stuck on it returns.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot open a silent loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `work` on a thread of its own and waits for it at most `limit`. When it has not ended by
// then, `unblock` runs (it must make `work` return, e.g. by closing the server it waits on) and
// the result is none. Lets a test of a time limit fail instead of hanging when the limit is
// missing.
template <class T>
std::optional<T> finish_within(std::chrono::milliseconds limit, std::function<T()> work,
                               const std::function<void()>& unblock) {
  std::packaged_task<T()> task(std::move(work));
  std::future<T> result = task.get_future();
  std::thread thread(std::move(task));
  const bool in_time = result.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  thread.join();
  if (!in_time) return std::nullopt;
  return result.get();
}

}  // namespace corvel::testing
