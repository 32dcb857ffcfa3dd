#!/usr/bin/env bash
# Recording one application's audio (`quorella apps`, `quorella record --app`) against a private
# sound server with the sinks "meeting" (default) and "headphones" and the microphone feed
# "mic1_feed": PulseAudio (suite 30-audio) or PipeWire's pulse server (suite 35-pipewire, "quick":
# the first case only). PULSE_SERVER and friends are set by the caller.
#
# Two applications play into the same sink, each a process of its own with its own client name
# (player.py): a "meeting" speaking Spanish and "music", a steady 1 kHz tone. The tone is measured
# in a narrow band (995-1005 Hz): speech has next to nothing there, while a wide band would
# measure the speech's own energy.
# Usage: apps.sh QUORELLA WORKDIR [quick]
set -euo pipefail
quorella=$1
work=$2/apps
mode=${3:-full}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
export XDG_DATA_HOME=$work/data
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  PIDS=()
}
trap cleanup EXIT

# --- material --------------------------------------------------------------------------------
speech() {  # NAME TOTAL_SECONDS TEXT
  espeak-ng -v es -s 150 -w "$work/$1.wav" "$3"
  local len
  len=$(soxi -D "$work/$1.wav")
  sox "$work/$1.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/$1.raw" vol 0.5 \
    pad 0 "$(awk -v t="$2" -v s="$len" 'BEGIN { d = t - s; print (d > 0 ? d : 0) }')"
}
speech part_a 6 "Buenos días a todos. Empezamos la reunión semanal del equipo de ventas de la zona norte."
speech part_b 9 "Seguimos después de la pausa. Ahora hablamos de los presupuestos del año que viene y de las nuevas contrataciones del equipo."
for i in 1 2 3 4 5 6; do cat "$work/part_a.raw"; done >"$work/meeting_loop.raw"
sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/tone.raw" synth 60 sine 1000 vol 0.4
sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/quiet.raw" trim 0 60

