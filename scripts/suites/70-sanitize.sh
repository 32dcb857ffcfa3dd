#!/usr/bin/env bash
# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded engine
# tests under ThreadSanitizer (scripts/sanitize); any report fails the suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/sanitize" asan tsan
