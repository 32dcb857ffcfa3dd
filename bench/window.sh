#!/usr/bin/env bash
# The window's start and weight, under Xvfb with a session bus of its own:
#   - first paint: from starting `quorella` to the page's first contentful paint (the page's own
#     Paint Timing entry, or the second frame after content shows where there is none), which the
#     app prints on stdout with QUORELLA_REPORT_PAINT=1 as wall-clock milliseconds
#   - idle memory: PSS of the app and its web and network processes, 3 s after the first paint
#   - the same two for a bare web view window (bench/bare_window.cpp), what WebKitGTK alone costs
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
bare=$QUORELLA_BUILD_DIR/bench/quorella_bench_bare_window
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

# One start of $1: prints "<first paint ms> <idle PSS MB>" or nothing when no paint was reported.
start_once() {
  local data start pid painted
  data=$(mktemp -d)
  start=$(date +%s%3N)
  XDG_DATA_HOME=$data QUORELLA_REPORT_PAINT=1 "$1" >"$data/out" 2>"$data/err" &
  pid=$!
  painted=
  for _ in $(seq 1 400); do
    painted=$(grep -m1 -E -o '^quorella-paint (first-contentful-paint|frame) [0-9.]+' "$data/out" | awk '{print $3}' || true)
    [ -n "$painted" ] && break
    sleep 0.05
  done
  if [ -n "$painted" ]; then
    sleep 3
    echo "$(awk -v a="$painted" -v b="$start" 'BEGIN {printf "%.0f", a - b}') $(pss_mb "$pid")"
  else
    echo "no paint reported by $1" >&2
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$data"
}

# The very first start on the fresh session bus also starts the desktop portal and the
# accessibility bus, which a desktop session has running already: shown apart, not in the medians.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
read -r cold _ < <(start_once "$app") || true
echo "first start on a fresh session bus (compositing off): first paint ${cold:-?} ms"

for mode in off on; do
  if [ "$mode" = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  label=$([ "$mode" = off ] && echo "compositing off" || echo "compositing on ")
  for subject in app bare; do
    binary=$([ "$subject" = app ] && echo "$app" || echo "$bare")
    paints=() memory=()
    for _ in $(seq 1 "$QUORELLA_BENCH_RUNS"); do
      read -r p m < <(start_once "$binary") || continue
      paints+=("$p")
      memory+=("$m")
    done
    p=$(printf '%s\n' "${paints[@]}" | median)
    m=$(printf '%s\n' "${memory[@]}" | median)
    if [ "$subject" = app ]; then
      echo "first paint ($label): median $p ms over ${#paints[@]} runs [${paints[*]}]  goal 800 ms, ratio $(awk -v v="$p" 'BEGIN {printf "%.2f", v / 800}')"
      echo "idle PSS    ($label): median $m MB [${memory[*]}]  goal 250 MB, ratio $(awk -v v="$m" 'BEGIN {printf "%.2f", v / 250}')"
    else
      echo "  reference, a bare web view window ($label): first paint median $p ms [${paints[*]}], idle PSS median $m MB [${memory[*]}]"
    fi
  done
done
export WEBKIT_DISABLE_COMPOSITING_MODE=1
node "$QUORELLA_ROOT/bench/window-bridge.mjs"
INNER
)
timeout 900 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c "$inner" \
  2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
