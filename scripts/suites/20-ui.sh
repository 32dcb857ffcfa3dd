#!/usr/bin/env bash
# The user interface: type check, lint (with the layout's import boundaries), then the Vitest
# suites (jsdom, Testing Library) in ui/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/ui"
# Install when node_modules is missing or older than the lock file (a dependency was added).
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --ignore-scripts
fi
npm run --silent typecheck
npm run --silent lint
npx vitest run --reporter=dot
