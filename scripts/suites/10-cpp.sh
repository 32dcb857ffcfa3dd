#!/usr/bin/env bash
# C++ unit and integration tests that need no audio server and no display.
set -euo pipefail
build=${QUORELLA_BUILD_DIR:?}
cd "$build"
ctest --output-on-failure --no-tests=ignore -LE 'pulse|window' -j"$(nproc)"
