#!/usr/bin/env bash
# quorella-local over real HTTP on loopback: the backend's official JavaScript client driven
# through every auth and storage operation the app uses (tests/server/conformance), and the
# C++ API-road tests (label "server"). The server runs on free ports with a temporary data
# directory and is stopped by PID.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}
bin="$build/server/quorella-local"
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$bin" --data-dir "$tmp/data" --auth-port 0 --api-port 0 --ready-file "$tmp/ready.json" 2>"$tmp/server.log" &
pid=$!
for _ in $(seq 1 100); do
  [ -f "$tmp/ready.json" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then cat "$tmp/server.log"; exit 1; fi
  sleep 0.1
done
[ -f "$tmp/ready.json" ] || { echo "quorella-local did not start"; cat "$tmp/server.log"; exit 1; }
auth_port=$(node -p "require('$tmp/ready.json').authPort")
api_port=$(node -p "require('$tmp/ready.json').apiPort")

export QL_BIN="$bin"
export QL_URL="http://127.0.0.1:$auth_port"
export QL_SITE="http://127.0.0.1:$api_port"
export QL_DATA_DIR="$tmp/data"

status=0
(cd "$root/tests/server/conformance" && node --test --test-concurrency=1 .) || status=1
(cd "$build" && ctest --output-on-failure --no-tests=ignore -L server) || status=1
if [ $status -ne 0 ]; then
  echo "--- quorella-local log (last 40 lines)"
  tail -n 40 "$tmp/server.log"
fi
exit $status
