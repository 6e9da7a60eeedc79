// Session listing over a large Claude Code history, through the real command router.
//
// Generates in a temporary home a history of 2,000 sessions, about 2 GB: three transcripts of
// 400 MB and 1,997 smaller ones, with the line mix that Claude Code writes (prompts, answers in
// Chinese and English, tool calls, tool results with source code and terminal colours, file
// snapshots, now and then a pasted image), and a history.jsonl of typed prompts that names most
// sessions. Then, with the files in the page cache:
//   - the time to read every file once (one thread, blocks of 1 MiB), the baseline;
//   - the first `list_session_history`, and a repeated one with nothing changed, each against
//     the baseline;
//   - the growth of resident memory during the first listing (peak and after);
//   - the latency of a short command (`check_node_version`) sent every 10 ms while each listing
//     runs, through the same router and executor as the window's requests.
// Prints figures and ratios; nothing passes or fails. The generated files are deleted at the end.
//
//   session_listing_bench [total MB, default 2048]
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "commands/terminal/terminal_state.h"
#include "common/fs.h"
#include "common/unique_fd.h"
#include "framework/router.h"
#include "manifest/asset_table.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvel::Json;

constexpr uint64_t kMB = 1000 * 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- The generated history ---

// At most `bytes` bytes of the text, cut at a character boundary.
std::string prefix(std::string_view text, size_t bytes) {
  // Text that already fits comes back whole. Otherwise the cut steps back over UTF-8 continuation
  // bytes (10xxxxxx) until it reaches a lead byte. `text[bytes]` is in range here because `bytes <
  // size`. Example: a three-byte character at offsets 58 to 60 with `bytes` 60 checks offset 60
  // (continuation), then 59 (continuation), then 58 (lead), and returns 58 bytes.
  if (text.size() <= bytes) return std::string(text);
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return std::string(text.substr(0, bytes));
}

std::string json_escape(std::string_view text) {
  // The result carries its own quotes, so callers splice it into a format string as a complete
  // JSON value.
  return Json(std::string(text)).dump(-1, ' ', false);  // quoted, non-ASCII kept raw
}

