#!/usr/bin/env bash
# Runs every test inside a fresh network namespace that has loopback and a
# veth pair with private addresses (the guest source). Exits non-zero on any
# failure. The build folder is the first argument: build/test by default,
# build/portable for `make test-portable`.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${WF_NETNS:-}" != 1 ]; then exec bash scripts/netns.sh bash "$0" "$@"; fi
build=${1:-build/test}
bash scripts/test-net-setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export AVAHI_COMPAT_NOWARN=1
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 || status=1
if [ -f tests/web/package.json ]; then
  WF_BINARY=${WF_BINARY:-$PWD/$build/wfcore} bash tests/web/run.sh || status=1
fi
exit $status
