#!/usr/bin/env bash
# The release application's own window frame under a virtual display: a drag on the bottom-right
# corner resizes the main window, and with close-behavior "exit" a click on the close caption
# button ends the process with status 0.
#   window-frame.sh <vestral-desktop>
set -euo pipefail
source "$(dirname "$0")/end-group.sh"
exe=$1
home=$(mktemp -d)
runtime=$(mktemp -d)
chmod 700 "$runtime"
printf 'exit' >"$home/close-behavior"
xvfb=
# Only the process group this script started.
cleanup() { end_group_then_remove "$xvfb" "$home" "$runtime"; }
trap cleanup EXIT

# One display for the application and the pointer; the inner script reports the app's status.
VESTRAL_HOME=$home XDG_RUNTIME_DIR=$runtime XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config NO_AT_BRIDGE=1 setsid xvfb-run -a -s '-screen 0 1600x1200x24' bash -c '
  set -u
  "$0" >/dev/null 2>&1 &
  app=$!
  for _ in $(seq 1 300); do
    grep -q "stage: frontend stage=first_screen_ready" "$VESTRAL_HOME/desktop.log" 2>/dev/null && break
    sleep 0.1
  done
  win=""
  for _ in $(seq 1 100); do
    win=$(xdotool search --onlyvisible --name "^Vestral Desktop$" 2>/dev/null | head -1) && [[ -n $win ]] && break
    sleep 0.1
  done
  [[ -n $win ]] || { echo "no main window"; kill $app; exit 1; }
  size() { xwininfo -id "$win" | awk "/Width:/{w=\$2} /Height:/{h=\$2} END{print w, h}"; }
  read -r w0 h0 < <(size)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + w0 - 2)) $((Y + h0 - 2)) sleep 0.3 mousedown 1 sleep 0.2 \
    mousemove $((X + w0 + 60)) $((Y + h0 + 40)) sleep 0.2 mousemove $((X + w0 + 120)) $((Y + h0 + 80)) sleep 0.3 mouseup 1
  sleep 0.5
  read -r w1 h1 < <(size)
  echo "resized from ${w0}x${h0} to ${w1}x${h1}"
  if (( w1 <= w0 || h1 <= h0 )); then kill $app; exit 1; fi
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # The close caption button: the last 46 pixels of the 44-pixel title bar.
  xdotool mousemove $((X + WIDTH - 23)) $((Y + 22)) sleep 0.3 click 1
  for _ in $(seq 1 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
  if kill -0 $app 2>/dev/null; then echo "still running after the close click"; kill $app; exit 1; fi
  wait $app
  status=$?
  echo "ended with status $status"
  exit $status
' "$exe" &
xvfb=$!
wait "$xvfb"
