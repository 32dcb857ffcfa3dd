#!/usr/bin/env bash
# The command line's start: `quorella recordings` over a store of 0 and 3 recordings against `ls`
# of the same folder, in one run: median wall time and median maximum resident memory of
# QUORELLA_BENCH_RUNS runs (default 30), the ratios, and the shared libraries the process maps
# (the dynamic loader's own trace: linked and opened at run time alike).
# Goals: at most 20 ms and 15 MiB, no GTK or WebKit library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORELLA_BUILD_DIR:-$root/build}
quorella=${QUORELLA_BENCH_APP:-$build/src/quorella}
runs=${QUORELLA_BENCH_RUNS:-30}
[ -x "$quorella" ] || { echo "cli.sh: $quorella is not built (bash bench/run cli builds it)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME=$tmp/data
folder=$XDG_DATA_HOME/com.quorella.desktop/recordings

median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2}'; }

# One command N times: "<median wall ms> <median max RSS KiB>".
measure() {
  local walls=() rss=() start end i
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", (b - a) * 1000}')")
    rss+=("$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)")
  done
  echo "$(printf '%s\n' "${walls[@]}" | median) $(printf '%s\n' "${rss[@]}" | median)"
}

# Recordings as the store writes them: a sidecar and an MP3 (a few silent frames) each.
put() {
  local id=$1 now
  now=$(date +%s%3N)
  printf '{\n  "id": "%s",\n  "startedAtMs": %s,\n  "seconds": 12.5,\n  "finished": true,\n  "systemAudio": true\n}\n' \
    "$id" "$now" >"$folder/$id.json"
  head -c 4096 /dev/zero | sed 's/^/\xff\xfb/' >"$folder/$id.mp3" 2>/dev/null || head -c 4096 /dev/zero >"$folder/$id.mp3"
}

mkdir -p "$folder"
chmod 700 "$XDG_DATA_HOME/com.quorella.desktop" "$folder"
"$quorella" recordings >/dev/null  # warms the page cache
for count in 0 3; do
  if [ "$count" = 3 ]; then put 19a0c1-1; put 19a0c2-2; put 19a0c3-3; fi
  read -r q_ms q_kb < <(measure "$quorella" recordings)
  read -r l_ms l_kb < <(measure ls -l "$folder")
  listed=$("$quorella" recordings --json | grep -o '"id"' | wc -l || true)
  echo "store of $count recordings ($listed listed), medians of $runs runs:"
  printf '  quorella recordings: %7.2f ms wall  %6.1f MiB max RSS   goal 20 ms, 15 MiB\n' "$q_ms" "$(awk -v k="$q_kb" 'BEGIN {print k / 1024}')"
  printf '  ls -l of the folder: %7.2f ms wall  %6.1f MiB max RSS\n' "$l_ms" "$(awk -v k="$l_kb" 'BEGIN {print k / 1024}')"
  printf '  ratio:               %7.2f         %6.2f\n' "$(awk -v a="$q_ms" -v b="$l_ms" 'BEGIN {print a / b}')" \
    "$(awk -v a="$q_kb" -v b="$l_kb" 'BEGIN {print a / b}')"
done

LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/trace "$quorella" recordings >/dev/null 2>&1
libraries=$(cat "$tmp"/trace.* | grep -E -o 'file=[^ ;]+\.so[^ ;]*' | sed 's/^file=//' | xargs -n1 basename | sort -u)
window=$(grep -c -E 'lib(gtk|gdk|webkit2gtk|javascriptcoregtk|soup)-' <<<"$libraries" || true)
echo "shared libraries mapped by quorella recordings: $(wc -l <<<"$libraries") (window libraries among them: $window)"
tr '\n' ' ' <<<"$libraries" | fold -s -w 100 | sed 's/^/  /'
echo
