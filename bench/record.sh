#!/usr/bin/env bash
# Whole-process benchmark: `quorella record` against ffmpeg recording the same two live
# PulseAudio sources (microphone + the default sink's monitor) mixed to 64 kbit/s mono MP3.
# Prints CPU milliseconds per audio second, wake-ups (context switches, voluntary + involuntary,
# all threads) per audio second and peak memory for both, and their ratios. Then `quorella record
# --app` with one application of two streams chosen (tests/platform/pulse/player.py), beside the
# whole-output figure.
#
#   bash bench/record.sh [SECONDS]      (default 60; needs a build: bash scripts/build)
#
# Runs its own private PulseAudio server with virtual devices and live speech feeders; installs
# ffmpeg with apt-get when it is missing (only this benchmark uses it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
quorella=${QUORELLA_BUILD_DIR:-$root/build}/src/quorella
[ -x "$quorella" ] || { echo "build first: bash scripts/build" >&2; exit 1; }
if ! command -v ffmpeg >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q ffmpeg >/dev/null
fi

work=$(mktemp -d /tmp/quorella-bench.XXXXXX)
source "$root/tests/platform/pulse/server.sh"
cleanup() { pulse_stop; rm -rf "$work"; }
trap cleanup EXIT
pulse_start "$work/pulse"
export XDG_DATA_HOME=$work/data

# Live material: two voices, looped for longer than both runs together.
espeak-ng -v es -w "$work/a.wav" "Buenos días a todos, repasamos el presupuesto del trimestre y las próximas entregas."
espeak-ng -v es+f3 -w "$work/b.wav" "De acuerdo, desde Valencia lo vemos bien, pero necesitamos dos semanas más."
loop_for=$(( 2 * seconds + 30 ))
sox "$work/a.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/a.raw" pad 0 1 repeat $(( loop_for / 4 ))
sox "$work/b.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/b.raw" pad 1 0 repeat $(( loop_for / 4 ))
pulse_feed mic1_feed "$work/a.raw"
pulse_feed meeting "$work/b.raw"
sleep 3

# Runs a command under GNU time and samples its resident memory every second.
# Sets CPU (s), PEAK (KiB), SWITCHES (context switches of all its threads), RSS_EARLY / RSS_LATE
# (KiB, mean of the first and last 10 samples).
measure() {
  local name=$1; shift
  /usr/bin/time -f "%U %S %M %w %c" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local tpid=$! pid="" rss=()
  sleep 0.5
  pid=$(pgrep -P "$tpid" | head -1 || true)
  while kill -0 "$tpid" 2>/dev/null; do
    if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
      rss+=("$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)")
    fi
    sleep 1
  done
  wait "$tpid" || { echo "$name failed:"; cat "$work/$name.err"; exit 1; }
  read -r user sys PEAK voluntary involuntary <"$work/$name.time"
  CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  SWITCHES=$(( voluntary + involuntary ))
  local n=${#rss[@]} k=10
  [ "$n" -lt 20 ] && k=$(( n / 2 ))
  RSS_EARLY=$(printf '%s\n' "${rss[@]:1:$k}" | awk '{ s += $1 } END { print (NR ? int(s / NR) : 0) }')
  RSS_LATE=$(printf '%s\n' "${rss[@]: -$k}" | awk '{ s += $1 } END { print (NR ? int(s / NR) : 0) }')
}

echo "recording ${seconds} s of two live sources with each program..."
measure quorella "$quorella" record --seconds "$seconds" --no-trim
q_cpu=$CPU q_sw=$SWITCHES q_peak=$PEAK q_early=$RSS_EARLY q_late=$RSS_LATE
q_audio=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$work/quorella.out")

# One application playing two streams at once (both into the default sink, beside the feeder):
# only its streams are recorded, mixed in the engine.
python3 "$root/tests/platform/pulse/player.py" Reunion meeting "$work/b.raw+$work/a.raw" >"$work/player.log" 2>&1 &
player=$!
sleep 2
measure quorella-app "$quorella" record --app "pid:$player" --seconds "$seconds" --no-trim
a_cpu=$CPU a_sw=$SWITCHES a_peak=$PEAK
a_audio=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$work/quorella-app.out")
grep -qF "y el audio de «Reunion»" "$work/quorella-app.err" || { echo "quorella record --app did not follow the application:"; cat "$work/quorella-app.err"; exit 1; }
kill "$player" 2>/dev/null; wait "$player" 2>/dev/null || true

measure ffmpeg ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f pulse -i mic1 -f pulse -i meeting.monitor \
  -filter_complex "amix=inputs=2:duration=longest" -ac 1 -ar 48000 -c:a libmp3lame -b:a 64k \
  -t "$seconds" "$work/ffmpeg.mp3"
f_cpu=$CPU f_sw=$SWITCHES f_peak=$PEAK f_early=$RSS_EARLY f_late=$RSS_LATE
f_audio=$(soxi -D "$work/ffmpeg.mp3" 2>/dev/null || mpg123 -t -q "$work/ffmpeg.mp3" 2>&1 | true)
[ -n "$f_audio" ] || f_audio=$seconds

awk -v qc="$q_cpu" -v qw="$q_sw" -v fw="$f_sw" -v qa="$q_audio" -v qp="$q_peak" -v qe="$q_early" -v ql="$q_late" \
    -v fc="$f_cpu" -v fa="$f_audio" -v fp="$f_peak" -v fe="$f_early" -v fl="$f_late" 'BEGIN {
  qms = 1000 * qc / qa; fms = 1000 * fc / fa
  printf "%-10s %10s %14s %16s %16s %14s\n", "program", "audio s", "CPU ms/audio s", "wake-ups/audio s", "peak memory MiB", "RSS early→late"
  printf "%-10s %10.1f %14.2f %16.1f %16.1f %8.1f→%.1f MiB\n", "quorella", qa, qms, qw / qa, qp / 1024, qe / 1024, ql / 1024
  printf "%-10s %10.1f %14.2f %16.1f %16.1f %8.1f→%.1f MiB\n", "ffmpeg", fa, fms, fw / fa, fp / 1024, fe / 1024, fl / 1024
  printf "CPU ratio quorella/ffmpeg: %.2f (goal: at most 0.33)\n", qms / fms
  printf "wake-ups ratio quorella/ffmpeg: %.2f\n", (qw / qa) / (fw / fa)
  printf "peak memory ratio quorella/ffmpeg: %.2f (goal: at most 0.5)\n", qp / fp
}'
awk -v qc="$q_cpu" -v qa="$q_audio" -v qw="$q_sw" -v ac="$a_cpu" -v aa="$a_audio" -v aw="$a_sw" -v ap="$a_peak" -v qp="$q_peak" 'BEGIN {
  printf "one application of two streams chosen: %.2f CPU ms/audio s, %.1f wake-ups/audio s, %.1f MiB peak; whole output: %.2f CPU ms/audio s, %.1f wake-ups/audio s, %.1f MiB (ratio application/whole %.2f)\n",
    1000 * ac / aa, aw / aa, ap / 1024, 1000 * qc / qa, qw / qa, qp / 1024, (ac / aa) / (qc / qa)
}'
