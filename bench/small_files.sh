#!/usr/bin/env bash
# A guest sending COUNT files of SIZE bytes one after another to a fresh
# core, against a stand-alone durable writer of the same files in the same
# run, both on the disk of /tmp. Runs itself in a network namespace of its
# own (loopback plus test addresses), so the core's discovery stays inside.
#   bash bench/small_files.sh [COUNT] [SIZE] [ROUNDS]
# WF_BENCH_CORE names the wfcore binary (build/release/wfcore by default);
# WF_BENCH_STRACE=1 counts the core's system calls in the last round.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${WF_NETNS:-}" != 1 ]; then exec bash scripts/netns.sh bash "$0" "$@"; fi
bash scripts/test-net-setup.sh
COUNT=${1:-1000}
SIZE=${2:-16384}
ROUNDS=${3:-3}
CORE=${WF_BENCH_CORE:-build/release/wfcore}
WORK=$(mktemp -d /tmp/wfsmall.XXXXXX)
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
# Each round writes into folders of its own and nothing is deleted until the
# end: the file system skips recently freed inodes when it makes new ones,
# which would charge whoever runs right after a deletion.
for r in $(seq 1 "$ROUNDS"); do
  mkdir -p "$WORK/$r"/{state,save}
  run=(env WF_CONFIG_DIR="$WORK/$r/state" WF_SAVE_DIR="$WORK/$r/save" WF_PORT=47790 WF_NO_OPEN=1 WF_NO_WINDOW=1
    WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 "$CORE")
  if [ "${WF_BENCH_STRACE:-}" = 1 ] && [ "$r" = "$ROUNDS" ]; then
    run=(strace -f -c -o "$WORK/strace.txt" "${run[@]}")
  fi
  "${run[@]}" </dev/null >"$WORK/core.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 100); do [ -s "$WORK/$r/state/config.json" ] && ss -Hltn 'sport = :47790' | grep -q . && break; sleep 0.1; done
  TOKEN=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['token'])" "$WORK/$r/state/config.json")
  core=$(python3 bench/small_files.py guest 10.213.0.1 47790 "$TOKEN" --src 10.213.0.2 --count "$COUNT" --size "$SIZE")
  kill -INT "$PID"; wait "$PID" || true; PID=
  writer=$(python3 bench/small_files.py writer "$WORK/$r/writer" --count "$COUNT" --size "$SIZE")
  python3 - "$core" "$writer" <<'PY'
import sys
core = dict(kv.split("=") for kv in sys.argv[1].split())
wr = dict(kv.split("=") for kv in sys.argv[2].split())
ratio = float(core["files_per_s"]) / float(wr["files_per_s"])
print(f"core {core['files_per_s']} files/s, writer {wr['files_per_s']} files/s, ratio {ratio:.2f} "
      f"(create/chunk ms by tenth: {core['create_chunk_ms_by_tenth']})")
PY
done
if [ -f "$WORK/strace.txt" ]; then head -30 "$WORK/strace.txt"; fi
