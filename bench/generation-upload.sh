#!/usr/bin/env bash
# The upload of a 60-minute recording on the road to its minutes, in the real window against
# quorella-local (network namespace of its own, as the road suite): synthetic Spanish speech made
# faster than real time and encoded like the engine's (48 kHz mono, 64 kbit/s), put in the store,
# processed from the list and generated. Prints the upload's time (from "Generar acta con IA" to
# the job's creation), the web process's memory before and its peak during the upload, and the
# same bytes sent by curl to the same server as the peer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUORELLA_BUILD_DIR=${QUORELLA_BUILD_DIR:-$root/build}
if [ "${QUORELLA_ROAD_INSIDE:-}" != 1 ]; then
  exec env QUORELLA_ROAD_INSIDE=1 unshare --net -- bash "$0" "$@"
fi
ip link set lo up
tmp=$(mktemp -d /tmp/quorella-upload-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

minutes=${1:-60}
espeak-ng -v es -s 170 -w "$tmp/s.wav" "Buenos días. Revisamos el presupuesto del trimestre y acordamos los próximos pasos del proyecto. Laura enviará el informe el viernes."
sox "$tmp/s.wav" -r 48000 -c 1 "$tmp/s48.wav"
len=$(soxi -D "$tmp/s48.wav")
sox "$tmp/s48.wav" "$tmp/meeting.wav" repeat "$(awk -v l="$len" -v m="$minutes" 'BEGIN {print int(m * 60 / l)}')" trim 0 "$((minutes * 60))"
lame --silent -b 64 -m m "$tmp/meeting.wav" "$tmp/meeting.mp3"
rm -f "$tmp/meeting.wav"
export QUORELLA_BENCH_MP3=$tmp/meeting.mp3 QUORELLA_BENCH_MINUTES=$minutes
cd "$root/tests/e2e"
timeout 900 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node "$root/bench/generation-upload.mjs" \
  2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
