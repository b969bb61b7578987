#!/usr/bin/env bash
# Runs every test inside a fresh network namespace. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export AVAHI_COMPAT_NOWARN=1
status=0
bash scripts/netns.sh ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 300 || status=1
if [ -f tests/web/package.json ]; then
  bash scripts/netns.sh bash tests/web/run.sh || status=1
fi
exit $status