// Builds deterministic fake transcripts. The constructor fills pools of prose, numbered code
// listings, coloured test output and one large image string, each escaped once. The per-line code
// then only picks from these pools, so the same seed always gives the same files.
class HistoryWriter {
 public:
  // Every pool draws from `rng_` in this order, so reordering these loops changes every generated
  // file and every later uuid.
  explicit HistoryWriter(uint64_t seed) : rng_(seed) {
    const char* english[] = {
        "The parser now keeps the last value of a repeated key, which matches what the "
        "document reader does, so both paths agree on every line.",
        "I'll read the configuration loader first and then adjust the tests that depend on "
        "the old default. Let me check how the cache is invalidated.",
        "Running the test suite again: 412 passed, 3 failed. The failures are all in the "
        "date formatting helpers, which expect a fixed time zone.",
        "Here is the plan:\n1. Move the retry logic into the client.\n2. Add a timeout.\n3. "
        "Cover the error path with a test.",
    };
    const char* chinese[] = {
        "我先看一下配置加载的代码，然后修改依赖旧默认值的测试。缓存失效的逻辑也需要确认。",
        "请帮我把这个函数拆成两个部分：一个负责解析，另一个负责校验，并补充单元测试。",
        "测试已经全部通过。我还修复了日期格式化中的时区问题，现在输出与预期一致。",
        "这个错误是因为路径中包含中文字符，读取时没有按 UTF-8 处理导致的。",
    };
    // `texts_` ends up with the eight pieces that `text()` picks from.
    for (const char* t : english) texts_.push_back(t);
    for (const char* t : chinese) texts_.push_back(t);
    // Source files as the Read tool returns them, with line numbers.
    for (int f = 0; f < 24; ++f) {
      std::string code;
      const int lines = 40 + static_cast<int>(rng_() % 900);
      for (int i = 1; i <= lines; ++i) {
        code += fmt::format("{:6}\u2192", i);
        switch (rng_() % 6) {
          case 0:
            code += "import { useEffect, useState } from \"react\";\n";
            break;
          case 1:
            code += "  const result = await client.request(`/api/items/${id}`);\n";
            break;
          case 2:
            code += "  if (!response.ok) throw new Error(response.statusText);\n";
            break;
          case 3:
            code += "    return items.filter((item) => item.enabled).map(toRow);\n";
            break;
          case 4:
            code += "// 读取用户配置并合并默认值\n";
            break;
          default:
            code += "}\n";
            break;
        }
      }
      // Listings are escaped once here, and `write_session` pastes the escaped form into every
      // tool result that uses them.
      code_.push_back(json_escape(code));
    }
    // Eight outputs of 30, 50, …, 170 lines (30 + f*20 with f = 7 gives 170).
    for (int f = 0; f < 8; ++f) {
      std::string out;
      for (int i = 0; i < 30 + f * 20; ++i) {
        out += fmt::format("\x1b[32m✓\x1b[0m test {} passes ({} ms)\n", i, rng_() % 90);
      }
      terminal_.push_back(json_escape(out));
    }
    // The image is a quoted JSON string of 1,500,000 characters from a set that needs no escaping.
    // Each image message therefore adds about 1.5 MB to its file.
    image_ = "\"";
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 1500 * 1000; ++i) image_ += b64[rng_() % 64];
    image_ += "\"";
  }

  // Shaped like a version-4 uuid: 8-4-4-4-12 hex digits, with a fixed '4' and 'a' leading the
  // third and fourth groups. Each mask keeps its part within its width, for example 0xfff gives
  // three digits after the fixed one.
  std::string uuid() {
    return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", rng_() & 0xffffffff,
                       rng_() & 0xffff, rng_() & 0xfff, rng_() & 0xfff, rng_() & 0xffffffffffffULL);
  }

  // Joins `pieces` random texts with blank lines and adds no separator after the last one. Zero
  // pieces gives an empty string.
  std::string text(size_t pieces) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) {
      out += texts_[rng_() % texts_.size()];
      out += i + 1 < pieces ? "\n\n" : "";
    }
    return out;
  }

  // The order matters: `History::titles` is indexed by this enum's value, and `run` prints
  // `titles[0..3]` as index, early, late and none.
  enum class Title { kIndexed, kEarlyAiTitle, kLateLastPrompt, kNone };

  // Writes one session file of about `target` bytes; returns the prompts typed in it.
  std::vector<std::string> write_session(const fs::path& path, const std::string& session,
                                         const std::string& cwd, uint64_t target, Title title) {
    std::ofstream out(path, std::ios::binary);
    std::string buffer;
    uint64_t written = 0;
    // Writes the buffer once it passes 4 MiB, or when forced. `written` counts only flushed bytes,
    // so every size check uses `written + buffer.size()`.
    const auto flush = [&](bool force) {
      if (force || buffer.size() > (4 << 20)) {
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        written += buffer.size();
        buffer.clear();
      }
    };
    // Fields repeated on every message line. `cwd` is escaped, while `session` goes in raw because
    // it is a generated uuid.
    const std::string common = fmt::format(
        R"("isSidechain":false,"userType":"external","cwd":{},"sessionId":"{}","version":"1.0.98","gitBranch":"main")",
        json_escape(cwd), session);
    std::vector<std::string> prompts;
    // Starts as the JSON literal null. After each message it becomes that message's quoted uuid,
    // so the messages form a parent chain.
    std::string parent = "null";
    const auto stamp = [&] {
      return fmt::format("2025-07-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + rng_() % 28, rng_() % 24,
                         rng_() % 60, rng_() % 60, rng_() % 1000);
    };
    const auto message_line = [&](std::string_view type, const std::string& message) {
      const std::string id = uuid();
      buffer += fmt::format(
          R"({{"parentUuid":{},{},"type":"{}","message":{},"uuid":"{}","timestamp":"{}"}})", parent,
          common, type, message, id, stamp());
      buffer += '\n';
      parent = "\"" + id + "\"";
    };
    // About one session in three opens with a summary line whose text is cut to 60 bytes.
    if (rng_() % 3 == 0) {
      buffer += fmt::format(R"({{"type":"summary","summary":{},"leafUuid":"{}"}})",
                            json_escape(prefix(text(1), 60)), uuid());
      buffer += '\n';
    }
    bool late_title_written = false;
    // Whole turns are written until the target is reached, so a file can overshoot its target by
    // up to one turn. A target of 0 writes no turn at all, which leaves at most the summary line
    // and returns no prompts.
    for (int turn = 0; written + buffer.size() < target; ++turn) {
      const std::string prompt = text(1 + rng_() % 2);
      prompts.push_back(prompt);
      buffer += fmt::format(
          R"({{"type":"file-history-snapshot","messageId":"{}","snapshot":{{"messageId":"{}","trackedFileBackups":{{}},"timestamp":"{}"}},"isSnapshotUpdate":false}})",
          uuid(), uuid(), stamp());
      buffer += '\n';
      message_line("user", fmt::format(R"({{"role":"user","content":{}}})", json_escape(prompt)));
      // Only `kEarlyAiTitle` sessions get this line, right after their first prompt.
      if (turn == 0 && title == Title::kEarlyAiTitle) {
        buffer += fmt::format(R"({{"type":"ai-title","sessionId":"{}","aiTitle":{}}})", session,
                              json_escape(prefix(text(1), 50)));
        buffer += '\n';
      }
      // About one turn in 400 carries a pasted image.
      if (rng_() % 400 == 0) {
        message_line(
            "user",
            fmt::format(
                R"({{"role":"user","content":[{{"type":"image","source":{{"type":"base64","media_type":"image/png","data":{}}}}}]}})",
                image_));
      }
      // Each turn has 1 to 6 tool steps. About a third are Bash calls answered with terminal
      // output; the rest are Read calls answered with a code listing.
      for (int step = 0, steps = 1 + static_cast<int>(rng_() % 6); step < steps; ++step) {
        const std::string tool = uuid();
        const bool bash = rng_() % 3 == 0;
        message_line(
            "assistant",
            fmt::format(
                R"({{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{{"type":"text","text":{}}},{{"type":"tool_use","id":"toolu_{}","name":"{}","input":{{"file_path":{}}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":4,"cache_read_input_tokens":{},"output_tokens":{}}}}})",
                tool.substr(0, 12), json_escape(text(1)), tool.substr(0, 12),
                bash ? "Bash" : "Read", json_escape(cwd + "/src/app.ts"), rng_() % 90000,
                rng_() % 900));
        const std::string& result =
            bash ? terminal_[rng_() % terminal_.size()] : code_[rng_() % code_.size()];
        message_line(
            "user",
            fmt::format(
                R"({{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":{}}}]}})",
                tool.substr(0, 12), result));
        // Flushing after every step keeps the buffer near 4 MiB even while a 400 MB file is
        // written.
        flush(false);
      }
      message_line(
          "assistant",
          fmt::format(
              R"({{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{{"type":"text","text":{}}}],"stop_reason":"end_turn"}})",
              uuid().substr(0, 12), json_escape(text(2 + rng_() % 3))));
      // Written once, in the first turn that ends past 90 % of the target. For a 400 MB target
      // that is after about 360 MB, so this title sits near the end of the file.
      if (title == Title::kLateLastPrompt && !late_title_written &&
          written + buffer.size() > target * 9 / 10) {
        buffer += fmt::format(R"({{"type":"last-prompt","sessionId":"{}","lastPrompt":{}}})",
                              session, json_escape(prompt));
        buffer += '\n';
        late_title_written = true;
      }
      flush(false);
    }
    flush(true);
    // Only indexed sessions return their prompts, so only they appear in history.jsonl; the others
    // must be titled from their own file or stay untitled.
    return title == Title::kIndexed ? prompts : std::vector<std::string>{};
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> texts_;
  std::vector<std::string> code_;
  std::vector<std::string> terminal_;
  std::string image_;
};

