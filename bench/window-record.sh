#!/usr/bin/env bash
# The whole app recording in its window (Xvfb) against `quorella record` alone and ffmpeg, all three
# on the same two live sources (Spanish speech into a virtual microphone and into the default sink
# of a private PulseAudio server). The command line records at the same time as the window, so both
# are measured on the machine as it is that minute. Prints CPU milliseconds per audio second (for
# the window: the UI, web and network processes together) and peak memory (PSS for the window, peak
# RSS for the other two), and what the window adds over the command line.
#
#   bash bench/window-record.sh [SECONDS]      (default 60; needs a build: bash scripts/build)
#   QUORELLA_BENCH_COMPOSITING=1 bash bench/window-record.sh   the web view composites, as on a
#                                              desktop (here through a software GL), not as in tests
#
# Runs in a network namespace of its own where the machine allows one (quorella-local takes the
# ports the page talks to); installs ffmpeg with apt-get when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${QUORELLA_BUILD_DIR:-$root/build}
export QUORELLA_BUILD_DIR=$build
quorella=$build/src/quorella
[ -x "$quorella" ] && [ -x "$build/server/quorella-local" ] || { echo "build first: bash scripts/build" >&2; exit 1; }
if [ -z "${QUORELLA_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env QUORELLA_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
if ! command -v ffmpeg >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q ffmpeg >/dev/null
fi

work=$(mktemp -d /tmp/quorella-bench.XXXXXX)
server_pid=
source "$root/tests/platform/pulse/server.sh"
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  pulse_stop
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
pulse_start "$work/pulse"
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

espeak-ng -v es -w "$work/a.wav" "Buenos días a todos, repasamos el presupuesto del trimestre y las próximas entregas."
espeak-ng -v es+f3 -w "$work/b.wav" "De acuerdo, desde Valencia lo vemos bien, pero necesitamos dos semanas más."
loop_for=$(( 4 * seconds + 120 ))
sox "$work/a.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/a.raw" pad 0 1 repeat $(( loop_for / 4 ))
sox "$work/b.wav" -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/b.raw" pad 1 0 repeat $(( loop_for / 4 ))
pulse_feed mic1_feed "$work/a.raw"
pulse_feed meeting "$work/b.raw"

origins=$build/src/shell/ui-services.txt
port_of() { sed -n 's#.*:\([0-9][0-9]*\)/*$#\1#p' <<<"$1"; }
api_port=$(port_of "$(sed -n 1p "$origins")"); auth_port=$(port_of "$(sed -n 2p "$origins")")
mkdir -m 700 "$work/server"
account="ada@example.test:secreto123"
"$build/server/quorella-local" user create --data-dir "$work/server" "${account%%:*}" --password "${account#*:}" >/dev/null
"$build/server/quorella-local" serve --data-dir "$work/server" --api-port "$api_port" --auth-port "$auth_port" --no-worker \
  --ready-file "$work/ready.json" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
[ -s "$work/ready.json" ] || { echo "quorella-local did not start:"; cat "$work/server.log"; exit 1; }
sleep 3

echo "recording ${seconds} s of two live sources in the window and with the command line at the same time, then with ffmpeg..."
window=$(QUORELLA_E2E_ACCOUNT=$account NO_AT_BRIDGE=1 QUORELLA_BENCH_CLI=$quorella QUORELLA_BENCH_CLI_DIR=$work/cli \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node "$root/bench/window-record.mjs" "$seconds" 2>"$work/window.err" | tail -1) \
  || { echo "the window run failed:"; cat "$work/window.err"; exit 1; }

# Runs a command under GNU time: CPU (s) and peak RSS (KiB).
measure() {
  local name=$1; shift
  /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || { echo "$name failed:"; cat "$work/$name.err"; exit 1; }
  read -r user sys PEAK <"$work/$name.time"
  CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}
measure ffmpeg ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f pulse -i mic1 -f pulse -i meeting.monitor \
  -filter_complex "amix=inputs=2:duration=longest" -ac 1 -ar 48000 -c:a libmp3lame -b:a 64k \
  -t "$seconds" "$work/ffmpeg.mp3"
f_cpu=$CPU f_peak=$PEAK

node -e '
const [w, fc, fa, fp] = [JSON.parse(process.argv[1]), ...process.argv.slice(2).map(Number)];
const { cpu: qc, audio: qa, peakKb: qp, steadyCpuPerSecond } = w.commandLine;
const qs = 1000 * steadyCpuPerSecond;
const row = (name, audio, ms, mem, note) => console.log(`${name.padEnd(24)} ${audio.toFixed(1).padStart(8)} ${ms.toFixed(2).padStart(15)} ${mem.toFixed(1).padStart(16)}  ${note}`);
console.log(`${"program".padEnd(24)} ${"audio s".padStart(8)} ${"CPU ms/audio s".padStart(15)} ${"peak memory MiB".padStart(16)}`);
const wms = (1000 * w.cpu) / w.audio, qms = (1000 * qc) / qa, fms = (1000 * fc) / fa;
row(w.compositing ? "quorella window (GL)" : "quorella window", w.audio, wms, w.peakPssKb / 1024, `PSS of ${w.processes.join(", ")}; steady idle before recording ${(1000 * w.idleCpuPerSecond).toFixed(2)} ms/s`);
console.log(`  CPU s of each process of the window over the recording: ${JSON.stringify(w.each)}`);
row("quorella record", qa, qms, qp / 1024, "peak RSS; recorded at the same time as the window");
row("ffmpeg", fa, fms, fp / 1024, "peak RSS");
console.log(`the window adds ${(wms - qms).toFixed(2)} ms of CPU per audio second over the command line (goal: at most 10); of it ${(1000 * w.idleCpuPerSecond).toFixed(2)} ms/s is the idle window`);
console.log(`CPU ratio window/command line: ${(wms / qms).toFixed(2)}; window/ffmpeg: ${(wms / fms).toFixed(2)}`);
const ws = w.steadySeconds > 0 ? (1000 * w.steadyCpu) / w.steadySeconds : 0;
console.log(`steady part (from ${w.steadyLead.toFixed(1)} s after the start to just before the stop): window ${ws.toFixed(2)} ms/s over ${w.steadySeconds.toFixed(1)} s, command line ${qs.toFixed(2)} ms/s; the window adds ${(ws - qs).toFixed(2)} ms/s, so starting and stopping account for ${(wms - qms - (ws - qs)).toFixed(2)} ms per audio second of the whole figure`);
' "$window" "$f_cpu" "$seconds" "$f_peak"
