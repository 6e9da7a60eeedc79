#!/usr/bin/env bash
# Builds everything and runs every test: C++ (CTest), front end (Vitest), end to end in the
# real window (WebKitWebDriver under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== Format"
# The C++ sources as the project's .clang-format lays them out (clang-format 14, Debian's).
git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' |
  xargs -0 clang-format --dry-run -Werror

jobs=$(nproc)
# The test settings, with the public key of an update-signing key pair made for this build folder.
settings=$(tests/package/test_settings.sh build-test)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVEL_SANITIZE=ON \
  -DCORVEL_AUTOMATION=ON -DCORVEL_TESTS=ON -DCORVEL_BUILD_FRONTEND=ON \
  -DCORVEL_SETTINGS_FILE="$settings" > /dev/null
cmake --build build-test -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
# The suppressions silence reports that are not faults of this program (see the file).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp}

echo "== C++ tests"
(cd build-test && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== Front-end tests"
(cd frontend && npm run --silent typecheck && npm run --silent lint && npm test --silent)

echo "== Package"
# The release build (build-package-test) as scripts/package.sh makes it, checked; the end-to-end
# update test installs it.
tests/package/package_test.sh build-test build-test/package-out
export CORVEL_UPDATE_PACKAGE="$PWD/build-test/package-out"

echo "== End-to-end tests"
# shellcheck source=xvfb.sh
source scripts/xvfb.sh
# Several checkouts on one machine share the fake service's port: CORVEL_E2E_LOCK names a lock
# file that serialises their end-to-end runs.
lock=()
[ -z "${CORVEL_E2E_LOCK:-}" ] || lock=(flock "$CORVEL_E2E_LOCK")
CORVEL_APP_BINARY="$PWD/build-test/src/corvel-agent" "${lock[@]}" node --test --test-concurrency=1 tests/e2e/
