/*
 * Runs npm or pip once per configured mirror, in list order, stopping at the first run that exits
 * with code 0. mirror_attempts pairs each mirror with its argument list, and run_pass executes
 * them and gathers one failure line per mirror. The install functions turn a pass into success
 * text or, through all_failed and format_mirror_failures, into a bulleted error listing every
 * mirror tried. The uv install makes a second pass through python -m pip before it gives up.
 */
#include "commands/env/package_installs.h"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>

#include "commands/env/path_upkeep.h"
#include "common/settings.h"
#include "common/strings.h"
#include "platform/path_env.h"

namespace corvel::env {

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// pip's own switch for distributions that mark their Python as externally managed; given to
// the pip child alone, never to this process.
const Env kPipEnv = {{"PIP_BREAK_SYSTEM_PACKAGES", "1"}};

// The outcome of one pass: the mirror whose run succeeded, or otherwise one failure line per
// attempt, in attempt order.
struct PassResult {
  std::optional<std::string> mirror;  // the mirror that worked
  std::vector<std::string> failures;
};

// A run that cannot start adds "mirror: error" and moves on to the next mirror. A nonzero exit
// adds, for example, "M (exit code 1): boom" for standard error "boom", with no ": detail" part
// when both outputs are empty. An empty attempt list yields no mirror and no failures.
PassResult run_pass(const std::string& tool, const std::vector<MirrorAttempt>& attempts,
                    const Env& env) {
  PassResult result;
  for (const MirrorAttempt& attempt : attempts) {
    platform::ProcessSpec spec;
    spec.program = tool;
    spec.args = attempt.args;
    spec.env = env;
    auto output = platform::run_process(spec);
    if (!output) {
      result.failures.push_back(fmt::format("{}: {}", attempt.mirror, output.error()));
      continue;
    }
    if (output->success()) {
      result.mirror = attempt.mirror;
      // Failures from earlier mirrors are dropped once one succeeds, so a successful pass carries
      // none.
      result.failures.clear();
      return result;
    }
    const std::string detail = command_failure_detail(*output);
    result.failures.push_back(fmt::format("{} (exit code {}){}", attempt.mirror, output->exit_code,
                                          detail.empty() ? "" : ": " + detail));
  }
  return result;
}

std::string all_failed(std::string_view head, const std::vector<std::string>& failures) {
  return fmt::format("{} Tried domestic mirrors:\n{}", head, format_mirror_failures(failures));
}

// The first of the names found on the process PATH; the first name when none is, so that
// the run reports the missing program.
std::string first_on_path(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (platform::find_program(name)) return name;
  }
  return *names.begin();
}

}  // namespace

std::span<const std::string_view> npm_registry_mirrors() {
  return settings::npm_mirrors;
}
std::span<const std::string_view> pypi_index_mirrors() {
  return settings::pip_mirrors;
}

// For package P and mirror M, npm_install_args gives install -g P --registry=M. The builder is
// called once per mirror with nothing filtered, so duplicate mirrors give duplicate attempts.
std::vector<MirrorAttempt> mirror_attempts(std::span<const std::string_view> mirrors,
                                           std::string_view package, const ArgsBuilder& build) {
  std::vector<MirrorAttempt> attempts;
  attempts.reserve(mirrors.size());
  for (std::string_view mirror : mirrors) {
    attempts.push_back(MirrorAttempt{std::string(mirror), build(package, mirror)});
  }
  return attempts;
}

std::vector<std::string> npm_install_args(std::string_view package, std::string_view mirror) {
  return {"install", "-g", std::string(package), fmt::format("--registry={}", mirror)};
}

std::vector<std::string> pip_install_args(std::string_view package, std::string_view mirror) {
  return {"install", "--user", std::string(package), "-i", std::string(mirror)};
}

std::vector<std::string> python_pip_install_args(std::string_view package,
                                                 std::string_view mirror) {
  return {"-m", "pip", "install", "--user", std::string(package), "-i", std::string(mirror)};
}

std::string format_mirror_failures(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    // For lines a and b the result is "- a" followed by "- b" on the next line; no lines give
    // empty text.
    if (!out.empty()) out += '\n';
    out += "- ";
    out += line;
  }
  return out;
}

std::string command_failure_detail(const platform::ProcessOutput& output) {
  std::string detail = trim_copy(utf8_lossy(output.err));
  if (detail.empty()) detail = trim_copy(utf8_lossy(output.out));
  return detail;
}

Result<std::string> install_npm_global(const std::string& package) {
  const PassResult pass =
      run_pass("npm", mirror_attempts(npm_registry_mirrors(), package, npm_install_args), {});
  if (pass.mirror) {
    return fmt::format("Successfully installed npm package: {} via {}", package, *pass.mirror);
  }
  return fail(all_failed(
      fmt::format("npm install -g {} failed with all configured domestic mirrors.", package),
      pass.failures));
}

Result<std::string> install_uv_with_pip() {
  constexpr std::string_view kPackage = "uv";
  const auto succeeded = [&](const std::string& mirror) {
    return add_python_scripts_to_user_path(
        fmt::format("Successfully installed pip package: {} via {}", kPackage, mirror));
  };

  // kPipEnv goes to both pip passes. Whichever of pip or pip3 is found first on PATH runs this
  // pass.
  const PassResult pip =
      run_pass(first_on_path({"pip", "pip3"}),
               mirror_attempts(pypi_index_mirrors(), kPackage, pip_install_args), kPipEnv);
  if (pip.mirror) return succeeded(*pip.mirror);
  const std::string first = all_failed(
      fmt::format("{} install {} failed with all configured domestic mirrors.", "pip", kPackage),
      pip.failures);

  // Reached only after every pip mirror failed; it walks the same mirror list again through the
  // Python interpreter, using the -m pip form.
  const PassResult python =
      run_pass(first_on_path({"python", "python3"}),
               mirror_attempts(pypi_index_mirrors(), kPackage, python_pip_install_args), kPipEnv);
  if (python.mirror) return succeeded(*python.mirror);
  const std::string second = all_failed(
      fmt::format("python -m pip install {} failed with all configured domestic mirrors.",
                  kPackage),
      python.failures);
  // Both failure lists are kept, so the error shows every mirror of each pass.
  return fail(fmt::format("{}\npython -m pip fallback also failed:\n{}", first, second));
}

}  // namespace corvel::env
