#!/usr/bin/env bash
# The real window under Xvfb with a session bus of its own: the C++ tests labelled `window`, then
# tests/e2e driving quorella through WebKitWebDriver. Screenshots land in $build/screenshots.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}

tmp=$(mktemp -d)
# The desktop's document portal, started on the suite's bus, mounts $XDG_CACHE_HOME/doc and may
# still hold it for a moment after the bus ends: retry the removal rather than fail the suite.
cleanup() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "50-window: could not remove $tmp" >&2
}
trap cleanup EXIT
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export QUORELLA_BUILD_DIR=$build QUORELLA_SCREENSHOTS=$build/screenshots
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

inner=$(cat <<'INNER'
set -uo pipefail
status=0
(cd "$QUORELLA_BUILD_DIR" && ctest --output-on-failure --no-tests=error -L window) || status=1
(cd "$QUORELLA_E2E" && node --test --test-concurrency=1 --test-reporter=spec ./*.test.js) || status=1
exit $status
INNER
)
QUORELLA_E2E=$root/tests/e2e timeout 1200 dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c "$inner" 2> >(grep -v -E 'dbus-daemon|xdg-desktop-portal|Failed to set fd limit|^$|pw.conf|SpiRegistry' >&2)
