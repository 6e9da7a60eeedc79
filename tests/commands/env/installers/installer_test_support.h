// Test helpers for installer downloads: a loopback file server that counts its requests, and
// tar archives written by the test itself.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvel::testing {

// One answer of the file server: a status and body, or a handler of its own.
struct Route {
  // Used only when handler is empty, as are status and body; a set handler takes over the whole
  // response.
  int status = 200;
  std::string body;
  std::function<void(const httplib::Request&, httplib::Response&)> handler;
};

// A route that answers with a fixed body and status (200 unless given) as
// application/octet-stream.
inline Route serve(std::string body, int status = 200) {
  Route route;
  route.status = status;
  route.body = std::move(body);
  return route;
}
// A route whose handler writes the whole response itself, such as redirects, chunked streams, or
// changes to files during a request.
inline Route handle(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  Route route;
  route.handler = std::move(handler);
  return route;
}

// An HTTP server on 127.0.0.1 (port chosen by the system) serving fixed routes; unknown paths
// answer 404. Every request is recorded.
class FileServer {
 public:
  FileServer() {
    // The catch-all pattern sends every GET through one callback, which records the path and
    // headers before looking up the route. Requests that end in 404 are therefore counted too.
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Route route;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.path);
        headers_.push_back(request.headers);
        auto found = routes_.find(request.path);
        if (found == routes_.end()) {
          response.status = 404;
          return;
        }
        // The route is copied and the lock released before the handler runs, so a slow handler
        // cannot block other requests or calls to route() and requests().
        route = found->second;
      }
      if (route.handler) {
        route.handler(request, response);
        return;
      }
      response.status = route.status;
      response.set_content(route.body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The constructor waits up to 30 s for the listener to run, so the test's first request is not
    // refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // stop() followed by join means that once a FileServer is destroyed, its port no longer accepts
  // connections.
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  // The listening thread and the handler capture this, so copying the server is not allowed.
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Returns a copy made under the lock, so a caller can read it while the server threads keep
  // recording.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<httplib::Headers> headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // The mutex is mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<httplib::Headers> headers_;
};

// One entry of a test archive.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string name;
  // For Symlink and Hardlink entries this holds the target path; Dir and Fifo entries ignore it.
  std::string content;  // the file's bytes, or the link's target
  mode_t mode = 0644;
};

// Writes a tar archive (xz-compressed unless told otherwise) with the entries in order.
inline void make_tarball(const std::filesystem::path& path, const std::vector<TarEntry>& entries,
                         bool xz = true) {
  // unique_ptr calls archive_write_free on every return, including the early returns caused by a
  // failing ASSERT.
  std::unique_ptr<struct archive, int (*)(struct archive*)> owner(archive_write_new(),
                                                                  archive_write_free);
  struct archive* out = owner.get();
  // ASSERT_* in a void function only returns from make_tarball, so the calling test must check
  // HasFatalFailure to stop.
  ASSERT_NE(out, nullptr);
  if (xz) {
    ASSERT_EQ(archive_write_add_filter_xz(out), ARCHIVE_OK) << archive_error_string(out);
  }
  // pax restricted writes ustar headers and adds pax extensions only where an entry needs them.
  ASSERT_EQ(archive_write_set_format_pax_restricted(out), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK)
      << archive_error_string(out);
  for (const TarEntry& item : entries) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry_owner(
        archive_entry_new(), archive_entry_free);
    struct archive_entry* entry = entry_owner.get();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    switch (item.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
      // A hard link is written as a regular entry that names its target. Its size stays zero and
      // no data follows.
      case TarEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.content.c_str());
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
    // Data is written only for non-empty files, and its length must match the size set in the
    // header.
    if (item.kind == TarEntry::File && !item.content.empty()) {
      ASSERT_EQ(archive_write_data(out, item.content.data(), item.content.size()),
                static_cast<la_ssize_t>(item.content.size()));
    }
  }
  // Closing flushes the xz stream and writes the tar end marker. Without this step the archive on
  // disk would be incomplete.
  ASSERT_EQ(archive_write_close(out), ARCHIVE_OK);
}

}  // namespace corvel::testing
