// Fixtures of the skill package tests: zip archives made in memory with libarchive, and a
// loopback HTTP server that serves them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvel::skills::testing {

// One entry to write. Its kind decides how data is used: written as the contents for File, ignored
// for Dir, stored as the link target for Symlink.
struct ZipEntry {
  enum class Kind { File, Dir, Symlink };
  std::string name;
  std::string data;  // file contents, or the link target of a symbolic link
  Kind kind = Kind::File;
  // Permission bits only; make_zip sets the file type from kind.
  unsigned perm = 0644;
};

// Builders that fill in the kind and a usual mode: 0644 for files unless another is given, 0755
// for directories, 0777 for links.
inline ZipEntry file(std::string name, std::string data, unsigned perm = 0644) {
  return {std::move(name), std::move(data), ZipEntry::Kind::File, perm};
}
inline ZipEntry dir(std::string name) {
  return {std::move(name), "", ZipEntry::Kind::Dir, 0755};
}
inline ZipEntry symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), ZipEntry::Kind::Symlink, 0777};
}

// A zip archive with the entries in the given order, names stored unchanged.
// `compression` is "store" or "deflate".
inline std::string make_zip(const std::vector<ZipEntry>& entries,
                            const std::string& compression = "deflate") {
  // libarchive writes straight into out through on_write, so out holds the whole zip once close
  // has flushed it.
  std::string out;
  archive* a = archive_write_new();
  // Any status below ARCHIVE_WARN (failed or fatal) throws, while warnings pass. The message is
  // built first because archive_error_string reads from the handle, which is then freed so a
  // failed build leaks no writer.
  auto check = [&](int status, const char* what) {
    if (status < ARCHIVE_WARN) {
      const std::string message = std::string(what) + ": " + archive_error_string(a);
      archive_write_free(a);
      throw std::runtime_error(message);
    }
  };
  check(archive_write_set_format_zip(a), "format");
  // The compression choice goes in as a zip format option, such as "zip:compression=store"; an
  // unknown value fails here through check.
  check(archive_write_set_options(a, ("zip:compression=" + compression).c_str()), "options");
  // Appends each block libarchive hands over to the string given as user data, and reports every
  // byte as written.
  auto on_write = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  check(archive_write_open2(a, &out, nullptr, on_write, nullptr, nullptr), "open");
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    // The name is stored unchanged as UTF-8, so names such as "../evil.md" reach the reader
    // exactly as given.
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    switch (e.kind) {
      case ZipEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_size(entry, 0);
        break;
      // A link carries its target in the header and has no body, so its size stays zero.
      case ZipEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    // The entry is freed before check so that it is not leaked when check throws.
    const int status = archive_write_header(a, entry);
    archive_entry_free(entry);
    check(status, "header");
    // Only files with contents write a body. A negative return from archive_write_data is turned
    // into a fatal check, so its error text is thrown.
    if (e.kind == ZipEntry::Kind::File && !e.data.empty()) {
      if (archive_write_data(a, e.data.data(), e.data.size()) < 0) check(ARCHIVE_FATAL, "data");
    }
  }
  // Close writes the zip's trailing directory; without it, out would not be a complete archive.
  check(archive_write_close(a), "close");
  archive_write_free(a);
  return out;
}

// Serves bodies by path on 127.0.0.1 (any free port) and counts the requests.
class PackageServer {
 public:
  // A stored answer for one path, served by the catch-all route.
  struct Reply {
    int status = 200;
    std::string body;
  };

  // Registers the fixed routes before the catch-all, binds a loopback port and listens on its own
  // thread. It then waits up to 30 s for the server to run, so tests can send requests as soon as
  // the constructor returns.
  PackageServer() {
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      // Every route counts its request, so tests can see how many fetches a download made,
      // redirects included.
      ++requests_;
      // The redirect points at "/skill.zip", which the catch-all serves from replies_ like any
      // other path.
      res.set_redirect("/skill.zip");
    });
    // Announces more bytes than it sends, then drops the connection.
    server_.Get("/cut-short", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // Declares 100000 bytes but writes only the four-byte zip header signature at offset 0. It
      // then returns false, so the response ends short.
      res.set_content_provider(100000, "application/zip",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("PK\x03\x04", 4);
                                 return true;
                               });
    });
    // Sends the head and a first piece, then nothing more until the server stops (at most 10 s).
    server_.Get("/stalls", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_chunked_content_provider(
          "application/zip", [this](size_t offset, httplib::DataSink& sink) {
            // The first call sends four bytes. The next call waits in 10 ms steps until stopping_
            // is set or 1000 steps have passed, then ends the stream.
            if (offset == 0) return sink.write("PK\x03\x04", 4);
            for (int i = 0; i < 1000 && !stopping_; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          });
    });
    // The body of "/chunked/<path>" is that of <path>, sent without a length.
    server_.Get(R"(/chunked(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::string body;
      {
        std::lock_guard lock(mutex_);
        // matches[1] is the path captured after "/chunked", so "/chunked/p.zip" looks up "/p.zip".
        // An unknown path gives an empty body, and the body is copied under the lock for the
        // provider to use.
        auto it = replies_.find(req.matches[1]);
        if (it != replies_.end()) body = it->second.body;
      }
      res.set_chunked_content_provider(
          "application/zip", [body](size_t offset, httplib::DataSink& sink) {
            // Sends at most 4096 bytes per call and calls done once the last byte is out. With an
            // empty body, n is 0 and done comes on the first call.
            const size_t n = std::min<size_t>(4096, body.size() - offset);
            if (n > 0) sink.write(body.data() + offset, n);
            if (offset + n == body.size()) sink.done();
            return true;
          });
    });
    // Routes are tried in order: the catch-all comes last.
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(mutex_);
      // Looks up the exact request path. Unknown paths get 404 with a text body.
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("no such package", "text/plain");
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/zip");
    });
    // A port of zero or below means the bind failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // is_running becomes true once listen_after_bind has started; after 30 s the loop stops
    // waiting without reporting anything.
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // stopping_ is set before stop so that a pending /stalls provider leaves its wait loop and the
  // listen thread can be joined.
  ~PackageServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  // Not copyable: the listen thread and the route handlers capture this.
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  // Replaces any earlier reply for the same path. replies_ is guarded by mutex_, so this may be
  // called while the server is running.
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{status, std::move(body)};
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// The files below `root` (regular files only), as relative paths with "/", sorted.
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Directories and links are left out, and paths use '/' on every platform.
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  // Sorted so that tests can compare against a fixed list whatever the directory order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvel::skills::testing
