// Fixtures for the session-history tests: a temporary home with Codex's and Claude Code's
// folders, session files written line by line, fixed file times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/temp_home.h"

namespace corvel::testing {

class SessionsTest : public TempHomeTest {
 protected:
  std::filesystem::path codex_dir() const { return home_ / ".codex"; }
  std::filesystem::path claude_dir() const { return home_ / ".claude"; }
  std::filesystem::path codex_root() const { return codex_dir() / "sessions"; }
  std::filesystem::path claude_root() const { return claude_dir() / "projects"; }

  // Writes the lines, each followed by "\n".
  static void write_lines(const std::filesystem::path& path,
                          std::initializer_list<std::string_view> lines) {
    std::string text;
    for (const auto line : lines) {
      text += line;
      text += '\n';
    }
    write_text(path, text);
  }

  // A Codex session file with its identifying first line.
  static void write_codex(const std::filesystem::path& path, std::string_view id,
                          std::string_view cwd) {
    write_lines(path, {R"({"type":"session_meta","payload":{"id":")" + std::string(id) +
                       R"(","cwd":")" + std::string(cwd) + R"("}})"});
  }

  // A Claude Code session file with its identifying first line.
  static void write_claude(const std::filesystem::path& path, std::string_view id,
                           std::string_view cwd) {
    write_lines(path, {R"({"type":"user","sessionId":")" + std::string(id) + R"(","cwd":")" +
                       std::string(cwd) + R"("})"});
  }

  // Sets the last write time (following links).
  static void set_mtime(const std::filesystem::path& path, time_t sec, long nsec = 0) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
};

}  // namespace corvel::testing
