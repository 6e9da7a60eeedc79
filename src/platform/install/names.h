// The names an install gives the files it keeps beside a user's: hidden ones while it runs
// (".<name>.unpacking-<pid>-XXXXXX" for new content, ".<name>.replaced-<pid>-XXXXXX" for a
// roll-back copy) and visible ones for what a roll back keeps beside a path
// ("SKILL.before-install-20261217-140533.md"); and the checks of the paths a record names.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::platform::install {

inline constexpr std::string_view kReplacedMarker = ".replaced";
inline constexpr std::string_view kUnpackingMarker = ".unpacking";

// A new hidden file's path beside `path` with the marker, this process's pid and a random suffix
// (making it with O_EXCL tells when the name is taken). A name too long for the system's limit
// (255 bytes) has its <name> part cut at a UTF-8 character boundary and followed by "~" and 16
// hexadecimal digits of a hash of the whole name.
std::filesystem::path hidden_path(const std::filesystem::path& path, std::string_view marker);

// Whether `hidden` is a name the program gives a hidden file beside `path` with the marker and
// the pid.
bool is_hidden_of(const std::filesystem::path& hidden, const std::filesystem::path& path,
                  std::string_view marker, pid_t pid);

// The <name> part of a hidden file's name of the program's form with the marker and the pid
// (".<name><marker>-<pid>-XXXXXX"); for a name cut to fit the limit, the cut name with "~" and
// its hash. None for a name of another form.
std::optional<std::string> hidden_form(std::string_view name, std::string_view marker, pid_t pid);

// The path whose hidden file `hidden` is (by its name), when its name tells it whole (a name cut
// to fit the limit does not).
std::optional<std::filesystem::path> path_of_hidden(const std::filesystem::path& hidden,
                                                    std::string_view marker, pid_t pid);

// What a roll back keeps beside a path, and the name it gets there: the path's name with
// ".<label>-<local time of `when`>" before its extension ("SKILL.md" gives
// "SKILL.before-install-20261217-140533.md", ".env" gives ".env.before-install-…"), and "-2",
// "-3", … after the time for the n-th try; cut to fit the system's limit on names.
inline constexpr std::string_view kBeforeInstall = "before-install";
inline constexpr std::string_view kDuringInstall = "during-install";
std::string kept_name(std::string_view name, std::string_view label, std::time_t when, int n);

// An absolute path without ".", ".." or empty parts.
bool is_plain_absolute(const std::filesystem::path& path);

}  // namespace corvel::platform::install
