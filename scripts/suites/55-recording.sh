#!/usr/bin/env bash
# The recording screen end to end in the real window (tests/e2e/recording), and the self-update
# the user goes through, with a recording during it (tests/e2e/update): a private PulseAudio
# server with virtual devices, quorella-local with one account on the ports the build's page talks
# to, and the app under Xvfb with a session bus of its own, driven through WebKitWebDriver.
# Runs in a network namespace of its own where the machine allows one, so those ports are free
# whatever else runs here. Screenshots land in $build/screenshots.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}

if [ -z "${QUORELLA_RECORDING_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env QUORELLA_RECORDING_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

tmp=$(mktemp -d)
server_pid=
source "$root/tests/platform/pulse/server.sh"
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  pulse_stop
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.5
  done
}
trap cleanup EXIT

pulse_start "$tmp/pulse"

# The service on the build's own ports (src/config: QUORELLA_API_ORIGIN, QUORELLA_BACKEND_ORIGIN).
port_of() { sed -n 's#.*:\([0-9][0-9]*\)/*$#\1#p' <<<"$1"; }
origins=$build/src/shell/ui-services.txt  # the page's web API and backend origins, one a line
api_port=$( [ -r "$origins" ] && port_of "$(sed -n 1p "$origins")" || true)
auth_port=$( [ -r "$origins" ] && port_of "$(sed -n 2p "$origins")" || true)
api_port=${api_port:-3000} auth_port=${auth_port:-54321}
for port in "$api_port" "$auth_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "55-recording: port $port is taken and this machine gives no network namespace of our own" >&2
    exit 1
  fi
done
server=$build/server/quorella-local
mkdir -m 700 "$tmp/server"
account="ada@example.test:secreto123"
"$server" user create --data-dir "$tmp/server" "${account%%:*}" --password "${account#*:}" --name "Ada" >/dev/null
"$server" serve --data-dir "$tmp/server" --api-port "$api_port" --auth-port "$auth_port" --no-worker \
  --ready-file "$tmp/ready.json" >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/ready.json" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/ready.json" ] || { echo "55-recording: quorella-local did not start" >&2; exit 1; }

export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export QUORELLA_BUILD_DIR=$build QUORELLA_SCREENSHOTS=$build/screenshots QUORELLA_E2E_ACCOUNT=$account
export QUORELLA_E2E_SERVER_DATA=$tmp/server  # the self-update publishes its releases there
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

cd "$root/tests/e2e"
timeout 1500 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  node --test --test-concurrency=1 --test-reporter=spec recording/*.test.js update/*.test.js \
  2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
