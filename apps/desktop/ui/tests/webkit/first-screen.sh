#!/usr/bin/env bash
# The release application in WebKitGTK under a virtual display: the main page must report its
# first screen and log no front-end error. Prints the first-screen record.
#   first-screen.sh <vestral-desktop>
set -euo pipefail
source "$(dirname "$0")/end-group.sh"
exe=$1
home=$(mktemp -d)
runtime=$(mktemp -d)
chmod 700 "$runtime"
app=
# Only the process group this script started.
cleanup() { end_group_then_remove "$app" "$home" "$runtime"; }
trap cleanup EXIT

VESTRAL_HOME=$home XDG_RUNTIME_DIR=$runtime XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config NO_AT_BRIDGE=1 setsid xvfb-run -a "$exe" >/dev/null 2>&1 &
app=$!
log=$home/desktop.log
for _ in $(seq 1 300); do
  if grep -q 'stage: frontend stage=first_screen_ready' "$log" 2>/dev/null; then break; fi
  sleep 0.1
done
# The overlays report on their own schedule; give them their turn before judging the log.
for _ in $(seq 1 100); do
  if grep -q 'stage=live_overlay_ready' "$log" 2>/dev/null && grep -q 'stage=dictation_overlay_ready' "$log"; then break; fi
  sleep 0.1
done
if ! grep 'stage: frontend stage=first_screen_ready' "$log" 2>/dev/null; then
  echo "no first-screen record; desktop.log:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
fi
# This build trusts no catalogue, so the catalogue read fails and says so; nothing else may.
if grep 'ui_error' "$log" | grep -v -E 'source=(models\.catalog|daemon\.refreshModels) message=Could not (read the model catalog|refresh the model list)\.'; then
  echo "the pages logged front-end errors" >&2
  exit 1
fi
