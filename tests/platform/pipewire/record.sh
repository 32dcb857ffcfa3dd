#!/usr/bin/env bash
# Recordings with `quorella record` against the private PipeWire of the PipeWire suite (its pulse
# server: PULSE_SERVER is set by the caller): the microphones listed, both voices in the MP3, the
# chosen microphone unplugged and plugged back, a new default input followed, and the system
# audio following a switch of the default output.
# Usage: record.sh QUORELLA WORKDIR
set -euo pipefail
quorella=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/server.sh"
export XDG_DATA_HOME=$work/data
mkdir -p "$XDG_DATA_HOME"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Spanish speech padded with silence, as raw mono float32le 48 kHz: NAME TEXT LEAD TOTAL [VOICE]
speech() {
  espeak-ng -v "${5:-es}" -s 150 -w "$work/$1.wav" "$2"
  local len
  len=$(soxi -D "$work/$1.wav")
  sox "$work/$1.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/$1.raw" \
    pad "$3" "$(awk -v t="$4" -v l="$3" -v s="$len" 'BEGIN { print t - l - s }')"
}
silence() { sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/$1.raw" trim 0 "$2"; }
rms_db() { sox "$1" -n trim "$2" "=$3" stats 2>&1 | awk '/RMS lev dB/ {print $4}'; }
louder_than() {  # A B [MARGIN]: level A (dB) above level B by more than MARGIN dB ("-inf" is silence)
  awk -v a="$1" -v b="$2" -v m="${3:-0}" 'BEGIN { if (a == "-inf") exit 1; if (b == "-inf") b = -200; exit !(a + 0 > b + m) }'
}
onset() {  # FILE FROM TO: the first quarter second that gets loud, -1 when none
  local t
  for t in $(seq "$2" 0.25 "$3"); do
    if louder_than "$(rms_db "$1" "$t" "$(awk -v t="$t" 'BEGIN { print t + 0.25 }')")" -40; then echo "$t"; return; fi
  done
  echo -1
}
at() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

start_record() {  # NAME ARGS...: sets REC_PID, REC_LOG, REC_OUT
  REC_LOG=$work/rec-$1.log
  REC_OUT=$work/rec-$1.json
  shift
  "$quorella" record "$@" >"$REC_OUT" 2>"$REC_LOG" &
  REC_PID=$!
}
wait_log() {  # TEXT SECONDS
  local deadline=$(( $(date +%s) + $2 ))
  while [ "$(date +%s)" -le $deadline ]; do
    grep -qF -- "$1" "$REC_LOG" && return 0
    kill -0 "$REC_PID" 2>/dev/null || { grep -qF -- "$1" "$REC_LOG"; return; }
    sleep 0.05
  done
  return 1
}
finish_record() {
  if ! wait "$REC_PID"; then fail "$1: quorella record failed: $(cat "$REC_LOG")"; return 1; fi
  grep -q '"bytes":[1-9]' "$REC_OUT" || { fail "$1: no Finished record: $(cat "$REC_OUT")"; return 1; }
}
decode() {
  local id
  id=$(sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' "$REC_OUT")
  mpg123 -q -w "$work/$1.wav" "$XDG_DATA_HOME/com.quorella.desktop/recordings/$id.mp3"
}

# The microphone speaks 6 s after the feeders start, the system audio 12 s later: the recording
# (started 3 s after the feeders) may take a while to open on a loaded machine.
speech mic_words "Buenos días a todos, empezamos la reunión de hoy." 6 40
speech sys_words "Gracias, desde la oficina de Valencia os escuchamos bien." 18 40 es+f3
speech talk "Este es el audio de los auriculares, que también se graba." 0 6
for i in 1 2 3 4 5; do cat "$work/talk.raw"; done >"$work/talk_loop.raw"
silence quiet 40

echo "--- the microphones, without monitors"
if "$quorella" devices --json >"$work/devices.json" 2>"$work/devices.log"; then
  grep -q '"id":"pulse:mic1","name":"USB Microphone","isDefault":true' "$work/devices.json" \
    && ! grep -q 'monitor' "$work/devices.json" && pass "devices: the virtual microphone, default first" \
    || fail "devices listing: $(cat "$work/devices.json")"
else
  fail "quorella devices: $(cat "$work/devices.log")"
fi

echo "--- a recording holds the microphone and the system audio"
pw_feed mic1_feed "$work/mic_words.raw"
pw_feed meeting "$work/sys_words.raw"
sleep 3
start_record both --seconds 24 --no-trim
finish_record both && {
  decode both
  t0=$(onset "$work/both.wav" 0 10)
  t1=$(onset "$work/both.wav" "$(at "$t0" 6)" "$(at "$t0" 16)")
  mic=$(rms_db "$work/both.wav" "$(at "$t0" 0.3)" "$(at "$t0" 2.5)")
  gap=$(rms_db "$work/both.wav" "$(at "$t0" 5)" "$(at "$t1" -1)")
  sys=$(rms_db "$work/both.wav" "$(at "$t1" 0.3)" "$(at "$t1" 2.5)")
  echo "microphone speech at ${t0} s, system speech at ${t1} s; RMS dB: microphone $mic, between $gap, system $sys"
  if [ "$t0" != -1 ] && [ "$t1" != -1 ] && louder_than "$mic" -35 && louder_than "$sys" -35 \
    && louder_than "$mic" "$gap" 20 && louder_than "$sys" "$gap" 20; then
    pass "both speakers are in the file"
  else
    fail "speech missing from the recording: $(cat "$REC_LOG")"
  fi
  grep -qF "y el audio del sistema" "$REC_LOG" && pass "system audio running" || fail "system audio did not start: $(cat "$REC_LOG")"
}
pw_stop_feeders

echo "--- unplugging the chosen microphone never stops the recording"
pw_feed mic1_feed "$work/quiet.raw"
pw_feed mic2_feed "$work/quiet.raw"
pw_feed meeting "$work/quiet.raw"
sleep 3
start_record unplug --microphone pulse:mic2 --no-system-audio --seconds 14
if wait_log "Grabando con Webcam Microphone" 10; then
  sleep 1
  pactl unload-module "$(pw_mic_module mic2)"
  wait_log "Webcam Microphone dejó de responder. Seguimos intentando con lo que haya conectado." 6 \
    && pass "lost device announced" || fail "no 'dejó de responder' notice: $(cat "$REC_LOG")"
  wait_log "Volvimos a grabar con USB Microphone." 6 && pass "fell back to the default" || fail "no fallback notice"
  pw_plug_mic mic2 "Webcam Microphone"
  wait_log "Ahora se graba con Webcam Microphone." 6 && pass "back on the chosen microphone" || fail "did not return to the choice"
else
  fail "recording did not start: $(cat "$REC_LOG")"
fi
finish_record unplug && pass "recording ran to its end"

echo "--- with no choice, a new default input moves the recording"
start_record follow --no-system-audio --seconds 8
if wait_log "Grabando con USB Microphone" 10; then
  sleep 1
  pactl set-default-source mic2
  wait_log "Ahora se graba con Webcam Microphone." 5 && pass "followed the default input" || fail "did not follow the default: $(cat "$REC_LOG")"
fi
finish_record follow || true
pactl set-default-source mic1
pw_stop_feeders

echo "--- switching the default sink moves the system audio"
pw_feed mic1_feed "$work/quiet.raw"
pw_feed meeting "$work/quiet.raw"
pw_feed headphones "$work/talk_loop.raw"
sleep 3
start_record switch --no-trim --seconds 9
if wait_log "y el audio del sistema" 10; then
  sleep 2.5
  pactl set-default-sink headphones
  wait_log "Cambiaste la salida de audio, seguimos grabando por la nueva." 5 \
    && pass "output change announced" || fail "no output change notice: $(cat "$REC_LOG")"
else
  fail "recording did not start: $(cat "$REC_LOG")"
fi
if finish_record switch; then
  decode switch
  old=$(rms_db "$work/switch.wav" 0.5 2.3); new=$(rms_db "$work/switch.wav" 4.5 8)
  echo "RMS dB: before the switch $old, after $new"
  louder_than "$new" -35 && louder_than "$new" "$old" 20 && pass "the new output is in the file" || fail "new output not recorded"
fi
pw_stop_feeders

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all PipeWire recording checks passed"
