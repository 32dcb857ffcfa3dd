#!/usr/bin/env bash
# Whole recordings with `quorella record` against the private PulseAudio server of suite 30-audio
# (PULSE_SERVER is set, tests/platform/pulse/server.sh is sourced by the caller's environment).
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

# --- material: Spanish speech, padded with silence, as raw mono float32le 48 kHz --------------
speech() {  # NAME TEXT LEAD_SECONDS TOTAL_SECONDS [VOICE]
  espeak-ng -v "${5:-es}" -s 150 -w "$work/$1.wav" "$2"
  local len
  len=$(soxi -D "$work/$1.wav")
  sox "$work/$1.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/$1.raw" \
    pad "$3" "$(awk -v t="$4" -v l="$3" -v s="$len" 'BEGIN { print t - l - s }')"
}
silence() { sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/$1.raw" trim 0 "$2"; }

# RMS level (dB) of seconds FROM..TO of a decoded recording.
rms_db() { sox "$1" -n trim "$2" "=$3" stats 2>&1 | awk '/RMS lev dB/ {print $4}'; }
# louder_than A B [MARGIN]: level A (dB) is above level B by more than MARGIN dB ("-inf" is silence).
louder_than() {
  awk -v a="$1" -v b="$2" -v m="${3:-0}" 'BEGIN { if (a == "-inf") exit 1; if (b == "-inf") b = -200; exit !(a + 0 > b + m) }'
}
# The first time (s, in 0.25 s steps, from FROM to TO) at which a decoded recording gets loud.
onset() {  # FILE FROM TO
  local t
  for t in $(seq "$2" 0.25 "$3"); do
    if louder_than "$(rms_db "$1" "$t" "$(awk -v t="$t" 'BEGIN { print t + 0.25 }')")" -40; then echo "$t"; return; fi
  done
  echo -1
}
at() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

# Starts a recording in the background: ARGS...; sets REC_PID and REC_LOG / REC_OUT.
start_record() {
  REC_LOG=$work/rec-$1.log
  REC_OUT=$work/rec-$1.json
  shift
  "$quorella" record "$@" >"$REC_OUT" 2>"$REC_LOG" &
  REC_PID=$!
}
# Waits up to SECONDS for PATTERN (fixed text) in the recording's log.
wait_log() {
  local deadline=$(( $(date +%s%N) + ${2%.*} * 1000000000 ))
  while [ "$(date +%s%N)" -lt $deadline ]; do
    grep -qF -- "$1" "$REC_LOG" && return 0
    kill -0 "$REC_PID" 2>/dev/null || { grep -qF -- "$1" "$REC_LOG"; return; }
    sleep 0.02
  done
  return 1
}
finish_record() {  # waits for the recording; checks it ended with a Finished record
  if ! wait "$REC_PID"; then fail "$1: quorella record failed: $(cat "$REC_LOG")"; return 1; fi
  if ! grep -q '"bytes":[1-9]' "$REC_OUT"; then fail "$1: no Finished record: $(cat "$REC_OUT")"; return 1; fi
}
recording_id() { sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' "$REC_OUT"; }
decode() { mpg123 -q -w "$work/$1.wav" "$XDG_DATA_HOME/com.quorella.desktop/recordings/$(recording_id).mp3"; }
module_of() { pactl list short modules | awk -v n="source_name=$1" '$0 ~ n" " {print $1}'; }
plug_mic() {  # NAME DESCRIPTION FORMAT RATE CHANNELS
  local map=""
  [ "$5" = 1 ] && map="channel_map=mono master_channel_map=mono"
  # shellcheck disable=SC2086
  pactl load-module module-remap-source source_name=$1 master=$1_feed.monitor format=$3 rate=$4 channels=$5 $map \
    "source_properties=\"device.description='$2' device.class=sound\"" >/dev/null
}

speech mic_words "Buenos días a todos, empezamos la reunión de hoy." 4 40
speech sys_words "Gracias, desde la oficina de Valencia os escuchamos bien." 16 40 es+f3
speech talk "Este es el audio de los auriculares, que también se graba." 0 6
for i in 1 2 3 4 5; do cat "$work/talk.raw"; done >"$work/talk_loop.raw"
silence quiet 40
speech old_words "Hablo desde un micrófono antiguo de veinticuatro bits." 5 20

echo "--- a recording holds the microphone and the system audio"
# Both feeders start together: the microphone speaks 4 s in, the system audio 16 s in. Each
# voice is found by its own onset (the sources may start a little apart in the file).
pulse_feed mic1_feed "$work/mic_words.raw"
pulse_feed meeting "$work/sys_words.raw"
pulse_feed mic2_feed "$work/quiet.raw"
sleep 3
start_record both --seconds 22 --no-trim
finish_record both && {
  decode both
  t0=$(onset "$work/both.wav" 0 8)
  t1=$(onset "$work/both.wav" "$(at "$t0" 6)" "$(at "$t0" 16)")
  mic=$(rms_db "$work/both.wav" "$(at "$t0" 0.3)" "$(at "$t0" 2.5)")
  gap=$(rms_db "$work/both.wav" "$(at "$t0" 5)" "$(at "$t1" -1)")
  sys=$(rms_db "$work/both.wav" "$(at "$t1" 0.3)" "$(at "$t1" 2.5)")
  echo "microphone speech at ${t0} s, system speech at ${t1} s; RMS dB: microphone $mic, between $gap, system $sys"
  if [ "$t0" != -1 ] && [ "$t1" != -1 ] && louder_than "$mic" -35 && louder_than "$sys" -35 \
    && louder_than "$mic" "$gap" 20 && louder_than "$sys" "$gap" 20; then
    pass "both speakers are in the file"
  else
    fail "speech missing from the recording"
  fi
  grep -qF "y el audio del sistema" "$REC_LOG" && pass "system audio running" || fail "system audio did not start: $(cat "$REC_LOG")"
}
pulse_stop_feeders

echo "--- unplugging the chosen microphone never stops the recording"
pulse_feed mic1_feed "$work/quiet.raw"
pulse_feed mic2_feed "$work/quiet.raw"
pulse_feed meeting "$work/quiet.raw"
sleep 3
start_record unplug --microphone pulse:mic2 --no-system-audio --seconds 12
if wait_log "Grabando con Webcam Microphone" 10; then
  sleep 1
  pactl unload-module "$(module_of mic2)"
  wait_log "Webcam Microphone dejó de responder. Seguimos intentando con lo que haya conectado." 6 \
    && pass "lost device announced" || fail "no 'dejó de responder' notice"
  wait_log "Volvimos a grabar con USB Microphone." 6 && pass "fell back to the default" || fail "no fallback notice"
  plug_mic mic2 "Webcam Microphone" float32le 48000 2
  wait_log "Ahora se graba con Webcam Microphone." 6 && pass "back on the chosen microphone" || fail "did not return to the choice"
else
  fail "recording did not start: $(cat "$REC_LOG")"
fi
finish_record unplug && pass "recording ran to its end"
cat "$REC_LOG" | grep -v '^Grabando 0' || true

echo "--- with no choice, a new default input moves the recording"
start_record follow --no-system-audio --seconds 8
if wait_log "Grabando con USB Microphone" 10; then
  sleep 1
  pactl set-default-source mic2
  wait_log "Ahora se graba con Webcam Microphone." 5 && pass "followed the default input" || fail "did not follow the default"
fi
finish_record follow || true
pactl set-default-source mic1
pulse_stop_feeders

echo "--- switching the default sink moves the system audio"
pulse_feed mic1_feed "$work/quiet.raw"
pulse_feed meeting "$work/quiet.raw"
pulse_feed headphones "$work/talk_loop.raw"
sleep 3
start_record switch --no-trim --seconds 9
if wait_log "y el audio del sistema" 10; then
  sleep 2.5
  before=$(date +%s%N)
  pactl set-default-sink headphones
  notice="Cambiaste la salida de audio, seguimos grabando por la nueva."
  if wait_log "$notice" 5; then
    after=$(date +%s%N)
    echo "output change noticed after about $(( (after - before) / 1000000 )) ms"
    pass "output change announced"
  else
    fail "no output change notice"
  fi
fi
if finish_record switch; then
  decode switch
  old=$(rms_db "$work/switch.wav" 0.5 2.3); new=$(rms_db "$work/switch.wav" 4.5 8)
  echo "RMS dB: before the switch $old, after $new"
  louder_than "$new" -35 && louder_than "$new" "$old" 20 && pass "the new output is in the file" || fail "new output not recorded"
fi
pactl set-default-sink meeting
pulse_stop_feeders

echo "--- beeps on both sides stay together after an unplug and after an output switch"
# One player, one schedule: the stereo beep file goes into "player", a remap sink in front of
# the default sink "meeting". Microphones made of the player's left channel hear the low beeps;
# the output's monitor, mixed down to mono, the high ones (beeps.py). The server writes the
# player's monitor and the meeting's in one go, so the sources hear each beep at one instant.
# The chosen microphone is unplugged (the default input, also made of the left channel, stands
# in) and plugged back; then the default output switches to "player" itself, whose monitor
# carries the same beeps (nothing moves, so nothing is replayed). Spans are seconds of the
# file, from the wall-clock times of the events (a little slack either side).
beep_mic() {  # NAME DESCRIPTION
  pactl load-module module-remap-source source_name=$1 master=player.monitor channels=1 channel_map=mono \
    master_channel_map=front-left remix=no "source_properties=\"device.description='$2' device.class=sound\"" >/dev/null
}
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
pactl load-module module-remap-sink sink_name=player master=meeting "sink_properties=\"device.description='Beep Player'\"" >/dev/null
beep_mic beepmic "Beep Microphone"
beep_mic beepdef "Beep Default"
pactl set-default-source beepdef
python3 "$here/beeps.py" make "$work/beeps.raw" 45
pulse_feed mic1_feed "$work/quiet.raw"
pacat -p --device=player --latency-msec=80 --raw --format=float32le --rate=48000 --channels=2 "$work/beeps.raw" &
PULSE_FEEDERS+=($!)
sleep 2
start_record beeps --microphone pulse:beepmic --no-trim --seconds 24
if wait_log "Grabando con Beep Microphone y el audio del sistema" 10; then
  t0=$(date +%s.%N)
  sleep 5
  unplugged=$(since "$t0"); pactl unload-module "$(module_of beepmic)"
  wait_log "Volvimos a grabar con Beep Default." 6 || fail "beeps: no fallback to the default input"
  standing=$(since "$t0")
  sleep 3
  beep_mic beepmic "Beep Microphone"
  wait_log "Ahora se graba con Beep Microphone." 6 || fail "beeps: the chosen microphone was not taken back"
  back=$(since "$t0")
  sleep 4
  switched=$(since "$t0")
  pactl set-default-sink player
  wait_log "Cambiaste la salida de audio, seguimos grabando por la nueva." 5 || fail "beeps: output change not followed"
  if finish_record beeps; then
    decode beeps
    echo "unplugged at ${unplugged} s, default standing in at ${standing} s, chosen back at ${back} s, output switched at ${switched} s"
    python3 "$here/beeps.py" check "$work/beeps.wav" 0.5 "$(at "$unplugged" -0.3)" \
      "$(at "$standing" 0.5)" "$(at "$back" -0.5)" "$(at "$back" 0.5)" "$(at "$switched" -0.3)" \
      "$(at "$switched" 0.7)" 23.5 \
      && pass "the two sides stay within 40 ms through the unplug, the return and the output switch" \
      || fail "the two sides drifted apart"
  fi
else
  fail "beeps: recording did not start: $(cat "$REC_LOG")"
fi
pulse_stop_feeders
pactl set-default-sink meeting
pactl set-default-source mic1
for m in beepmic beepdef; do pactl unload-module "$(module_of "$m")" 2>/dev/null || true; done
pactl unload-module "$(pactl list short modules | awk '/sink_name=player / {print $1; exit}')" 2>/dev/null || true

echo "--- no monitor is a microphone"
if "$quorella" devices --json >"$work/devices.json" 2>"$work/devices.log"; then
  grep -q '"id":"pulse:mic1","name":"USB Microphone","isDefault":true' "$work/devices.json" \
    && ! grep -q 'monitor' "$work/devices.json" && pass "devices: microphones only, default first" \
    || fail "devices listing: $(cat "$work/devices.json")"
else
  fail "quorella devices: $(cat "$work/devices.log")"
fi
# The feeders have stopped, so the microphone gives silence: kept whole (--no-trim), or it would be
# trimmed away and the recording end empty, which is not what this checks. Four seconds, not two:
# the idle virtual microphone starts with a burst of its server's old buffer, and on some machines
# a two-second recording of it kept only 0.1-0.2 s (none of it after the feeders stopped).
start_record monitor --microphone pulse:meeting.monitor --no-system-audio --no-trim --seconds 4
finish_record monitor && grep -qF "No encontramos el micrófono que elegiste. Estamos grabando con USB Microphone." "$REC_LOG" \
  && pass "a monitor chosen as microphone is not used" || fail "monitor choice: $(cat "$REC_LOG")"

echo "--- a 24-bit microphone records like any other (the server converts to float)"
pactl load-module module-null-sink sink_name=old_feed format=s24le rate=48000 channels=1 >/dev/null
plug_mic old "Old Microphone" s24le 48000 1
pulse_feed old_feed "$work/old_words.raw"
sleep 3
start_record old --microphone pulse:old --no-system-audio --no-trim --seconds 9
finish_record old && {
  decode old
  t0=$(onset "$work/old.wav" 0 6)
  voice=$(rms_db "$work/old.wav" "$(at "$t0" 0.3)" "$(at "$t0" 2)")
  before=$(rms_db "$work/old.wav" 0 "$(at "$t0" -0.3)")
  echo "24-bit microphone: speech at ${t0} s, RMS dB $voice (before it: $before)"
  if [ "$t0" != -1 ] && louder_than "$voice" -35 && louder_than "$voice" "$before" 20 \
    && ! grep -qF "formato que no manejamos" "$REC_LOG"; then
    pass "the 24-bit microphone's voice is in the MP3"
  else
    fail "24-bit microphone: $(cat "$REC_LOG")"
  fi
}
pulse_stop_feeders

echo "--- the recordings can be listed, exported and discarded"
id=$(sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' "$work/rec-both.json")
"$quorella" recordings | grep -q "^$id " && pass "listed" || fail "recording $id not listed"
"$quorella" export "$id" "$work/exported.mp3" 2>/dev/null && cmp -s "$work/exported.mp3" \
  "$XDG_DATA_HOME/com.quorella.desktop/recordings/$id.mp3" && pass "exported" || fail "export"
"$quorella" discard "$id" && [ ! -e "$XDG_DATA_HOME/com.quorella.desktop/recordings/$id.mp3" ] && pass "discarded" || fail "discard"
"$quorella" export "../etc" "$work/x.mp3" 2>"$work/bad.log" && fail "bad id accepted" \
  || { grep -qF "La grabación solicitada no es válida." "$work/bad.log" && pass "bad id refused"; }

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all recording checks passed"