struct History {
  std::vector<fs::path> files;  // session files and the index
  uint64_t bytes = 0;
  size_t sessions = 0;
  std::array<size_t, 4> titles{};  // sessions by HistoryWriter::Title
};

// Fixed seeds 7 and 11 make the whole history repeat from run to run for the same total.
History generate(const fs::path& home, uint64_t total_bytes) {
  History h;
  HistoryWriter writer(7);
  std::mt19937_64 rng(11);
  const fs::path claude = home / ".claude";
  std::string index;
  constexpr size_t kSessions = 2000;
  // With the default 2048 MB, each big session is 409.6 MB, 1228.8 MB for the three. That leaves
  // 819.2 MB for the other 1,997 sessions.
  const uint64_t big = total_bytes / 5;  // three of them: 60 % of the whole
  // The other sessions share the rest with sizes spread as a log-normal.
  std::lognormal_distribution<double> spread(0.0, 1.0);
  std::vector<double> weights(kSessions - 3);
  double sum = 0;
  // Each small session gets weight/sum of the remainder, so the sizes add up to about the
  // remainder. Truncation loses fractions, and the turn overshoot adds a little per file.
  for (auto& w : weights) sum += (w = spread(rng));
  for (size_t i = 0; i < kSessions; ++i) {
    // Sessions go round-robin over 40 projects, about 50 each. The folder name is the cwd with its
    // slashes turned into dashes.
    const size_t project = i % 40;
    const std::string cwd = fmt::format("/home/dev/work/project-{:02}", project);
    const fs::path folder =
        claude / "projects" / fmt::format("-home-dev-work-project-{:02}", project);
    fs::create_directories(folder);
    const std::string session = writer.uuid();
    const fs::path file = folder / (session + ".jsonl");
    uint64_t size = 0;
    HistoryWriter::Title title = HistoryWriter::Title::kIndexed;
    // Sessions 0 and 2 keep the indexed title; session 1 carries a late last-prompt title 90 % of
    // the way into its 400 MB.
    if (i < 3) {
      size = big;
      if (i == 1) title = HistoryWriter::Title::kLateLastPrompt;
    } else {
      size =
          static_cast<uint64_t>(weights[i - 3] / sum * static_cast<double>(total_bytes - 3 * big));
      // Of the 20 picks, 0 means no title (5 %), 1 a late title (5 %), 2 and 3 an early title (10
      // %), and 4 to 19 indexed (80 %).
      const auto pick = rng() % 20;
      if (pick == 0)
        title = HistoryWriter::Title::kNone;
      else if (pick == 1)
        title = HistoryWriter::Title::kLateLastPrompt;
      else if (pick <= 3)
        title = HistoryWriter::Title::kEarlyAiTitle;
    }
    ++h.titles[static_cast<size_t>(title)];
    for (const auto& prompt : writer.write_session(file, session, cwd, size, title)) {
      index += fmt::format(
          R"({{"display":{},"pastedContents":{{}},"timestamp":{},"project":{},"sessionId":"{}"}})",
          json_escape(prompt), 1751000000000 + rng() % 10000000000, json_escape(cwd), session);
      index += '\n';
    }
    h.files.push_back(file);
    // The size on disk is counted rather than the target, so the overshoot of each file is
    // included.
    h.bytes += fs::file_size(file);
    ++h.sessions;
  }
  const fs::path index_file = claude / "history.jsonl";
  std::ofstream(index_file, std::ios::binary) << index;
  h.files.push_back(index_file);
  h.bytes += index.size();
  return h;
}

