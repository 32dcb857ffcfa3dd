#!/usr/bin/env bash
# Whole-process benchmark: `quorella record` against ffmpeg recording the same two live
# PulseAudio sources (microphone + the default sink's monitor, both taken as mono float at
# 48 kHz) mixed to 64 kbit/s mono MP3 with LAME at the same quality (5). The two programs take
# turns (quorella, ffmpeg, quorella, ffmpeg, ...); medians over the rounds. Per audio second:
# CPU (user + system), perf's task-clock, context switches (voluntary = the program went to
# sleep: its wake-ups; involuntary = it was preempted), and peak memory; then their ratios. Then
# `quorella record --app` with one application of two streams chosen
# (tests/platform/pulse/player.py), beside the whole-output figure.
#
#   bash bench/record.sh [SECONDS [ROUNDS]]   (defaults 60 and 3; needs a build: bash scripts/build)
#
# Runs its own private PulseAudio server with virtual devices and live speech feeders; installs
# ffmpeg with apt-get when it is missing (only this benchmark uses it). perf (linux-perf) is
# used when it is there and allowed to count; without it the task-clock column reads "-".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
rounds=${2:-3}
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

# Live material: two voices, looped for longer than all the runs together.
espeak-ng -v es -w "$work/a.wav" "Buenos días a todos, repasamos el presupuesto del trimestre y las próximas entregas."
espeak-ng -v es+f3 -w "$work/b.wav" "De acuerdo, desde Valencia lo vemos bien, pero necesitamos dos semanas más."
loop_for=$(( (2 * rounds + 1) * seconds + 60 ))
sox "$work/a.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/a.raw" pad 0 1 repeat $(( loop_for / 4 ))
sox "$work/b.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/b.raw" pad 1 0 repeat $(( loop_for / 4 ))
pulse_feed mic1_feed "$work/a.raw"
pulse_feed meeting "$work/b.raw"
sleep 3

perf_ok=0
if command -v perf >/dev/null && perf stat -x, -e task-clock -o /dev/null true 2>/dev/null; then perf_ok=1; fi

# Runs a command under GNU time (and perf stat when it counts) and samples its resident memory
# every second. Sets CPU (s), TASK_CLOCK (ms, or "-"), VOLUNTARY and INVOLUNTARY (context
# switches of all its threads), PEAK (KiB), RSS_EARLY / RSS_LATE (KiB, mean of the first and last
# 10 samples).
measure() {
  local name=$1; shift
  local timed=(/usr/bin/time -f "%U %S %M %w %c" -o "$work/$name.time" "$@")
  if [ "$perf_ok" = 1 ]; then
    perf stat -x, -o "$work/$name.perf" -e task-clock,context-switches -- "${timed[@]}" >"$work/$name.out" 2>"$work/$name.err" &
  else
    "${timed[@]}" >"$work/$name.out" 2>"$work/$name.err" &
  fi
  local tpid=$! pid="" rss=() p
  sleep 0.5
  p=$tpid  # the measured program is the innermost process
  while [ -n "$p" ]; do pid=$p; p=$(pgrep -P "$p" | head -1 || true); done
  while kill -0 "$tpid" 2>/dev/null; do
    if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
      rss+=("$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)")
    fi
    sleep 1
  done
  wait "$tpid" || { echo "$name failed:"; cat "$work/$name.err"; exit 1; }
  read -r user sys PEAK VOLUNTARY INVOLUNTARY <"$work/$name.time"
  CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  TASK_CLOCK=-
  [ "$perf_ok" = 1 ] && TASK_CLOCK=$(awk -F, '$3 ~ /^task-clock/ { print $1 }' "$work/$name.perf")
  local n=${#rss[@]} k=10
  [ "$n" -lt 20 ] && k=$(( n / 2 ))
  RSS_EARLY=$(printf '%s\n' "${rss[@]:1:$k}" | awk '{ s += $1 } END { print (NR ? int(s / NR) : 0) }')
  RSS_LATE=$(printf '%s\n' "${rss[@]: -$k}" | awk '{ s += $1 } END { print (NR ? int(s / NR) : 0) }')
}

# One line of figures per run: PROGRAM AUDIO_S CPU_S TASK_CLOCK_MS VOLUNTARY INVOLUNTARY PEAK_KIB RSS_EARLY RSS_LATE
record_row() { echo "$1 $2 $CPU $TASK_CLOCK $VOLUNTARY $INVOLUNTARY $PEAK $RSS_EARLY $RSS_LATE" >>"$work/rows"; }

run_quorella() {
  measure quorella "$quorella" record --seconds "$seconds" --no-trim
  record_row quorella "$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$work/quorella.out")"
}

