#!/usr/bin/env bash
# Audio against a private PipeWire (pipewire, wireplumber and pipewire-pulse on a session bus of
# their own, as most current desktops run them): whole recordings made with `quorella record`
# through PipeWire's pulse server (tests/platform/pipewire/).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}
work=$(mktemp -d /tmp/quorella-pipewire.XXXXXX)
source "$root/tests/platform/pipewire/server.sh"
cleanup() { pw_stop; rm -rf "$work"; }
trap cleanup EXIT

pw_start "$work/pw"
export QUORELLA_PULSE_WATCHDOG_MS=4000
bash "$root/tests/platform/pipewire/record.sh" "$build/src/quorella" "$work"
echo "--- one application's audio through PipeWire's pulse server"
bash "$root/tests/platform/pulse/apps.sh" "$build/src/quorella" "$work" quick
