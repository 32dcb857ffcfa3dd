#!/usr/bin/env bash
# Each fuzz target for 10 s (under two minutes for all), from its seeds and the inputs that once
# failed (scripts/fuzz; longer runs by hand: bash scripts/fuzz 3600).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/fuzz" "${QUORELLA_FUZZ_SECONDS:-10}"
