#!/usr/bin/env bash
# Builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_TESTS=OFF \
  -DCORVEL_SANITIZE=OFF -DCORVEL_AUTOMATION=OFF -DCORVEL_SETTINGS_FILE="$PWD/config/settings.json" > /dev/null
cmake --build build --target corvel-agent
# shellcheck source=xvfb.sh
source scripts/xvfb.sh
exec_status=0
./build/src/corvel-agent || exec_status=$?
exit $exec_status
