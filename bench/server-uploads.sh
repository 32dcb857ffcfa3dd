#!/usr/bin/env bash
# Memory of quorella-local taking concurrent large uploads: 4 × 50 MB at once, sent as the app
# sends a recording (multipart form data), then read back one by one and compared. Prints the
# server's resident memory when idle, its peak during the uploads and its peak after the reads.
# Usage: bash bench/server-uploads.sh [uploads=4] [megabytes=50]
#   QL_BIN=path/to/quorella-local measures another build of the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORELLA_BUILD_DIR:-$root/build}
bin=${QL_BIN:-$build/server/quorella-local}
uploads=${1:-4}
mb=${2:-50}
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
"$bin" --data-dir "$tmp/data" --auth-port 0 --api-port 0 --auto-confirm --no-worker \
  --ready-file "$tmp/ready.json" 2>"$tmp/server.log" &
pid=$!
for _ in $(seq 1 100); do [ -f "$tmp/ready.json" ] && break; sleep 0.1; done
[ -f "$tmp/ready.json" ] || { echo "quorella-local did not start"; cat "$tmp/server.log"; exit 1; }
port=$(node -p "require('$tmp/ready.json').authPort")
key=$(grep -o 'eyJ[A-Za-z0-9._-]*' "$root/server/README.md" | head -1)
hwm() { awk '/VmHWM/ {print $2}' /proc/$pid/status; }
idle=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
node "$root/bench/server-uploads.mjs" "http://127.0.0.1:$port" "$key" upload "$uploads" "$mb" > "$tmp/state.json"
after_uploads=$(hwm)
node "$root/bench/server-uploads.mjs" "http://127.0.0.1:$port" "$key" verify < "$tmp/state.json"
after_reads=$(hwm)
echo "server RSS: idle ${idle} kB; peak during ${uploads} concurrent ${mb} MB uploads ${after_uploads} kB" \
  "(+$(( (after_uploads - idle) / 1024 )) MB); peak after reading them back ${after_reads} kB" \
  "(+$(( (after_reads - idle) / 1024 )) MB)"
