#!/usr/bin/env bash
# The window's start and weight, under Xvfb with a session bus of its own:
#   - first paint: from starting `quorella` to the page's first contentful paint (the page's own
#     Paint Timing entry, or the second frame after content shows where there is none), which the
#     app prints on stdout with QUORELLA_REPORT_PAINT=1 as wall-clock milliseconds
#   - idle memory: PSS of the app and its web and network processes, 3 s after the first paint; as
#     PSS also divides pages shared with other programs (another WebKit program running meanwhile
#     takes megabytes off both figures), also the same PSS counting only the sharing among the
#     window's own processes (bench/group-pss.mjs; needs root to read page frame numbers)
#   - the same two for a bare web view window (bench/bare_window.cpp), what WebKitGTK alone costs,
#     and the ratios (goals: first paint at most 1.15 times the bare view's, PSS at most 20 MB more)
#   - where the time goes: the median instant of each step after the launch (the shell's start,
#     GTK ready with the display open, the application's registration on the bus, the window
#     mapped, the page's load started and committed, index.html received, the last file before the
#     paint received, the entry script run, the first paint, the next screen) and the time spent
#     finding and decompressing the page files
#   - the web view features the app switches off, each named with what switching it off gives
#     (compositing off; the app with that one feature at WebKit's default against the app as built),
#     JavaScriptCore's JIT compilers in the web process among them ("jit")
#   - read_recording of a 50 MB recording through the bridge (bench/window-bridge.mjs)
# With and without WebKit's compositing mode; medians of QUORELLA_BENCH_RUNS runs (5), feature
# effects over QUORELLA_BENCH_FEATURE_RUNS runs (3; 0 leaves them out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUORELLA_BUILD_DIR=${QUORELLA_BUILD_DIR:-$root/build}
export QUORELLA_BENCH_RUNS=${QUORELLA_BENCH_RUNS:-5}
export QUORELLA_BENCH_FEATURE_RUNS=${QUORELLA_BENCH_FEATURE_RUNS:-3}
export QUORELLA_ROOT=$root

inner=$(cat <<'INNER'
set -euo pipefail
app=${QUORELLA_BENCH_APP:-$QUORELLA_BUILD_DIR/src/quorella}
bare=$QUORELLA_BUILD_DIR/bench/quorella_bench_bare_window
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
steps="shell-start toolkit registered window-mapped load-started load-committed document subresources dom-content-loaded paint next-screen"

descendants() { local p; for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done; }
pss_mb() {
  local total=0 p kb
  for p in "$1" $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo $((total / 1024))
}

# One start of $1: prints "paint=<ms> pss=<MB> <step>=<ms after the launch> ... assets=<ms>/<files>",
# or nothing when no paint was reported.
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
    local alone
    alone=$(node "$QUORELLA_ROOT/bench/group-pss.mjs" "$pid" $(descendants "$pid") 2>/dev/null || echo -)
    echo "pss=$(pss_mb "$pid")$([ "$alone" = - ] || echo " alone=$alone")$(awk -v s="$start" '
      $1 == "quorella-paint" && !p++ { printf " paint=%.0f", $3 - s }
      $1 == "quorella-time" && $2 == "asset" { sub(/us$/, "", $5); us += $5; n++; next }
      $1 == "quorella-time" && $2 != "features-off" && !seen[$2]++ { printf " %s=%.0f", $2, $3 - s }
      END { printf " assets=%.1f files=%d", us / 1000, n }' "$data/out")"
  else
    echo "no paint reported by $1" >&2
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$data"
}

# runs <file> <binary> <count>: appends one line per start that painted.
runs() { local i; for ((i = 0; i < $3; i++)); do start_once "$2" >>"$1" || true; done; }

