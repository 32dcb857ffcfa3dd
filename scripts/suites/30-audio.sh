#!/usr/bin/env bash
# Audio against a real PulseAudio server with virtual devices: the PulseAudio layers (C++ tests
# labelled "pulse") and whole recordings made with `quorella record`.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORELLA_BUILD_DIR:?}
work=$(mktemp -d /tmp/quorella-audio.XXXXXX)
source "$root/tests/platform/pulse/server.sh"
cleanup() { pulse_stop; rm -rf "$work"; }
trap cleanup EXIT

pulse_start "$work/pulse"
export QUORELLA_PULSE_WATCHDOG_MS=4000

echo "--- PulseAudio layer and capture sources (ctest -L pulse)"
(cd "$build" && ctest --output-on-failure --no-tests=error -L pulse)

if [ -f "$root/tests/platform/pulse/record.sh" ]; then
  echo "--- recordings from the command line"
  bash "$root/tests/platform/pulse/record.sh" "$build/src/quorella" "$work"
fi

echo "--- one application's audio (quorella apps, record --app)"
bash "$root/tests/platform/pulse/apps.sh" "$build/src/quorella" "$work"
