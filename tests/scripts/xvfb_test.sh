#!/usr/bin/env bash
# scripts/xvfb.sh gives the shell that sources it a display that answers at once, also where
# display numbers look free here but are taken: an X server in another mount namespace that shares
# this network namespace (another sandbox or container on the machine) leaves no files in this
# /tmp, yet holds its display's abstract socket. When that shell ends, its server ends too.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Displays 0 to 120 taken as an unseen server takes them: their abstract sockets held, no file.
python3 -c '
import os, socket, sys, time
parent = int(sys.argv[2])
held = []
for n in range(121):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind("\0/tmp/.X11-unix/X%d" % n)
        s.listen(1)
        held.append((n, s))
    except OSError:
        s.close()  # a server of this machine has it already
with open(sys.argv[1], "w") as f:
    f.write(" ".join(str(n) for n, _ in held) + "\n")
while os.getppid() == parent:  # held while the test runs, and no longer
    time.sleep(0.5)
' "$scratch/held" $$ &
holder=$!
for _ in $(seq 1 100); do
  [ -s "$scratch/held" ] && break
  sleep 0.1
done
[ -s "$scratch/held" ] || { echo "FAIL: the sockets were not held" >&2; exit 1; }
held=" $(cat "$scratch/held") "

(
  unset DISPLAY WAYLAND_DISPLAY
  # shellcheck source=../../scripts/xvfb.sh
  source "$root/scripts/xvfb.sh" > /dev/null
  echo "$DISPLAY ${CORVEL_XVFB_PID:-}" > "$scratch/display"
  timeout 10 xwininfo -root > /dev/null 2>&1 || echo "no answer" > "$scratch/answer"
) || fail "sourcing scripts/xvfb.sh failed (status $?)"

read -r display server < "$scratch/display" || true
[ -n "${display:-}" ] || fail "no display was named"
[[ "$held" != *" ${display#:} "* ]] || fail "display $display is taken, yet was named"
[ ! -e "$scratch/answer" ] || fail "display $display does not answer right after sourcing"
if [ -n "${server:-}" ]; then
  for _ in $(seq 1 50); do
    kill -0 "$server" 2> /dev/null || break
    sleep 0.1
  done
  ! kill -0 "$server" 2> /dev/null || fail "the server of $display outlived the shell that started it"
else
  fail "no server was started"
fi

[ "$failures" -eq 0 ] || { echo "xvfb test: $failures failures" >&2; exit 1; }
echo "xvfb test: passed ($display)"
