# Sourced: gives this shell a display, starting Xvfb when there is none.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp > /dev/null 2>&1 &
      CORVEL_XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
      done
      echo "No display found: started Xvfb on $DISPLAY"
      trap 'kill $CORVEL_XVFB_PID 2>/dev/null || true' EXIT
      break
    fi
  done
fi
