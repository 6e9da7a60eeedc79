// One lock per kind of installation, shared by every command that installs: two installs of
// one kind never run at the same time, installs of different kinds may.
#pragma once

#include <mutex>

namespace corvel::env {

enum class InstallKind { SystemInstaller, NpmGlobal, PipPackage };

std::mutex& install_lock(InstallKind kind);

}  // namespace corvel::env
