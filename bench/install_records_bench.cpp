// Install records: what they cost at installs and at start-up.
//
// A loopback server serves a small skill package whose first file replaces a user's file; child
// processes make the records with the program's own install code, each installing it into a
// folder of its own and ending (_exit) after its first file. Printed (medians of the rounds, peak
// memory growths): `install_skill_package` into a new project, the records folder empty (the
// baseline), then with 100 records of another machine (made under another /etc/machine-id in a
// mount namespace of their own; needs root); with 1,000 records of dead installs, the clearing as
// start-up runs it and a first install started at the same moment on another thread, timed from
// then; the clearing of one dead install's record made 256 MiB long (sparse). Each is measured in
// a child process. Figures and ratios only; nothing passes or fails; everything made is deleted.
//
//   install_records_bench [rounds, default 5] [rounds with dead installs' records, default 3]
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_measure.h"
#include "commands/skills/skill_package.h"
#include "common/fs.h"
#include "common/unique_fd.h"
#include "platform/archive/extract.h"
#include "platform/file_digest.h"
#include "platform/install/journal.h"

namespace {
namespace fs = std::filesystem;
namespace platform = corvel::platform;
namespace skills = corvel::skills;
using Clock = std::chrono::steady_clock;
using corvel::fail;
using corvel::Result;

constexpr int kForeignRecords = 100;
constexpr int kDeadRecords = 1000;
constexpr int kMakersAtOnce = 8;
constexpr off_t kLongRecord = off_t{256} << 20;
constexpr int kLimitSeconds = 600;                 // for each child that measures
constexpr rlim_t kAddressRoom = rlim_t{10} << 30;  // the address space a child may add
constexpr double kRoundsBudget = 60;               // s of one figure's rounds, after its first

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A zip of the files (name, data); empty when the archive library fails.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  auto on_write = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  bool failed = archive_write_open2(a, &out, nullptr, on_write, nullptr, nullptr) != ARCHIVE_OK;
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    failed = failed || archive_write_header(a, e) != ARCHIVE_OK ||
             archive_write_data(a, data.data(), data.size()) < 0;
    archive_entry_free(e);
  }
  failed = archive_write_close(a) != ARCHIVE_OK || failed;
  archive_write_free(a);
  return failed ? std::string() : out;
}

// The user's own file where the package puts its first file, in the skill folder `skills`.
void write_user_skill(const fs::path& skills) {
  fs::create_directories(skills / "my-skill");
  std::ofstream(skills / "my-skill" / "SKILL.md") << "the user's own skill\n";
}

// The files directly in the records folder: the records (the locks' folder is none of them).
std::vector<fs::path> record_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(skills::install_journals_dir(), ec)) {
    if (entry.is_regular_file(ec)) out.push_back(entry.path());
  }
  return out;
}

void remove_records() {
  std::error_code ec;
  for (const fs::path& path : record_files()) fs::remove(path, ec);
}

