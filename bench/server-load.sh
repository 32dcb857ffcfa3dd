#!/usr/bin/env bash
# quorella-local under load: 50 concurrent clients (signing in, uploading 1 MB objects) for 20 s
# on loopback, then every object is read back. Prints requests per second, the server's peak
# memory and CPU time, and the same upload rate through a plain file copy as a peer.
# Usage: bash bench/server-load.sh [clients] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORELLA_BUILD_DIR:-$root/build}
clients=${1:-50}
seconds=${2:-20}
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
"$build/server/quorella-local" --data-dir "$tmp/data" --auth-port 0 --api-port 0 --auto-confirm \
  --ready-file "$tmp/ready.json" 2>"$tmp/server.log" &
pid=$!
for _ in $(seq 1 100); do [ -f "$tmp/ready.json" ] && break; sleep 0.1; done
port=$(node -p "require('$tmp/ready.json').authPort")
key=$(grep -o 'eyJ[A-Za-z0-9._-]*' "$root/server/README.md" | head -1)
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
node "$root/bench/server-load.mjs" "http://127.0.0.1:$port" "$key" "$clients" "$seconds" | tee "$tmp/result.json"
status=${PIPESTATUS[0]}
peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
rss_after=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
ticks=$(awk '{print $14 + $15}' /proc/$pid/stat)
hz=$(getconf CLK_TCK)
objects=$(find "$tmp/data/objects/audio-uploads" -type f | wc -l)
# Peer: writing the same number of 1 MB files with cp, the floor for storing them on this disk.
mkdir -p "$tmp/peer"
head -c 1048576 /dev/zero > "$tmp/one.bin"
start=$(date +%s.%N)
for i in $(seq 1 "$objects"); do cp "$tmp/one.bin" "$tmp/peer/$i.bin"; done
peer=$(echo "$(date +%s.%N) - $start" | bc)
echo "server: RSS before ${rss_before} kB, after ${rss_after} kB, peak ${peak} kB; CPU $(echo "scale=1; $ticks / $hz" | bc) s"
echo "objects on disk: $objects; peer (cp of $objects × 1 MB): ${peer} s"
exit "$status"
