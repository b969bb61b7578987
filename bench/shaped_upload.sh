#!/usr/bin/env bash
# One guest upload of SIZE bytes (one chunk) over a veth shaped with tc htb
# to RATE, against socat receiving the same bytes into a file (then
# fdatasync) on the same link, with the receiver's CPU seconds per GB and,
# for the core, its receive-side system calls (strace -c) in a last round.
#   bash bench/shaped_upload.sh [SIZE] [RATE] [ROUNDS]     (as root)
# WF_BENCH_CORE names the wfcore binary (build/release/wfcore by default).
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE=${1:-1073741824}
RATE=${2:-1gbit}
ROUNDS=${3:-3}
CORE=${WF_BENCH_CORE:-build/release/wfcore}
TAG=$$
SRV=wfsu-srv-$TAG
CLI=wfsu-cli-$TAG
WORK=$(mktemp -d /tmp/wfshaped.XXXXXX)
cleanup() {
  ip netns pids "$SRV" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$SRV" 2>/dev/null || true
  ip netns del "$CLI" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$SRV"
ip netns add "$CLI"
ip link add su-s-$TAG type veth peer name su-c-$TAG
ip link set su-s-$TAG netns "$SRV"
ip link set su-c-$TAG netns "$CLI"
ip -n "$SRV" addr add 10.226.1.1/24 dev su-s-$TAG
ip -n "$CLI" addr add 10.226.1.2/24 dev su-c-$TAG
for ns in "$SRV" "$CLI"; do ip -n "$ns" link set lo up; done
ip -n "$SRV" link set su-s-$TAG up
ip -n "$CLI" link set su-c-$TAG up
# The client's way out is the shaped one.
ip netns exec "$CLI" tc qdisc add dev su-c-$TAG root handle 1: htb default 10
ip netns exec "$CLI" tc class add dev su-c-$TAG parent 1: classid 1:10 htb rate "$RATE" ceil "$RATE"
head -c "$SIZE" /dev/urandom >"$WORK/src.bin"

cpu_of() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }

for r in $(seq 1 "$ROUNDS"); do
  # socat: receive into a file, then flush it.
  rm -f "$WORK/socat.out"
  ip netns exec "$SRV" socat -u -b 262144 TCP-LISTEN:47801,bind=10.226.1.1,reuseaddr \
    "OPEN:$WORK/socat.out,creat,trunc,wronly" &
  SPID=$!
  sleep 0.3
  t0=$(date +%s.%N)
  ip netns exec "$CLI" socat -u -b 262144 "OPEN:$WORK/src.bin" TCP:10.226.1.1:47801
  wait "$SPID"
  python3 -c "import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.fdatasync(fd)" "$WORK/socat.out"
  t1=$(date +%s.%N)
  socat_s=$(echo "$t1 - $t0" | bc -l)

  rm -rf "$WORK"/{state,save}
  mkdir -p "$WORK"/{state,save}
  run=(env WF_CONFIG_DIR="$WORK/state" WF_SAVE_DIR="$WORK/save" WF_PORT=47790 WF_DISCOVERY_PORT=47791
    WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 "$CORE")
  [ "${WF_BENCH_STRACE:-}" = 1 ] && [ "$r" = "$ROUNDS" ] && run=(strace -f -c -o "$WORK/strace.txt" "${run[@]}")
  ip netns exec "$SRV" "${run[@]}" </dev/null >"$WORK/core.log" 2>&1 &
  CPID=$!
  for _ in $(seq 1 100); do [ -s "$WORK/state/config.json" ] && break; sleep 0.1; done
  sleep 0.3
  WPID=$(pgrep -n -f "^$CORE" || pgrep -n -x wfcore)
  TOKEN=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['token'])" "$WORK/state/config.json")
  c0=$(cpu_of "$WPID")
  out=$(ip netns exec "$CLI" python3 - "$WORK/src.bin" "$TOKEN" <<'PY'
import json, os, socket, sys, time
path, token = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)
s = socket.create_connection(("10.226.1.1", 47790))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
q = f"k={token}&client=shaped-client-0001"
h = "Host: 10.226.1.1:47790\r\nX-WF-Client: shaped\r\n"
def answer():
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    n = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(rest) < n:
        rest += s.recv(65536)
    return int(head.split()[1]), rest
body = json.dumps({"name": "big.bin", "size": size, "key": "big"}).encode()
s.sendall(f"POST /api/uploads?{q} HTTP/1.1\r\n{h}Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
st, b = answer()
assert st == 200, b
uid = json.loads(b)["id"]
t0 = time.perf_counter()
s.sendall(f"POST /api/uploads/{uid}?offset=0&{q} HTTP/1.1\r\n{h}Content-Length: {size}\r\n\r\n".encode())
with open(path, "rb") as f:
    s.sendfile(f)
st, b = answer()
assert st == 200 and json.loads(b)["done"], b
print(f"{time.perf_counter() - t0:.3f}")
PY
)
  c1=$(cpu_of "$WPID")
  kill -INT "$CPID" 2>/dev/null || true
  [ "${WF_BENCH_STRACE:-}" = 1 ] && [ "$r" = "$ROUNDS" ] && kill -INT "$WPID" 2>/dev/null
  wait "$CPID" 2>/dev/null || true
  python3 - "$SIZE" "$out" "$socat_s" "$c0" "$c1" <<'PY'
import sys
size, core_s, socat_s, c0, c1 = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
gb = size / 1e9
print(f"core {gb / core_s * 1000:.0f} MB/s, socat+fdatasync {gb / socat_s * 1000:.0f} MB/s, "
      f"ratio {socat_s / core_s:.2f}, core CPU {(c1 - c0) / gb:.2f} CPU-s/GB")
PY
done
if [ -f "$WORK/strace.txt" ]; then grep -E "splice|poll|futex|calls|---" "$WORK/strace.txt"; fi
