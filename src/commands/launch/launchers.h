// The console window and the local desktop front ends that the launch page starts: the two
// commands and the pieces they are built from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::launch {

// The terminal program that opens a visible console window: x-terminal-emulator on the
// process PATH, else $TERMINAL when set, else the bare name (whose start then fails).
std::filesystem::path terminal_program();

// The text as one POSIX single-quoted word: each apostrophe becomes '\''.
std::string posix_quote(std::string_view text);

// The script the console's shell runs: the folder change, then the command line unchanged on
// its own line(s), then the shell again so the window stays open. An empty command gives the
// folder change and the shell alone. When the folder change fails the command does not run
// and the shell starts at once, with the error on screen.
std::string console_script(std::string_view folder, std::string_view command,
                           std::string_view shell);

// The file name of the AionUi program inside its folder.
inline constexpr std::string_view kAionUiExecutable = "AionUi";

// The program that launching "aionui" with `path` starts: the folder joined with the
// executable's name when that exists (links followed), else `path` itself; always a path,
// never looked up on PATH.
std::filesystem::path aionui_program(const std::string& path);

// Opens a console window in the folder, running the command there (none when empty), with the
// agent's variables on top of this process's environment when an agent is given.
Status open_terminal_in_path(const std::string& path, const std::string& command,
                             const std::optional<std::string>& agent);
// Starts the local desktop front end of that name ("claudecodeui" or "aionui") from `path`.
Status launch_desktop_service(const std::string& name, const std::string& path);

}  // namespace corvel::launch