# median <file> <key>: the median of key=value over the file's lines ("-" when none has it).
values() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) printf "%s%s", (n++ ? " " : ""), kv[2] } } END { print "" }' "$1"; }
median() {
  values "$1" "$2" | tr ' ' '\n' | grep . | sort -n |
    awk '{v[NR] = $1} END { if (!NR) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The very first start on the fresh session bus also starts the desktop portal and the
# accessibility bus, which a desktop session has running already: shown apart, not in the medians.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
cold=$(start_once "$app" | grep -o 'paint=[0-9]*' | cut -d= -f2 || true)
echo "first start on a fresh session bus (compositing off): first paint ${cold:-?} ms"

for mode in off on; do
  if [ "$mode" = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  label=$([ "$mode" = off ] && echo "compositing off" || echo "compositing on")
  : >"$work/app-$mode"; : >"$work/bare-$mode"
  # Alternated, so that a busy moment of the machine falls on both.
  for ((i = 0; i < QUORELLA_BENCH_RUNS; i++)); do
    runs "$work/app-$mode" "$app" 1
    runs "$work/bare-$mode" "$bare" 1
  done
  ap=$(median "$work/app-$mode" paint) bp=$(median "$work/bare-$mode" paint)
  am=$(median "$work/app-$mode" pss) bm=$(median "$work/bare-$mode" pss)
  echo "$label, medians of $(wc -l <"$work/app-$mode") and $(wc -l <"$work/bare-$mode") starts:"
  echo "  first paint: app $ap ms [$(values "$work/app-$mode" paint)], bare web view $bp ms [$(values "$work/bare-$mode" paint)]," \
       "ratio $(awk -v a="$ap" -v b="$bp" 'BEGIN {printf "%.2f", a / b}') (goal at most 1.15)"
  echo "  idle PSS:    app $am MB [$(values "$work/app-$mode" pss)], bare web view $bm MB [$(values "$work/bare-$mode" pss)]," \
       "difference $(awk -v a="$am" -v b="$bm" 'BEGIN {printf "%+.0f", a - b}') MB (goal at most +20 MB)"
  aa=$(median "$work/app-$mode" alone) ba=$(median "$work/bare-$mode" alone)
  if [ "$aa" != - ] && [ "$ba" != - ]; then
    echo "  idle PSS alone: app $aa MB, bare web view $ba MB, difference $(awk -v a="$aa" -v b="$ba" 'BEGIN {printf "%+.1f", a - b}') MB" \
         "(pages shared only among each window's own processes; steady while other programs run)"
  fi
  echo "  where the time goes (ms after the launch, medians):  app   bare"
  for step in $steps; do
    printf '    %-22s %13s %6s\n' "$step" "$(median "$work/app-$mode" "$step")" "$(median "$work/bare-$mode" "$step")"
  done
  printf '    %-22s %13s\n' "page files (ms, files)" "$(median "$work/app-$mode" assets), $(median "$work/app-$mode" files)"
done

if [ "$QUORELLA_BENCH_FEATURE_RUNS" -gt 0 ]; then
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  base_p=$(median "$work/app-off" paint) base_m=$(median "$work/app-off" pss)
  echo "web view features switched off (compositing off; the app with the feature at WebKit's default minus the app as built, $QUORELLA_BENCH_FEATURE_RUNS starts each):"
  features=$(XDG_DATA_HOME=$work QUORELLA_REPORT_PAINT=1 timeout 60 "$app" 2>/dev/null | grep -m1 '^quorella-time features-off' | awk '{print $4}' | tr ',' ' ' || true)
  for feature in all $features; do
    : >"$work/feature"
    QUORELLA_WEB_DEFAULTS=$feature runs "$work/feature" "$app" "$QUORELLA_BENCH_FEATURE_RUNS"
    p=$(median "$work/feature" paint) m=$(median "$work/feature" pss)
    printf '  %-22s first paint %+6.0f ms, idle PSS %+4.0f MB\n' "$([ "$feature" = all ] && echo "all of them" || echo "$feature")" \
      "$(awk -v a="$p" -v b="$base_p" 'BEGIN {print a - b}')" "$(awk -v a="$m" -v b="$base_m" 'BEGIN {print a - b}')"
  done
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1
node "$QUORELLA_ROOT/bench/window-bridge.mjs"
INNER
)
timeout 1800 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c "$inner" \
  2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
