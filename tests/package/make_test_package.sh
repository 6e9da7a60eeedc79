#!/usr/bin/env bash
# The release the tests install: scripts/package.sh at version 0.3.2 with the test build's
# settings, signed with the test build's key, built in build-package-test.
#   tests/package/make_test_package.sh <test build folder> <output folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: tests/package/make_test_package.sh <test build folder> <output folder>" >&2; exit 2; }
settings=$("$root/tests/package/test_settings.sh" "$1")
rm -rf "$2"
CORVEL_BUILD_DIR="$root/build-package-test" CORVEL_SETTINGS_FILE="$settings" \
  CORVEL_SIGNING_KEY="$(cd "$1" && pwd)/update-signing/test.key" CORVEL_VERSION=0.3.2 \
  "$root/scripts/package.sh" "$2" > /dev/null
