#!/usr/bin/env bash
# The window's start and weight, under Xvfb with a session bus of its own:
#   - first paint: from starting `quorella` to the page's first contentful paint (the page's own
#     Paint Timing entry, or the second frame after content shows where there is none), which the
#     app prints on stdout with QUORELLA_REPORT_PAINT=1 as wall-clock milliseconds
#   - idle memory: PSS of the app and its web and network processes, 3 s after the first paint
#   - read_recording of a 50 MB recording through the bridge (bench/window-bridge.mjs)
# Each with and without WebKit's compositing mode; medians of QUORELLA_BENCH_RUNS runs (5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUORELLA_BUILD_DIR=${QUORELLA_BUILD_DIR:-$root/build}
export QUORELLA_BENCH_RUNS=${QUORELLA_BENCH_RUNS:-5}
export QUORELLA_ROOT=$root

inner=$(cat <<'INNER'
set -euo pipefail
app=$QUORELLA_BUILD_DIR/src/quorella
median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2}'; }
descendants() { local p; for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done; }
pss_mb() {
  local total=0 p kb
  for p in "$1" $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo $((total / 1024))
}

for mode in off on; do
  paints=() memory=()
  for run in $(seq 1 "$QUORELLA_BENCH_RUNS"); do
    data=$(mktemp -d)
    if [ "$mode" = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
    start=$(date +%s%3N)
    XDG_DATA_HOME=$data QUORELLA_REPORT_PAINT=1 "$app" >"$data/out" 2>"$data/err" &
    pid=$!
    painted=
    for _ in $(seq 1 400); do
      painted=$(grep -m1 -E -o '^quorella-paint (first-contentful-paint|frame) [0-9.]+' "$data/out" | awk '{print $3}' || true)
      [ -n "$painted" ] && break
      sleep 0.05
    done
    if [ -z "$painted" ]; then echo "run $run: no paint reported" >&2; kill "$pid"; wait "$pid" || true; rm -rf "$data"; continue; fi
    paints+=("$(awk -v a="$painted" -v b="$start" 'BEGIN {printf "%.0f", a - b}')")
    sleep 3
    memory+=("$(pss_mb "$pid")")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    rm -rf "$data"
  done
  label=$([ "$mode" = off ] && echo "compositing off" || echo "compositing on ")
  p=$(printf '%s\n' "${paints[@]}" | median)
  m=$(printf '%s\n' "${memory[@]}" | median)
  echo "first paint ($label): median $p ms over ${#paints[@]} runs [${paints[*]}]  goal 800 ms, ratio $(awk -v v="$p" 'BEGIN {printf "%.2f", v / 800}')"
  echo "idle PSS    ($label): median $m MB [${memory[*]}]  goal 250 MB, ratio $(awk -v v="$m" 'BEGIN {printf "%.2f", v / 250}')"
done
export WEBKIT_DISABLE_COMPOSITING_MODE=1
node "$QUORELLA_ROOT/bench/window-bridge.mjs"
INNER
)
timeout 900 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c "$inner" \
  2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