run_ffmpeg() {
  measure ffmpeg ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f pulse -channels 1 -sample_rate 48000 -i mic1 -f pulse -channels 1 -sample_rate 48000 -i meeting.monitor \
    -filter_complex "amix=inputs=2:duration=longest" -ac 1 -ar 48000 -c:a libmp3lame -b:a 64k -compression_level 5 \
    -t "$seconds" "$work/ffmpeg.mp3"
  local audio
  audio=$(soxi -D "$work/ffmpeg.mp3" 2>/dev/null || true)
  record_row ffmpeg "${audio:-$seconds}"
}

echo "recording ${seconds} s of two live sources with each program, ${rounds} round(s), taking turns..."
for round in $(seq 1 "$rounds"); do
  run_quorella
  run_ffmpeg
done

# One application playing two streams at once (both into the default sink, beside the feeder):
# only its streams are recorded, mixed in the engine.
python3 "$root/tests/platform/pulse/player.py" Reunion meeting "$work/b.raw+$work/a.raw" >"$work/player.log" 2>&1 &
player=$!
sleep 2
measure quorella-app "$quorella" record --app "pid:$player" --seconds "$seconds" --no-trim
a_audio=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$work/quorella-app.out")
echo "quorella-app $a_audio $CPU $TASK_CLOCK $VOLUNTARY $INVOLUNTARY $PEAK $RSS_EARLY $RSS_LATE" >"$work/app-row"
grep -qF "y el audio de «Reunion»" "$work/quorella-app.err" || { echo "quorella record --app did not follow the application:"; cat "$work/quorella-app.err"; exit 1; }
kill "$player" 2>/dev/null; wait "$player" 2>/dev/null || true

# Medians per program of each figure per audio second.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
figure() {  # PROGRAM FIELD: the median of that field per audio second (ms for times)
  awk -v p="$1" -v f="$2" '$1 == p { if (f == "cpu") print 1000 * $3 / $2; else if (f == "task") { if ($4 != "-") print $4 / $2 }
    else if (f == "vol") print $5 / $2; else if (f == "invol") print $6 / $2; else if (f == "peak") print $7 / 1024;
    else if (f == "early") print $8 / 1024; else if (f == "late") print $9 / 1024 }' "$work/rows" | median
}
echo "per audio second, median of ${rounds} run(s) each:"
printf "%-10s %14s %16s %12s %14s %16s %18s\n" program "CPU ms" "task-clock ms" "wake-ups" "preempted" "peak memory MiB" "RSS early→late MiB"
for p in quorella ffmpeg; do
  printf "%-10s %14.2f %16s %12.1f %14.1f %16.1f %11.1f→%.1f\n" "$p" "$(figure $p cpu)" "$(figure $p task)" "$(figure $p vol)" \
    "$(figure $p invol)" "$(figure $p peak)" "$(figure $p early)" "$(figure $p late)"
done
awk -v qc="$(figure quorella cpu)" -v fc="$(figure ffmpeg cpu)" -v qt="$(figure quorella task)" -v ft="$(figure ffmpeg task)" \
    -v qv="$(figure quorella vol)" -v fv="$(figure ffmpeg vol)" -v qi="$(figure quorella invol)" -v fi="$(figure ffmpeg invol)" \
    -v qp="$(figure quorella peak)" -v fp="$(figure ffmpeg peak)" 'BEGIN {
  printf "CPU ratio quorella/ffmpeg: %.2f (goal: at most 0.33)\n", qc / fc
  if (qt != "-" && ft != "-") printf "task-clock ratio quorella/ffmpeg: %.2f\n", qt / ft
  printf "wake-ups ratio quorella/ffmpeg: %.2f; context switches in all: quorella %.1f, ffmpeg %.1f per audio second\n", qv / fv, qv + qi, fv + fi
  printf "peak memory ratio quorella/ffmpeg: %.2f (goal: at most 0.5)\n", qp / fp
}'
read -r _ aa ac at av ai ap _ _ <"$work/app-row"
awk -v ac="$ac" -v aa="$aa" -v av="$av" -v ap="$ap" -v qc="$(figure quorella cpu)" -v qv="$(figure quorella vol)" -v qp="$(figure quorella peak)" 'BEGIN {
  printf "one application of two streams chosen: %.2f CPU ms/audio s, %.1f wake-ups/audio s, %.1f MiB peak; whole output: %.2f CPU ms/audio s, %.1f wake-ups/audio s, %.1f MiB (ratio application/whole %.2f)\n",
    1000 * ac / aa, av / aa, ap / 1024, qc, qv, qp, (1000 * ac / aa) / qc
}'
