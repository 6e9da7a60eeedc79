// Installs that must end whole when the program ends. An install that writes into the user's
// folders holds an InstallActivity while it runs; when the program is asked to end (its window
// closed, the desktop session ending), request_install_stop() makes each running install stop at
// its next block of data and take back what it wrote (one that has begun to commit finishes),
// and wait_for_installs() lets the process end once they have.
#pragma once

#include <chrono>
#include <string_view>

namespace corvel::platform {

// The text of an install stopped because the program ends.
inline constexpr std::string_view kInstallStoppedText =
    "Skill install stopped: the program is closing";

// Every running install stops at its next block of data and rolls back; installs that start
// afterwards fail at once. Cannot be undone.
void request_install_stop();
bool install_stop_requested();

// Waits until no install runs, at most `limit`; true when none does.
bool wait_for_installs(std::chrono::milliseconds limit);

// One running install, counted from construction to destruction.
class InstallActivity {
 public:
  InstallActivity();
  ~InstallActivity();
  InstallActivity(const InstallActivity&) = delete;
  InstallActivity& operator=(const InstallActivity&) = delete;
};

}  // namespace corvel::platform