# --- helpers ---------------------------------------------------------------------------------
# An application: player.py in the background, its log in $work/NAME.log. Sets PLAYER_PID.
play() {  # LOGNAME CLIENT_NAME PART...
  local log=$work/$1.log
  shift
  python3 "$here/player.py" "$@" >"$log" 2>&1 &
  PLAYER_PID=$!
  PIDS+=($PLAYER_PID)
}
feed_quiet_mic() {
  pacat -p --device=mic1_feed --raw --format=float32le --rate=48000 --channels=1 "$work/quiet.raw" &
  PIDS+=($!)
}
wait_for_text() {  # FILE TEXT SECONDS
  local deadline=$(( $(date +%s%N) + $3 * 1000000000 ))
  while [ "$(date +%s%N)" -lt $deadline ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  return 1
}
# The id of the application titled TITLE in `quorella apps --json` (empty when not listed).
app_id() {
  "$quorella" apps --json | python3 -c '
import json, sys
print(next((a["id"] for a in json.load(sys.stdin) if a["title"] == sys.argv[1]), ""))' "$1"
}
# The index of the playback stream of process PID.
stream_of() {
  pactl --format=json list sink-inputs | python3 -c '
import json, sys
print(next((str(s["index"]) for s in json.load(sys.stdin)
            if s.get("properties", {}).get("application.process.id") == sys.argv[1]), ""))' "$1"
}
recording_file() { echo "$XDG_DATA_HOME/com.quorella.desktop/recordings/$(sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p' "$1").mp3"; }
decode() {  # JSON WAV: the recording a `quorella record` printed, decoded
  grep -q '"bytes":[1-9]' "$1" || { fail "no Finished record in $1"; return 1; }
  mpg123 -q -w "$2" "$(recording_file "$1")"
}
# RMS level (dB) of seconds FROM..TO of a file, within the band LOW-HIGH Hz.
# A 4 Hz transition keeps a 10 Hz band honest (sox's default one is wider than the band itself).
band_db() { sox "$1" -n trim "$2" "=$3" sinc -t "$6" "$4-$5" stats 2>&1 | awk '/RMS lev dB/ {print $4}'; }
tone_db() { band_db "$1" "$2" "$3" 995 1005 4; }
speech_db() { band_db "$1" "$2" "$3" 150 900 50; }
louder_than() {  # A B [MARGIN]: level A (dB) above level B by more than MARGIN ("-inf": silence)
  awk -v a="$1" -v b="$2" -v m="${3:-0}" 'BEGIN { if (a == "-inf") exit 1; if (b == "-inf") b = -200; exit !(a + 0 > b + m) }'
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
at() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

# A suite's earlier script may have switched the default output; the whole-output recordings
# below hear the default sink, and the players play into "meeting".
pactl set-default-sink meeting
for _ in $(seq 100); do [ "$(pactl get-default-sink)" = meeting ] && break; sleep 0.05; done
[ "$(pactl get-default-sink)" = meeting ] || fail "the default output is not \"meeting\""

echo "--- the meeting's application alone, without the music playing into the same output"
feed_quiet_mic
play music Musica meeting "$work/tone.raw"
music_pid=$PLAYER_PID
play meeting Reunion meeting "$work/meeting_loop.raw"
meeting_pid=$PLAYER_PID
# Generous waits: a loaded machine may take seconds to start a player or a recording.
wait_for_text "$work/meeting.log" "stream 1" 30 && wait_for_text "$work/music.log" "stream 1" 30 || fail "the players did not start"
sleep 2.5
meeting=$(app_id Reunion)
music=$(app_id Musica)
echo "applications: $("$quorella" apps --json)"
[ "$meeting" = "pid:$meeting_pid" ] && [ "$music" = "pid:$music_pid" ] \
  && pass "each application listed once by its process, titled by its name" || fail "apps: meeting '$meeting', music '$music'"
"$quorella" apps | grep -qF "Reunion (proceso $meeting_pid)" && pass "apps in words" || fail "apps: $("$quorella" apps)"
"$quorella" record --app "$meeting" --seconds 8 --no-trim >"$work/app.json" 2>"$work/app.log" &
app_rec=$!
sleep 0.3
"$quorella" record --seconds 8 --no-trim >"$work/whole.json" 2>"$work/whole.log" &
whole_rec=$!
wait "$app_rec" || fail "quorella record --app failed: $(cat "$work/app.log")"
wait "$whole_rec" || fail "quorella record failed: $(cat "$work/whole.log")"
grep -qF "y el audio de «Reunion»" "$work/app.log" && pass "records the application's audio" || fail "start: $(cat "$work/app.log")"
if decode "$work/app.json" "$work/app.wav" && decode "$work/whole.json" "$work/whole.wav"; then
  tone_app=$(tone_db "$work/app.wav" 1 7); tone_whole=$(tone_db "$work/whole.wav" 1 7)
  voice_app=$(speech_db "$work/app.wav" 1 7)
  echo "1 kHz band RMS dB: application $tone_app, whole output $tone_whole; speech band in the application's: $voice_app"
  louder_than "$tone_whole" "$tone_app" 30 && pass "the music is left out (30 dB or more below the whole output)" \
    || fail "the music's tone is in the application's recording"
  louder_than "$voice_app" -45 && pass "the meeting's speech is in it" || fail "no speech in the application's recording"
fi
whole_tone=${tone_whole:--20}
cleanup
if [ "$mode" = quick ]; then
  [ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
  exit 0
fi

echo "--- the application closes and opens its stream, the stream moves, the application quits"
# The meeting plays part A in one stream, closes it, waits 1 s and plays part B in a new stream,
# which moves to the other sink on the way; then the application quits. The music plays on.
feed_quiet_mic
play music Musica meeting "$work/tone.raw"
play meeting Reunion meeting "$work/part_a.raw" 1 "$work/part_b.raw"
meeting_pid=$PLAYER_PID
wait_for_text "$work/meeting.log" "stream 1" 30 || fail "the meeting did not start"
sleep 0.5
"$quorella" record --app "pid:$meeting_pid" --seconds 30 --no-trim >"$work/follow.json" 2>"$work/follow.log" &
rec=$!
wait_for_text "$work/follow.log" "Grabando con" 30 || fail "the recording did not start: $(cat "$work/follow.log")"
t0=$(now)
if wait_for_text "$work/meeting.log" "stream 2" 30; then
  second=$(since "$t0")
  sleep 1.5
  input=$(stream_of "$meeting_pid")
  moved=$(since "$t0")
  pactl move-sink-input "$input" headphones && echo "moved stream $input to headphones at ${moved} s" || fail "could not move the stream"
else
  fail "the meeting never opened its second stream"
fi
wait_for_text "$work/meeting.log" "done" 30 || fail "the meeting did not end"
quit=$(since "$t0")
gone_text="La aplicación elegida ya no reproduce audio. Grabamos todo el audio del equipo para no perder nada de la reunión."
if wait_for_text "$work/follow.log" "$gone_text" 15; then
  gone=$(since "$t0")
  echo "the application quit at ${quit} s, noticed at ${gone} s"
  pass "the notice comes when the application is gone"
else
  fail "no notice after the application quit: $(cat "$work/follow.log")"
fi
wait "$rec" || fail "quorella record --app failed: $(cat "$work/follow.log")"
if [ -n "${gone:-}" ] && [ -n "${moved:-}" ] && decode "$work/follow.json" "$work/follow.wav"; then
  a=$(speech_db "$work/follow.wav" 0.5 3.5)
  b=$(speech_db "$work/follow.wav" "$(at "$second" 0.3)" "$(at "$moved" -0.2)")
  c=$(speech_db "$work/follow.wav" "$(at "$moved" 0.6)" "$(at "$moved" 3.5)")
  tone_before=$(tone_db "$work/follow.wav" 0.5 "$(at "$quit" -0.5)")
  tone_after=$(tone_db "$work/follow.wav" "$(at "$gone" 0.5)" "$(at "$gone" 3)")
  echo "speech band RMS dB: first stream $a, second stream $b, after the move $c; 1 kHz band: while following $tone_before, after the notice $tone_after (whole output earlier: $whole_tone)"
  louder_than "$a" -45 && louder_than "$b" -45 && pass "both streams are in the file" || fail "a part of the meeting is missing"
  louder_than "$c" -45 && pass "the moved stream is still recorded" || fail "the moved stream was lost"
  louder_than "$whole_tone" "$tone_before" 30 && pass "no music while the application played" || fail "music recorded while following"
  louder_than "$tone_after" "$(at "$whole_tone" -6)" && pass "the whole output is recorded after the notice" \
    || fail "the whole output is not in the file after the notice"
fi
cleanup

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
