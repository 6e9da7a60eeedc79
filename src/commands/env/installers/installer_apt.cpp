/*
 * Builds and runs the apt-get install command line through pkexec, using program paths from
 * installer_settings, and joins package names for messages.
 */
#include "commands/env/installers/installer_apt.h"

#include "commands/env/installers/installer_settings.h"

namespace corvel::env {

std::vector<std::string> apt_install_args(const std::filesystem::path& apt_get,
                                          std::span<const std::string_view> packages) {
  // With apt_get "/usr/bin/apt-get" and packages {"git"}, the result is {"/usr/bin/apt-get",
  // "install", "-y", "git"}; "-y" answers apt-get's confirmation in advance.
  std::vector<std::string> args = {apt_get.string(), "install", "-y"};
  for (std::string_view package : packages) args.emplace_back(package);
  return args;
}

Result<platform::ProcessOutput> run_apt_install(std::span<const std::string_view> packages) {
  const InstallerSettings settings = installer_settings();
  platform::ProcessSpec spec;
  spec.program = settings.pkexec;
  spec.args = apt_install_args(settings.apt_get, packages);
  return platform::run_process(spec);
}

std::string package_list(std::span<const std::string_view> packages) {
  std::string list;
  for (std::string_view package : packages) {
    // PYTHON_PACKAGES gives "python3 python3-pip python3-venv"; an empty span gives an empty
    // string.
    if (!list.empty()) list += ' ';
    list += package;
  }
  return list;
}

}  // namespace corvel::env
