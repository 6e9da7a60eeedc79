#!/usr/bin/env bash
# Start-up benchmark: time from process start to the page's first request, and resident memory
# (the process and the web engine's processes) one second later, for the application and for a
# bare WebKitGTK window that loads the same built page. Prints medians and the ratios.
#   bench/startup.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
source scripts/xvfb.sh
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

measure() {
  local start out first rss early
  start=$(date +%s%N)
  # Wall-clock ns, the same clock the programs print.
  out=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" "$@" 2>/dev/null)
  first=$(sed -n 's/^first_request_ns=//p' <<<"$out")
  rss=$(sed -n 's/^rss_kib=//p' <<<"$out")
  early=$(sed -n 's/^rss_at_first_request_kib=//p' <<<"$out")
  echo "$(( (first - start) / 1000000 )) $early $rss"
}

app_ms=() app_early=() app_kib=() bare_ms=() bare_early=() bare_kib=()
for ((i = 0; i < runs; i++)); do
  read -r ms early kib < <(measure "$build/bench/startup_app")
  app_ms+=("$ms") app_early+=("$early") app_kib+=("$kib")
  read -r ms early kib < <(measure "$build/bench/startup_bare_window" "$build/frontend-dist")
  bare_ms+=("$ms") bare_early+=("$early") bare_kib+=("$kib")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
am=$(median "${app_ms[@]}") bm=$(median "${bare_ms[@]}")
ak=$(median "${app_kib[@]}") bk=$(median "${bare_kib[@]}")
ae=$(median "${app_early[@]}") be=$(median "${bare_early[@]}")
echo "runs: $runs"
echo "first request: app ${am} ms, bare window ${bm} ms, ratio $(awk -v a="$am" -v b="$bm" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.15)"
echo "resident memory at the first request: app ${ae} KiB, bare window ${be} KiB, ratio $(awk -v a="$ae" -v b="$be" 'BEGIN {printf "%.2f", a / b}') (goal <= 1.15)"
echo "resident memory 1 s later: app ${ak} KiB, bare window ${bk} KiB, ratio $(awk -v a="$ak" -v b="$bk" 'BEGIN {printf "%.2f", a / b}') (the app's page has rendered real replies by then)"
