#!/usr/bin/env bash
# Large request benchmark (see bench/large_request.mjs).
#   bench/large_request.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/xvfb.sh
node bench/large_request.mjs "${1:-build-bench}" "${2:-5}"
