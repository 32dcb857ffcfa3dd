#!/usr/bin/env bash
# The main road in the real window: sign-up, a recording of Spanish speech from a private
# PulseAudio server, its minutes generated on quorella-local, opened, listed and taken up again
# after a restart (tests/e2e/road). The app is built for quorella-local's own ports (3000 and
# 54321), so the suite runs in a network namespace of its own where only loopback exists and
# those ports are free whatever else runs on this machine. Screenshots land in $build/screenshots.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}

if [ "${QUORELLA_ROAD_INSIDE:-}" != 1 ]; then
  exec env QUORELLA_ROAD_INSIDE=1 unshare --net -- bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d /tmp/quorella-road.XXXXXX)
source "$root/tests/platform/pulse/server.sh"
cleanup() {
  pulse_stop
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$tmp" 2>/dev/null && return 0; sleep 0.5; done
}
trap cleanup EXIT
pulse_start "$tmp/pulse"
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export QUORELLA_BUILD_DIR=$build QUORELLA_SCREENSHOTS=$build/screenshots
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

cd "$root/tests/e2e"
timeout 900 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  node --test --test-concurrency=1 --test-reporter=spec ./road/*.test.js \
  2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
