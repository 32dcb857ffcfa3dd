#!/usr/bin/env bash
# The user interface: type check, then the Vitest suites (jsdom, Testing Library) in ui/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --ignore-scripts
npm run --silent typecheck
npx vitest run --reporter=dot
