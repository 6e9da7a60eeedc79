# Sourced: gives this shell a display, starting Xvfb when there is none. Xvfb picks the display
# itself (-displayfd) and names it once it takes connections: a number taken by a server this shell
# cannot see (one in another mount namespace holds its abstract socket, leaving no file in this
# /tmp) is passed over, and nothing that follows starts before the server answers.
if [ -z "${DISPLAY:-}" ]; then
  corvel_display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$corvel_display_file" > /dev/null 2>&1 &
  CORVEL_XVFB_PID=$!
  trap 'kill $CORVEL_XVFB_PID 2>/dev/null || true' EXIT
  corvel_display=""
  for _ in $(seq 1 300); do
    # The number comes in one line; a line without its end is not whole yet.
    if IFS= read -r corvel_display < "$corvel_display_file" && [ -n "$corvel_display" ]; then
      break
    fi
    corvel_display=""
    kill -0 "$CORVEL_XVFB_PID" 2> /dev/null || break
    sleep 0.1
  done
  rm -f "$corvel_display_file"
  if [ -z "$corvel_display" ]; then
    echo "No display found, and Xvfb did not start one within 30 s" >&2
    return 1
  fi
  export DISPLAY=":$corvel_display"
  echo "No display found: started Xvfb on $DISPLAY"
fi
