#!/usr/bin/env bash
# The command line's start: `quorella recordings` over a store of 0 and 3 recordings against `ls -l`
# of the same folder, in one run, the two alternated run by run (A B A B), so that a busy moment of
# the machine falls on both: median wall time, maximum resident memory and minor page faults of
# QUORELLA_BENCH_RUNS runs (default 30) and the median of the pairwise ratios; the user-space
# instructions of one run of each (valgrind, loader included: a figure the machine's load does not
# change); and the shared libraries the process maps (the dynamic loader's own trace: linked and
# opened at run time alike).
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

# The two commands alternated N times: "<A wall ms> <A max RSS KiB> <A faults> <B wall ms> <B max RSS KiB>
# <B faults> <A/B wall>", medians (the ratio is the median of each pair's ratio).
wall_ms() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", (b - a) * 1000}'
}
measure_pair() {  # measure_pair "A command" "B command" (words split as the shell does)
  local a_wall=() b_wall=() a_mem=() b_mem=() a_pf=() b_pf=() ratio=() i wa wb ma mb
  for ((i = 0; i < runs; i++)); do
    # shellcheck disable=SC2086
    wa=$(wall_ms $1) wb=$(wall_ms $2)
    a_wall+=("$wa") b_wall+=("$wb")
    ratio+=("$(awk -v a="$wa" -v b="$wb" 'BEGIN {printf "%.3f", a / b}')")
    # shellcheck disable=SC2086
    read -r ma mb < <(/usr/bin/time -f '%M %R' $1 2>&1 >/dev/null | tail -1)
    a_mem+=("$ma") a_pf+=("$mb")
    # shellcheck disable=SC2086
    read -r ma mb < <(/usr/bin/time -f '%M %R' $2 2>&1 >/dev/null | tail -1)
    b_mem+=("$ma") b_pf+=("$mb")
  done
  local v
  for v in a_wall a_mem a_pf b_wall b_mem b_pf ratio; do
    local -n list=$v
    printf '%s ' "$(printf '%s\n' "${list[@]}" | median)"
  done
  echo
}

# User-space instructions of one run (valgrind's count, the dynamic loader included).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected :/ {print $NF}'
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
  read -r q_ms q_kb q_pf l_ms l_kb l_pf ratio < <(measure_pair "$quorella recordings" "ls -l $folder")
  q_in=$(instructions "$quorella" recordings) l_in=$(instructions ls -l "$folder")
  listed=$("$quorella" recordings --json | grep -o '"id"' | wc -l || true)
  echo "store of $count recordings ($listed listed), medians of $runs alternated runs:"
  printf '  quorella recordings: %7.2f ms wall  %6.1f MiB max RSS  %5s page faults  %9s instructions   goal 20 ms, 15 MiB\n' \
    "$q_ms" "$(awk -v k="$q_kb" 'BEGIN {print k / 1024}')" "$q_pf" "$q_in"
  printf '  ls -l of the folder: %7.2f ms wall  %6.1f MiB max RSS  %5s page faults  %9s instructions\n' \
    "$l_ms" "$(awk -v k="$l_kb" 'BEGIN {print k / 1024}')" "$l_pf" "$l_in"
  printf '  ratio:               %7.2f         %6.2f          %5.2f              %9.2f\n' "$ratio" \
    "$(awk -v a="$q_kb" -v b="$l_kb" 'BEGIN {print a / b}')" "$(awk -v a="$q_pf" -v b="$l_pf" 'BEGIN {print a / b}')" \
    "$(awk -v a="$q_in" -v b="$l_in" 'BEGIN {print (b > 0 ? a / b : 0)}')"
done

LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/trace "$quorella" recordings >/dev/null 2>&1
libraries=$(cat "$tmp"/trace.* | grep -E -o 'file=[^ ;]+\.so[^ ;]*' | sed 's/^file=//' | xargs -n1 basename | sort -u)
window=$(grep -c -E 'lib(gtk|gdk|webkit2gtk|javascriptcoregtk|soup)-' <<<"$libraries" || true)
echo "shared libraries mapped by quorella recordings: $(wc -l <<<"$libraries") (window libraries among them: $window)"
tr '\n' ' ' <<<"$libraries" | fold -s -w 100 | sed 's/^/  /'
echo