// A maker's install into `target`, which ends the process right after its first file. With
// `machine_id` (a file holding another id), the install sees that id in /etc/machine-id.
[[noreturn]] void install_and_die(const fs::path& zip, const fs::path& target,
                                  const std::optional<fs::path>& machine_id) {
  if (machine_id &&
      (::unshare(CLONE_NEWNS) != 0 ||
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount(machine_id->c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0)) {
    ::_exit(2);
  }
  try {
    write_user_skill(target);
    platform::ExtractJournal journal(skills::install_journals_dir());
    const fs::path targets[] = {target};
    if (!journal.lock_targets(targets)) ::_exit(3);
    auto on_entry = [](const platform::ExtractedEntry& entry) {
      if (entry.kind == platform::ExtractedEntry::Kind::File) ::_exit(0);
    };
    (void)platform::extract_archive(zip, target, {.journal = &journal, .on_entry = on_entry});
  } catch (...) {
  }
  ::_exit(4);
}

// Makes `count` records of dead installs, several makers at once, each into a folder of its own
// below `folders`. Error: how many were made, and the last maker's failure (2: no mount namespace
// with the other id, 3: no folder taken, 4: the install did not reach its first file).
corvel::Status make_dead_records(const fs::path& zip, const fs::path& folders, int count,
                                 const std::optional<fs::path>& machine_id = std::nullopt) {
  int made = 0;
  int running = 0;
  std::string why;
  auto reap_one = [&] {
    int status = 0;
    if (::waitpid(-1, &status, 0) <= 0) return void(running = 0);
    --running;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (code == 0) ++made;
    if (code != 0) why = fmt::format(": a maker ended with {}", code);
  };
  for (int k = 0; k < count; ++k) {
    if (running == kMakersAtOnce) reap_one();
    const pid_t child = ::fork();
    if (child < 0) {
      why = ": " + corvel::errno_text(errno);
      break;
    }
    if (child == 0) install_and_die(zip, folders / std::to_string(k), machine_id);
    ++running;
  }
  while (running > 0) reap_one();
  if (made < count) return fail(fmt::format("{} of {} records made{}", made, count, why));
  return {};
}

struct Figures {
  double clearing = 0;  // s
  double install = 0;   // s, when an install was timed
  double peak_mib = 0;  // growth of the process's peak resident memory (VmHWM)
  double left = 0;      // records left after it
};

// `work` measured in a child process of its own (see child_measure.h).
Result<Figures> in_child(const std::function<Result<Figures>()>& work) {
  auto measured = bench::in_child<Figures>(work, std::chrono::seconds(kLimitSeconds), kAddressRoom);
  if (!measured) return fail(measured.error());
  measured->value.peak_mib = measured->peak_mib;
  return measured->value;
}

// The figures of the rounds that gave them, and the first error of one that did not.
struct Series {
  std::vector<Figures> rounds;
  std::string error;

  double operator()(double Figures::*field) const {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
  }
  // Prints `text` (made of the medians) after `label`, or why there are no figures.
  void print(std::string_view label, const std::string& text) const {
    if (rounds.empty()) return fmt::print("{:<48}not measured: {}\n", label, error);
    fmt::print("{:<48}{} (median of {}){}\n", label, text, rounds.size(),
               error.empty() ? "" : "; a round failed: " + error);
  }
};

// One figure of each round, for `rounds` rounds or until kRoundsBudget has gone (one at least).
Series rounds_of(int rounds, const std::function<Result<Figures>()>& round) {
  Series series;
  const auto start = Clock::now();
  for (int k = 0; k < rounds && (k == 0 || seconds_since(start) < kRoundsBudget); ++k) {
    auto figures = round();
    if (figures) series.rounds.push_back(*figures);
    if (!figures && series.error.empty()) series.error = figures.error();
  }
  return series;
}

struct Package {
  fs::path zip{};
  std::string url{};
  std::string digest{};
};

// A new project with the user's own file where the package puts its first file.
fs::path new_project(const fs::path& work) {
  static int count = 0;
  const fs::path project = work / "projects" / std::to_string(count++);
  write_user_skill(project / ".claude" / "skills");
  return project;
}

Result<Figures> timed_install(const Package& package, const fs::path& project) {
  const auto start = Clock::now();
  auto done =
      skills::install_skill_package(project.string(), package.url, package.digest, std::nullopt);
  if (!done) return fail(done.error());
  return Figures{.install = seconds_since(start)};
}

Result<Figures> clearing_alone() {
  const auto start = Clock::now();
  platform::clear_dead_install_journals(skills::install_journals_dir());
  return Figures{.clearing = seconds_since(start)};
}

// Start-up: the clearing on a thread of its own and, at the same moment, an install on another.
Result<Figures> install_beside_clearing(const Package& package, const fs::path& project) {
  Figures f;
  Result<Figures> install = fail("not run");
  const auto start = Clock::now();
  std::thread clearing([&] {
    platform::clear_dead_install_journals(skills::install_journals_dir());
    f.clearing = seconds_since(start);
  });
  std::thread installing([&] {
    install = timed_install(package, project);
    f.install = seconds_since(start);
  });
  clearing.join();
  installing.join();
  if (!install) return fail(install.error());
  return f;
}

// Makes `count` records of dead installs below `folders` and measures `measure` in a child; the
// records and the folders go after.
Result<Figures> with_dead_records(const Package& package, const fs::path& folders, int count,
                                  const std::function<Result<Figures>()>& measure) {
  auto made = make_dead_records(package.zip, folders, count);
  Result<Figures> figures = made ? in_child(measure) : fail(made.error());
  if (figures) figures->left = static_cast<double>(record_files().size());
  remove_records();
  std::error_code ec;
  fs::remove_all(folders, ec);
  return figures;
}

// The one record there made `kLongRecord` long (a sparse file), then cleared.
Result<Figures> clearing_long_record() {
  const std::vector<fs::path> files = record_files();
  if (files.size() != 1) return fail(fmt::format("{} records instead of one", files.size()));
  corvel::UniqueFd fd(::open(files[0].c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::ftruncate(fd.get(), kLongRecord) != 0) return fail(corvel::errno_text(errno));
  return clearing_alone();
}

// The machine's load (over 1, 5 and 15 minutes), which moves the figures.
std::string load_average() {
  std::string one, five, fifteen;
  std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int dead_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto home = corvel::TempDir::create("records-bench-");
  if (!home) {
    fmt::print(stderr, "cannot make a folder: {}\n", home.error());
    return 1;
  }
  // Before any path is asked for and any thread starts: the records folder lives in this home.
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / ".local" / "share").c_str(), 1);
  const fs::path work = home->path() / "work";

  Package package{.zip = home->path() / "package.zip"};
  const std::string zip = make_zip({
      {"my-skill/SKILL.md", "---\nname: my-skill\n---\nThe package's skill.\n"},
      {"my-skill/scripts/run.sh", "#!/bin/sh\necho run\n"},
      {"my-skill/docs/guide.md", std::string(4096, 'g')},
      {"my-skill/templates/prompt.txt", std::string(2048, 't')},
  });
  auto written = corvel::write_file_atomic(package.zip, zip);
  auto digest = platform::file_sha256_hex(package.zip);
  if (zip.empty() || !written || !digest) {
    fmt::print(stderr, "cannot make the package\n");
    return 1;
  }
  package.digest = *digest;

  httplib::Server server;
  server.Get("/package.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  package.url = fmt::format("http://127.0.0.1:{}/package.zip", port);

  // The first install pays for the first connection and the records folder: not counted.
  (void)timed_install(package, new_project(work));
  auto install = [&] {  // into a new project, in a child of its own
    const fs::path project = new_project(work);
    return in_child([&] { return timed_install(package, project); });
  };
  const Series empty = rounds_of(rounds, install);
  const double base = empty(&Figures::install);
  empty.print("install, records folder empty:",
              fmt::format("{:.4f} s  peak memory +{:.1f} MiB", base, empty(&Figures::peak_mib)));

  if (::geteuid() != 0) {
    fmt::print("{} records of another machine: skipped (a mount namespace needs root)\n",
               kForeignRecords);
  } else {
    const fs::path other_id = home->path() / "other-machine-id";
    std::random_device random;
    std::ofstream(other_id) << fmt::format("{:08x}{:08x}{:08x}{:08x}\n", random(), random(),
                                           random(), random());
    auto made = make_dead_records(package.zip, work / "foreign", kForeignRecords, other_id);
    if (!made) {
      fmt::print("{} records of another machine: skipped ({})\n", kForeignRecords, made.error());
    } else {
      const Series with = rounds_of(rounds, install);
      const Series alone = rounds_of(rounds, [] { return in_child(clearing_alone); });
      const double took = with(&Figures::install);
      with.print(fmt::format("install, {} records of another machine:", kForeignRecords),
                 fmt::format("{:.4f} s  ratio {:.1f}  +{:.4f} s per install  peak memory "
                             "+{:.1f} MiB",
                             took, took / base, took - base, with(&Figures::peak_mib)));
      alone.print(
          "  the clearing alone on them:",
          fmt::format("{:.4f} s  peak memory +{:.1f} MiB; {} records left",
                      alone(&Figures::clearing), alone(&Figures::peak_mib), record_files().size()));
    }
    remove_records();
  }

  const Series cleared = rounds_of(dead_rounds, [&] {
    return with_dead_records(package, work / "dead", kDeadRecords, clearing_alone);
  });
  const Series beside = rounds_of(dead_rounds, [&] {
    const fs::path project = new_project(work);
    return with_dead_records(package, work / "dead", kDeadRecords,
                             [&] { return install_beside_clearing(package, project); });
  });
  fmt::print("{} records of dead installs:\n", kDeadRecords);
  cleared.print("  the clearing, as start-up runs it:",
                fmt::format("{:.3f} s  peak memory +{:.1f} MiB  {:.0f} records left",
                            cleared(&Figures::clearing), cleared(&Figures::peak_mib),
                            cleared(&Figures::left)));
  const double first = beside(&Figures::install);
  beside.print(
      "  a first install started with the clearing:",
      fmt::format("{:.3f} s  ratio {:.0f}  peak memory +{:.1f} MiB; the clearing "
                  "beside it {:.3f} s",
                  first, first / base, beside(&Figures::peak_mib), beside(&Figures::clearing)));

  const Series long_record = rounds_of(dead_rounds, [&] {
    return with_dead_records(package, work / "long", 1, clearing_long_record);
  });
  long_record.print(fmt::format("one dead install's record of {} MiB (sparse):", kLongRecord >> 20),
                    fmt::format("clearing {:.3f} s  peak memory +{:.1f} MiB",
                                long_record(&Figures::clearing), long_record(&Figures::peak_mib)));
  fmt::print(
      "(each child: at most {} s and {} GiB more address space; a figure's rounds stop "
      "after {} s; load average {})\n",
      kLimitSeconds, kAddressRoom >> 30, kRoundsBudget, load_average());
  server.stop();
  serving.join();
  return 0;
}