// Reads every file once, in blocks of 1 MiB.
double read_once(const History& h) {
  // One 1 MiB buffer is reused for every file and its contents are never looked at; only the
  // reading is timed.
  std::vector<char> block(1 << 20);
  const auto start = Clock::now();
  for (const auto& file : h.files) {
    corvel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    while (::read(fd.get(), block.data(), block.size()) > 0) {
    }
  }
  return seconds_since(start);
}

// Processor time of the whole process (all threads), in seconds: on a busy machine the wall
// clock says more about the other programs than about the work.
double cpu_seconds() {
  // `RUSAGE_SELF` sums user and system time over all threads of the process.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// --- Memory ---

long status_kb(const char* field) {
  // `field` includes its colon, for example "VmRSS:". `atol` skips the spaces after it and stops
  // at " kB". A missing field gives -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

void reset_peak() {
  // Writing 5 to clear_refs resets VmHWM to the current resident size, so a later VmHWM is the
  // peak since this call.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// --- Requests through the router ---

struct Harness {
  corvel::AppManifest manifest =
      corvel::build_generated_context(corvel::make_embedded_asset_table());
  // Events the handlers emit go to a sink that drops them.
  corvel::framework::EventHub events{[](std::string) {}};
  corvel::ManagedState state;
  corvel::framework::ResourceTable resources;
  corvel::framework::Executor executor;
  // The router is declared after every member it is built from, so all of them are already
  // constructed when it is.
  corvel::framework::Router router{manifest,
                                   corvel::framework::core_plugins(),
                                   corvel::command_handler(),
                                   events,
                                   state,
                                   resources,
                                   executor};

  Harness() { (void)state.add(corvel::terminal::new_terminal_state()); }

  // Sends a request; the future holds the reply and the seconds it took.
  std::future<std::pair<corvel::Reply, double>> send(const std::string& message) {
    // The promise is shared so the reply callback keeps it alive however long after `send` returns
    // it runs. The seconds run from just before `handle` to the reply.
    auto promise = std::make_shared<std::promise<std::pair<corvel::Reply, double>>>();
    auto future = promise->get_future();
    const auto start = Clock::now();
    router.handle(message, corvel::framework::RequestOrigin{}, [promise, start](corvel::Reply r) {
      promise->set_value({std::move(r), seconds_since(start)});
    });
    return future;
  }
};

struct Timed {
  double seconds = 0;
  size_t sessions = 0;
  std::vector<double> probe_ms;  // short-command latencies during the run
};

// One listing, with a short command sent every 10 ms until the listing replies.
Timed list_with_probes(Harness& h) {
  Timed out;
  std::atomic<bool> done{false};
  // Only the prober thread pushes into `probes` until it is joined; the futures are read after the
  // join.
  std::vector<std::future<std::pair<corvel::Reply, double>>> probes;
  std::thread prober([&] {
    // The first probe can go out before the listing request, so a few latencies may come from
    // before the listing began.
    while (!done) {
      probes.push_back(
          h.send(R"({"cmd":"check_node_version","payload":{"versionStr":"v22.14.0"}})"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto listing = h.send(R"({"cmd":"list_session_history","payload":{"provider":"claude"}})");
  // Blocks until the listing replies. Probes still pending at that point are waited for below, and
  // their full latency is kept.
  auto [reply, seconds] = listing.get();
  done = true;
  prober.join();
  out.seconds = seconds;
  // A reply that is not an array counts as 0 sessions.
  if (reply && reply->is_array()) out.sessions = reply->size();
  for (auto& p : probes) out.probe_ms.push_back(p.get().second * 1000);
  return out;
}

// Takes index floor(p·n), capped at the last element. With 10 values, p 0.95 gives index 9 (the
// largest) and p 0.5 gives index 5 (the upper of the two middle values). An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void print_probes(const char* what, const std::vector<double>& ms) {
  fmt::print(
      "  short command during the {}: {} sent, p50 {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms\n", what,
      ms.size(), percentile(ms, 0.5), percentile(ms, 0.95),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

int run(uint64_t total_mb) {
  auto dir = corvel::TempDir::create("corvel-session-bench-");
  if (!dir) {
    fmt::print(stderr, "temporary folder: {}\n", dir.error());
    return 1;
  }
  const fs::path home = dir->path();
  // Before any thread starts: the listing finds the history under this home.
  ::setenv("HOME", home.c_str(), 1);

  fmt::print("generating {} MB of Claude Code history in {} ...\n", total_mb, home.string());
  const auto gen_start = Clock::now();
  const History history = generate(home, total_mb * kMB);
  fmt::print(
      "  {} sessions, {:.0f} MB in {:.1f} s; titles: {} from the index, {} early in the "
      "file, {} late in the file, {} without any\n",
      history.sessions, static_cast<double>(history.bytes) / kMB, seconds_since(gen_start),
      history.titles[0], history.titles[1], history.titles[2], history.titles[3]);

  // On a shared machine the figures move with the load: say what it was.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  fmt::print("load average: {}\n", load);

  // This untimed read loads the page cache. The baseline is the faster of the next two reads.
  read_once(history);  // into the page cache
  double cpu_start = cpu_seconds();
  const double baseline = std::min(read_once(history), read_once(history));
  // Processor time is the average of the two timed reads, while the wall-clock baseline is their
  // minimum.
  const double baseline_cpu = (cpu_seconds() - cpu_start) / 2;
  fmt::print("reading every file once (page cache warm): {:.3f} s ({:.1f} GB/s)\n", baseline,
             static_cast<double>(history.bytes) / baseline / 1e9);
  fmt::print(
      "  (one thread, read() in blocks of 1 MiB into one buffer, the bytes not looked at; the\n"
      "  listing: up to four threads, pread() in blocks of 256 KiB, every byte checked as UTF-8,\n"
      "  the blocks searched for the lines that can hold an identity or a title, those parsed)\n");

  // The harness is built before the memory figures are taken, so its own allocations are not
  // counted as growth. `malloc_trim(0)` hands freed heap back to the system before the starting
  // resident size is read.
  Harness h;
  malloc_trim(0);
  const long rss_before = status_kb("VmRSS:");
  // The peak is reset after `rss_before` is read, so `peak - rss_before` is the growth during this
  // listing alone.
  reset_peak();
  cpu_start = cpu_seconds();
  const Timed first = list_with_probes(h);
  const double first_cpu = cpu_seconds() - cpu_start;
  const long peak = status_kb("VmHWM:");
  const long rss_after = status_kb("VmRSS:");
  fmt::print(
      "first listing: {} sessions in {:.3f} s; ratio to reading once: {:.2f} (goal: at most 2)\n",
      first.sessions, first.seconds, first.seconds / baseline);
  fmt::print("  processor time: {:.3f} s against {:.3f} s for reading once: ratio {:.2f}\n",
             first_cpu, baseline_cpu, first_cpu / baseline_cpu);
  fmt::print("  resident memory: peak +{:.1f} MB, after +{:.1f} MB (goal: below 64 MB)\n",
             static_cast<double>(peak - rss_before) / 1024,
             static_cast<double>(rss_after - rss_before) / 1024);
  print_probes("first listing", first.probe_ms);

  // Runs on the same harness, so whatever the first listing left in its state is there for this
  // one.
  const Timed again = list_with_probes(h);
  fmt::print(
      "repeated listing, nothing changed: {} sessions in {:.3f} s; ratio to reading once: "
      "{:.3f} (goal: at most 0.5)\n",
      again.sessions, again.seconds, again.seconds / baseline);
  print_probes("repeated listing", again.probe_ms);
  fmt::print("(short command goal: p95 below 250 ms)\n");
  fmt::print("removing the generated files ...\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0. That gives 2,000 sessions whose files hold at most a
  // summary line, and an empty history.jsonl.
  const uint64_t total_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  return run(total_mb);
}
