#!/usr/bin/env bash
# The release application in WebKitGTK under a virtual display, dictating: the tiny checkpoint
# installed through the kernel, the chord held with xdotool, a fixture clip said into the FIFO
# microphone of a private PulseAudio, and the kernel's text typed into the focused X text field.
# Prints what the field received.
#   dictation.sh <vestral-desktop> <x11 text target> <tiny-whisper folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/end-group.sh"
work=$(mktemp -d)
mkdir -p "$work/home" "$work/runtime" "$work/pulse/runtime" "$work/pulse/home"
chmod 700 "$work/runtime" "$work/pulse/runtime"
printf '{"download_source":{"mode":"pinned","source":"hf"}}' >"$work/home/config.json"
: >"$work/home/onboarding-complete"
group=
# Only the process group this script started.
cleanup() { end_group_then_remove "$group" "$work"; }
trap cleanup EXIT

VESTRAL_HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config NO_AT_BRIDGE=1 PULSE_SERVER=unix:$work/pulse/runtime/pulse/native \
  setsid xvfb-run -a bash -c '
  set -u
  exe=$1 target=$2 model=$3 here=$4 work=$5
  log=$VESTRAL_HOME/desktop.log
  # until <tenths of a second> <command…>: true once the command succeeds within the limit.
  until_true() { local n=$1; shift; for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done; return 1; }
  fail() { echo "$1"; [[ -f $log ]] && tail -20 "$log"; exit 1; }
  kernel_url() { grep -o "serving http://[0-9.:]*" "$VESTRAL_HOME/daemon.log" 2>/dev/null | tail -1 | cut -d" " -f2; }
  kernel_up() { [[ -n $(kernel_url) ]] && curl -sf "$(kernel_url)/health" >/dev/null; }
  model_resident() { curl -sf "$(kernel_url)/health" | grep -q "\"model_resident\":true"; }
  presses() { grep -c "stage: pill stage=press" "$log" 2>/dev/null || true; }
  pressed_since() { (( $(presses) > $1 )); }

  printf "%s\n" "load-module module-native-protocol-unix auth-anonymous=1" \
    "load-module module-pipe-source source_name=mic file=$work/pulse/mic.fifo format=s16le rate=16000 channels=1" \
    "set-default-source mic" >"$work/pulse/test.pa"
  XDG_RUNTIME_DIR=$work/pulse/runtime HOME=$work/pulse/home pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --log-target=file:$work/pulse/log -F "$work/pulse/test.pa" &
  until_true 300 pactl info >/dev/null 2>&1 || fail "the private PulseAudio server did not start"

  # First run: the checkpoint goes in through the kernel importer; the next run finds it installed
  # and makes it the default.
  "$exe" >/dev/null 2>&1 &
  app=$!
  until_true 600 kernel_up || fail "no kernel"
  curl -sf -X POST -H "Content-Type: application/json" -d "{\"path\":\"$model\"}" "$(kernel_url)/v1/models/local/import" >/dev/null ||
    fail "the import failed"
  old_kernel=$(grep -o "(pid [0-9]*" "$VESTRAL_HOME/daemon.log" | tail -1 | cut -d" " -f2)
  kill $app
  wait $app || true
  until_true 300 bash -c "! kill -0 $old_kernel 2>/dev/null" || fail "the first kernel did not end"
  : >"$VESTRAL_HOME/daemon.log"
  "$exe" >/dev/null 2>&1 &
  app=$!
  until_true 600 kernel_up || fail "no kernel after the restart"
  until_true 900 model_resident || fail "the model did not load"

  "$target" >"$work/typed" &
  until_true 300 grep -q "^ready$" "$work/typed" || fail "the text field did not start"
  # The chord goes down until the page reports the press: its hotkey may still be registering.
  pressed=0
  for _ in $(seq 1 30); do
    before=$(presses)
    xdotool keydown Control_L keydown Super_L
    if until_true 50 pressed_since "$before"; then pressed=1; break; fi
    xdotool keyup Super_L keyup Control_L
    sleep 1
  done
  (( pressed )) || fail "the chord never started dictation"
  "$here/fifo_microphone.py" "$work/pulse/mic.fifo" "$model/samples/s1_digits.wav"
  xdotool keyup Super_L keyup Control_L
  expected=$(python3 -c "import json,sys; print(next(json.loads(l)[\"text\"] for l in open(sys.argv[1]) if json.loads(l)[\"file\"] == \"s1_digits.wav\"))" \
    "$model/samples/transcripts.jsonl")
  typed() { sed 1d "$work/typed"; }
  is_expected() { [[ $(typed) == "$expected" ]]; }
  until_true 900 is_expected || fail "the field received \"$(typed)\", not \"$expected\""
  echo "typed: $(typed)"
' bash "$1" "$2" "$3" "$here" "$work" &
group=$!
wait "$group"
