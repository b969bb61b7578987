#!/usr/bin/env bash
# Unit and browser tests of the web client. Browser tests start chromium and (end to end)
# the core, so run this only inside a network namespace (scripts/run-tests.sh does).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund >/dev/null 2>&1 || npm install --no-audit --no-fund >/dev/null
fi
exec node --test --test-concurrency=1 ./*.test.js ./*.test.mjs
