#!/usr/bin/env bash
# Terminal output benchmark (see bench/terminal_output.mjs).
#   bench/terminal_output.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/xvfb.sh
node bench/terminal_output.mjs "${1:-build-bench}" "${2:-3}"
