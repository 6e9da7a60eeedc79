// Skill package install, the whole command, against a bare unpack of the same archive.
//
// Makes in a temporary home a skill package like a large real one: 1,500 text files (documents,
// scripts, templates; 2 to 24 KB, deflated) in nested folders and 6 assets of 8 MB (random bytes),
// about 70 MB unpacked. A loopback HTTP server serves it. Then, five rounds of each, medians
// printed:
//   - the baseline: the archive read with the archive library and every file written into a new
//     folder, three times (one per default skill folder), with no checks and no journal;
//   - `install_skill_package` into a new project (three default folders: downloads, checks the
//     digest, unpacks with the journal, commits);
//   - the same install again over the files of the first (every file replaced beside itself, the
//     old content kept until the commit);
//   - four installs at once (four threads, each into its own new project, three default folders
//     each), the wall time of all four, against four bare unpacks at once (four threads, each
//     into its own three folders) and against one install: what installs that share nothing
//     cost each other.
// Prints figures and ratios against the baseline; nothing passes or fails. Everything it made is
// deleted at the end.
//
//   skill_install_bench [rounds, default 5]
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/skills/skill_package.h"
#include "common/fs.h"
#include "common/unique_fd.h"
#include "platform/file_digest.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct PackageFile {
  std::string name;
  std::string data;
};

std::vector<PackageFile> package_files() {
  std::mt19937_64 rng(20261217);
  const char* words[] = {"skill", "agent", "project", "the",  "tool",    "run",   "test", "config",
                         "文档",  "说明",  "when",    "call", "returns", "value", "file", "path"};
  std::vector<PackageFile> files;
  for (int i = 0; i < 1500; ++i) {
    const size_t size = 2048 + rng() % (22 * 1024);
    std::string text;
    while (text.size() < size) {
      text += words[rng() % std::size(words)];
      text += (rng() % 12 == 0) ? '\n' : ' ';
    }
    files.push_back({fmt::format("skill-{}/{}/{}-{}.md", i % 15, (i / 15) % 10, "doc", i), text});
  }
  for (int i = 0; i < 6; ++i) {
    std::string asset(8 << 20, '\0');
    for (size_t at = 0; at < asset.size(); at += 8) {
      const uint64_t r = rng();
      std::memcpy(asset.data() + at, &r, 8);
    }
    files.push_back({fmt::format("assets/model-{}.bin", i), std::move(asset)});
  }
  return files;
}

std::string make_zip(const std::vector<PackageFile>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  auto on_write = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open2(a, &out, nullptr, on_write, nullptr, nullptr);
  for (const PackageFile& f : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, f.data.data(), f.data.size()) < 0) {
      throw std::runtime_error(archive_error_string(a));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The floor: the archive library's read of every entry, each file written into `target`.
void bare_unpack(const fs::path& archive_path, const fs::path& target) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 8192) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  archive_entry* e = nullptr;
  std::vector<char> buffer(8192);
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const fs::path out = target / archive_entry_pathname(e);
    fs::create_directories(out.parent_path());
    corvel::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (la_ssize_t n; (n = archive_read_data(a, buffer.data(), buffer.size())) > 0;) {
      if (::write(fd.get(), buffer.data(), static_cast<size_t>(n)) != n) {
        throw std::runtime_error("write failed");
      }
    }
  }
  archive_read_free(a);
}

// Wall time of `work(0)` .. `work(3)` run at once, one thread each; the first error (if any) goes
// to `error`.
double four_at_once(const std::function<std::optional<std::string>(int)>& work,
                    std::optional<std::string>& error) {
  std::vector<std::optional<std::string>> errors(4);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      try {
        errors[k] = work(k);
      } catch (const std::exception& e) {
        errors[k] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds_since(start);
  for (auto& e : errors) {
    if (e && !error) error = std::move(e);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto home = corvel::TempDir::create("skill-bench-");
  if (!home) {
    fmt::print(stderr, "cannot make a folder: {}\n", home.error());
    return 1;
  }
  // Before any thread starts: the install's data folder lives in this home.
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);

  const std::vector<PackageFile> files = package_files();
  uint64_t unpacked = 0;
  for (const auto& f : files) unpacked += f.data.size();
  const std::string zip = make_zip(files);
  const fs::path zip_path = home->path() / "package.zip";
  corvel::write_file_atomic(zip_path, zip);
  const std::string digest = corvel::platform::file_sha256_hex(zip_path).value();
  fmt::print("package: {} files, {:.1f} MB unpacked, {:.1f} MB zip\n", files.size(), unpacked / 1e6,
             zip.size() / 1e6);

  httplib::Server server;
  server.Get("/package.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = fmt::format("http://127.0.0.1:{}/package.zip", port);

  std::vector<double> bare, fresh, again, bare_four, installs_four;
  for (int round = 0; round < rounds; ++round) {
    const fs::path base = home->path() / fmt::format("round-{}", round);
    const fs::path bare_dir = base / "bare";
    auto start = Clock::now();
    for (const char* agent : {".claude", ".codex", ".agents"}) {
      bare_unpack(zip_path, bare_dir / agent / "skills");
    }
    bare.push_back(seconds_since(start));

    const fs::path project = base / "project";
    fs::create_directories(project);
    ::sync();
    start = Clock::now();
    auto first = corvel::skills::install_skill_package(project.string(), url, digest, std::nullopt);
    fresh.push_back(seconds_since(start));
    if (!first) {
      fmt::print(stderr, "install failed: {}\n", first.error());
      return 1;
    }
    ::sync();
    start = Clock::now();
    auto second =
        corvel::skills::install_skill_package(project.string(), url, digest, std::nullopt);
    again.push_back(seconds_since(start));
    if (!second) {
      fmt::print(stderr, "install failed: {}\n", second.error());
      return 1;
    }

    std::optional<std::string> error;
    ::sync();
    bare_four.push_back(four_at_once(
        [&](int k) -> std::optional<std::string> {
          for (const char* agent : {".claude", ".codex", ".agents"}) {
            bare_unpack(zip_path, base / fmt::format("bare-{}", k) / agent / "skills");
          }
          return std::nullopt;
        },
        error));
    for (int k = 0; k < 4; ++k) fs::create_directories(base / fmt::format("project-{}", k));
    ::sync();
    installs_four.push_back(four_at_once(
        [&](int k) -> std::optional<std::string> {
          const fs::path project_k = base / fmt::format("project-{}", k);
          auto done =
              corvel::skills::install_skill_package(project_k.string(), url, digest, std::nullopt);
          if (!done) return done.error();
          return std::nullopt;
        },
        error));
    if (error) {
      fmt::print(stderr, "four at once failed: {}\n", *error);
      return 1;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  server.stop();
  serving.join();

  const double floor = median(bare);
  fmt::print("bare unpack into 3 folders:        {:.3f} s (median of {})\n", floor, rounds);
  fmt::print("install into a new project:        {:.3f} s  ratio {:.2f}\n", median(fresh),
             median(fresh) / floor);
  fmt::print("install again over its own files:  {:.3f} s  ratio {:.2f}\n", median(again),
             median(again) / floor);
  const double floor_four = median(bare_four);
  const double four = median(installs_four);
  fmt::print("4 bare unpacks at once:            {:.3f} s\n", floor_four);
  fmt::print(
      "4 installs at once, new projects:  {:.3f} s  ratio {:.2f}  against one install {:.2f}\n",
      four, four / floor_four, four / median(fresh));
  return 0;
}
