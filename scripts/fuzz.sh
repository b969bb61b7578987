#!/usr/bin/env bash
# Runs every fuzz target in build/fuzz for the given number of seconds each
# (default 60), starting from its committed corpus, and fails on the first
# finding. New inputs found on the way go to build/fuzz/corpus/<target>, so
# the committed corpus only changes by hand; a crashing input is kept in
# build/fuzz/findings/. An input slower than FUZZ_TIMEOUT seconds (default 10)
# counts as a finding; raise it for long runs on a busy machine.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
bin=build/fuzz
if [ "$#" -gt 0 ]; then targets=("$@"); else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$bin/findings"
status=0
for t in "${targets[@]}"; do
  exe="$bin/fuzz_$t"
  [ -x "$exe" ] || { echo "fuzz: $exe is missing (make build-fuzz)" >&2; exit 1; }
  work="$bin/corpus/$t"
  mkdir -p "$work"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  log="$bin/findings/$t.log"
  # One process, no forking: the machine is shared, and a finding must stop the run.
  if "$exe" "$work" "fuzz/corpus/$t" "${dict[@]}" -max_total_time="$secs" -max_len=140000 \
      -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -artifact_prefix="$bin/findings/$t-" -print_final_stats=1 \
      >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $t: ok, $runs inputs in ${secs}s"
  else
    echo "fuzz $t: FINDING (see $log)" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
