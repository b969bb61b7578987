#!/usr/bin/env bash
# Whole-system throughput of wfcore against reference programs measured in
# the same run on the same machine, and the core's peak resident memory.
#
#   bash bench/run.sh          (as root: it creates network namespaces)
#
# Two network namespaces joined by a veth pair: the servers (wfcore, socat,
# @tus/server, nginx, a plain Node event server, a second wfcore as the peer
# of the relay) live in one at 10.213.1.1,
# the client (bench/loadgen.cpp) in the other at 10.213.1.2, so the core sees
# a non-loopback guest. Downloads and host event streams use the host's own
# route, so they run over loopback inside the server namespace, for the core
# and its references alike. Every file lives under one work folder on the
# disk of /tmp; namespaces, processes and files go at exit.
#
# Two clients read: the load generator (bench/loadgen.cpp, never the
# bottleneck) and the simple client (bench/simple_client.py: one keep-alive
# connection, each request waiting for its whole answer, as browsers and
# phones read). The simple client's ranges also run against the core and
# nginx in turn, from one client with a connection to each, as each
# connection draws a speed of its own here (docs/bench.md). Every figure is
# the median of WF_BENCH_REPEAT runs.
#
# Relay: the host page sends a file to another computer through its own core
# (POST /api/relay/<peer id>/...), which forwards each request to the peer's
# "/api/peer/..." and streams the answer back. The peer is a second wfcore in
# the server namespace that the first one knows by typed address and that
# accepts offers on its own; the client sends the offer, the upload's start
# and its chunks over loopback, timed from the accepted offer to the last
# chunk's answer. The same requests go through nginx as a streaming reverse
# proxy (no request or answer buffering) and straight to the peer.
#
# Many small files from a guest (guest): WF_BENCH_SMALL_COUNT files of
# WF_BENCH_SMALL_SIZE bytes, one after another on one keep-alive connection
# with TCP_NODELAY (the load generator: each file's creation, then its one
# chunk, each waiting for its answer), against a stand-alone durable writer
# of the same files in the server namespace with no network (write,
# fdatasync, rename, folder fsync, one file after another).
#
# Concurrent uploads (parallel): besides the references of the single upload,
# a stand-alone durable writer of the same bytes (as many files at once,
# sync_file_range every 8 MiB, fdatasync at the end; no network), and the
# start spread: the time between the first and the last creation answered.
#
# A shaped link (shaped): the client's side of the veth limited with tc (htb)
# to WF_BENCH_SHAPED_RATE, then WF_BENCH_SHAPED_SIZE bytes uploaded to the core
# and to socat over it. The core's processor time (utime + stime from
# /proc/PID/stat) before and after each upload gives CPU-s per GB.
#
# Peer to peer with many files (many) and the real browser page (browser) are
# scripts of their own, bench/many.sh and bench/browser.mjs; they run from
# here when they are there, and print their own rows.
#
# Scale (WF_BENCH_ONLY=scale, not in the default list): each part in a fresh
# wfcore, so its peak resident memory (VmHWM) is that part's alone, with the
# largest thread count sampled every 20 ms while it runs.
#   - WF_BENCH_SCALE_STREAMS host event streams asked for at once over
#     loopback, then a few events. The core serves at most 512 open
#     connections in all (the event trigger holds one), so "served" is what
#     it really kept open; the fan-out times are those streams'.
#   - WF_BENCH_SCALE_UPLOADS concurrent guest uploads from one address of the
#     client namespace (64 is the per-address cap), each
#     WF_BENCH_SCALE_SIZE bytes in WF_BENCH_CHUNK chunks: total GB/s.
#
# Sizes (bytes) may be overridden for a quick run, e.g. WF_BENCH_SIZE=268435456:
#   WF_BENCH_SIZE           single upload and the download        (2 GiB)
#   WF_BENCH_CHUNK          upload chunk                          (32 MiB)
#   WF_BENCH_PARALLEL       concurrent uploads                    (8)
#   WF_BENCH_PARALLEL_SIZE  size of each concurrent upload        (256 MiB)
#   WF_BENCH_RANGES         ranged reads                          (100)
#   WF_BENCH_RANGE_SIZE     size of each ranged read              (1 MiB)
#   WF_BENCH_REPEAT         runs of each workload, median kept     (3)
#   WF_BENCH_STREAMS        open host event streams                (200)
#   WF_BENCH_EVENTS         events sent to them per run            (200)
#   WF_BENCH_SCALE_STREAMS  event streams asked for by scale        (1000)
#   WF_BENCH_SCALE_UPLOADS  concurrent uploads of scale             (64)
#   WF_BENCH_SCALE_SIZE     size of each of those uploads           (32 MiB)
#   WF_BENCH_SMALL_COUNT    files the guest sends one after another (1000)
#   WF_BENCH_SMALL_SIZE     size of each of those files             (16 KiB)
#   WF_BENCH_SHAPED_SIZE    upload over the shaped link             (1 GiB)
#   WF_BENCH_SHAPED_RATE    the shaped link's rate, as tc writes it (1gbit)
#   WF_BENCH_DIR            work folder                           (/tmp/wfbench.PID)
#   WF_BENCH_CORE           another wfcore binary to measure (to compare two builds)
#   WF_BENCH_BASE           a second wfcore binary (an older build) measured in the
#                           same run for uploads, downloads, ranges and events
#   WF_BENCH_ONLY           workloads to run, from: upload parallel download fanout
#                           relay guest shaped many browser (all of these), scale
#                           (only when named; e.g. WF_BENCH_ONLY="upload parallel"
#                           or WF_BENCH_ONLY=scale)
#   WF_BENCH_WRAP           a profiler in front of wfcore, e.g. "strace -c -f -o /tmp/wf.strace"
#                           (the memory figure is then the profiler's)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SIZE=${WF_BENCH_SIZE:-2147483648}
CHUNK=${WF_BENCH_CHUNK:-33554432}
PAR=${WF_BENCH_PARALLEL:-8}
PAR_SIZE=${WF_BENCH_PARALLEL_SIZE:-268435456}
RANGES=${WF_BENCH_RANGES:-100}
RANGE_SIZE=${WF_BENCH_RANGE_SIZE:-1048576}
REPEAT=${WF_BENCH_REPEAT:-3}
STREAMS=${WF_BENCH_STREAMS:-200}
EVENTS=${WF_BENCH_EVENTS:-200}
SCALE_STREAMS=${WF_BENCH_SCALE_STREAMS:-1000}
SCALE_UPLOADS=${WF_BENCH_SCALE_UPLOADS:-64}
SCALE_SIZE=${WF_BENCH_SCALE_SIZE:-33554432}
SMALL_COUNT=${WF_BENCH_SMALL_COUNT:-1000}
SMALL_SIZE=${WF_BENCH_SMALL_SIZE:-16384}
SHAPED_SIZE=${WF_BENCH_SHAPED_SIZE:-1073741824}
SHAPED_RATE=${WF_BENCH_SHAPED_RATE:-1gbit}
BASE=${WF_BENCH_BASE:-}
WORK=${WF_BENCH_DIR:-/tmp/wfbench.$$}
ONLY=${WF_BENCH_ONLY:-upload parallel download fanout relay guest shaped many browser}
want() { [[ " $ONLY " == *" $1 "* ]]; }

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: needs root for network namespaces" >&2
  exit 1
fi

SRV_NS=wfb-srv-$$
CLI_NS=wfb-cli-$$
VETH_S=wfbs$$
VETH_C=wfbc$$
SRV_IP=10.213.1.1
CLI_IP=10.213.1.2
WF_PORT=47777
SOCAT_PORT=9000
TUS_PORT=1080
NGINX_PORT=8080
PROXY_PORT=8081
SSE_PORT=8090
BASE_PORT=47778
BASE_UP_PORT=47780
PEER_PORT=47782
SCALE_PORT=47784

PIDS=()
WF_PID=""
cleanup() {
  set +e
  # A profiler from WF_BENCH_WRAP does not pass the signal on: end its child too.
  if [ -n "${WF_PID:-}" ]; then
    for kid in $(cat /proc/"$WF_PID"/task/*/children 2>/dev/null); do kill "$kid" 2>/dev/null; done
  fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$SRV_NS" 2>/dev/null
  ip netns del "$CLI_NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_srv() { ip netns exec "$SRV_NS" "$@"; }
in_cli() { ip netns exec "$CLI_NS" "$@"; }
# Starts a server in the server namespace; $! is then the server itself.
bg_srv() {
  ip netns exec "$SRV_NS" "$@" &
  PIDS+=($!)
}

# --- build ------------------------------------------------------------------
echo "== building wfcore and wf_loadgen (release)" >&2
mkdir -p build
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWF_TESTS=OFF -DWF_BENCH=ON &&
  cmake --build build/release -j "$(nproc)" --target wfcore wf_loadgen; } >build/bench-build.log 2>&1; then
  cat build/bench-build.log >&2
  exit 1
fi
WFCORE=${WF_BENCH_CORE:-$ROOT/build/release/wfcore}
LOADGEN=$ROOT/build/release/wf_loadgen

if [ ! -d bench/node_modules/@tus/server ] || [ ! -d bench/node_modules/@tus/file-store ]; then
  echo "== installing @tus/server and @tus/file-store (npm)" >&2
  (cd bench && npm install --no-audit --no-fund --loglevel=error)
fi
for tool in socat nginx node curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing (make bench installs it)" >&2; exit 1; }
done

# --- network ----------------------------------------------------------------
ip netns add "$SRV_NS"
ip netns add "$CLI_NS"
ip link add "$VETH_S" type veth peer name "$VETH_C"
ip link set "$VETH_S" netns "$SRV_NS"
ip link set "$VETH_C" netns "$CLI_NS"
in_srv ip addr add "$SRV_IP/24" dev "$VETH_S"
in_cli ip addr add "$CLI_IP/24" dev "$VETH_C"
in_srv ip link set lo up
in_cli ip link set lo up
in_srv ip link set "$VETH_S" up
in_cli ip link set "$VETH_C" up

# --- payloads ---------------------------------------------------------------
mkdir -p "$WORK"/{src,wf-state,wf-save,socat,tus,nginx/logs,nginx/tmp}
echo "== writing payloads under $WORK" >&2
if want upload || want parallel || want download || want relay; then
  head -c "$SIZE" /dev/urandom >"$WORK/src/big.bin"
  head -c "$PAR_SIZE" "$WORK/src/big.bin" >"$WORK/src/part.bin"
  if [ "$PAR_SIZE" -gt "$SIZE" ]; then head -c "$PAR_SIZE" /dev/urandom >"$WORK/src/part.bin"; fi
fi
if want scale; then head -c "$SCALE_SIZE" /dev/urandom >"$WORK/src/scale.bin"; fi
if want guest; then head -c "$SMALL_SIZE" /dev/urandom >"$WORK/src/small.bin"; fi
if want shaped; then head -c "$SHAPED_SIZE" /dev/urandom >"$WORK/src/shaped.bin"; fi
find "$WORK/src" -type f -exec sync -d {} +

# --- results ----------------------------------------------------------------
# field NAME LINE: the value of NAME=... in a result line
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
gbps() { python3 -c "import sys; print(f'{int(sys.argv[1]) / float(sys.argv[2]) / 1e9:.3f}')" "$1" "$2"; }
rps() { python3 -c "import sys; print(f'{int(sys.argv[1]) / float(sys.argv[2]):.0f}')" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
median() { python3 -c "import statistics, sys; print(f'{statistics.median(float(x) for x in sys.argv[1:]):.4g}')" "$@"; }
maxof() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }

# Leaves nothing dirty behind a run, outside its timing, so one run's
# writeback does not slow the next.
settle() { find "$@" -type f -exec sync -d {} + 2>/dev/null || true; rm -rf "$@"; mkdir -p "$@"; }

# --- servers ------------------------------------------------------------------
echo "== starting wfcore, @tus/server, nginx, the Node event server" >&2
bg_srv env WF_CONFIG_DIR="$WORK/wf-state" WF_SAVE_DIR="$WORK/wf-save" WF_PORT=$WF_PORT \
  WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 AVAHI_COMPAT_NOWARN=1 \
  ${WF_BENCH_WRAP:-} "$WFCORE" </dev/null >"$WORK/wfcore.log" 2>&1
WF_PID=$!
bg_srv node bench/tus-server.mjs "$SRV_IP" "$TUS_PORT" "$WORK/tus" >"$WORK/tus.log" 2>&1
bg_srv node bench/sse-server.mjs 127.0.0.1 "$SSE_PORT" >"$WORK/sse.log" 2>&1

cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/wf-save;
  }
  # The reference for the relay: a streaming reverse proxy to the peer core.
  server {
    listen 127.0.0.1:$PROXY_PORT;
    client_max_body_size 0;
    location / {
      proxy_pass http://127.0.0.1:$PEER_PORT;
      proxy_http_version 1.1;
      proxy_request_buffering off;
      proxy_buffering off;
    }
  }
}
EOF
bg_srv nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr"

# Waits for a listener without connecting to it: socat serves one connection.
wait_port() {  # ns host port
  for _ in $(seq 1 100); do
    ip netns exec "$1" ss -Hltn "sport = :$3" | grep -q . && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on $2:$3" >&2
  return 1
}
wait_port "$SRV_NS" 127.0.0.1 $WF_PORT
wait_port "$SRV_NS" "$SRV_IP" $TUS_PORT
wait_port "$SRV_NS" 127.0.0.1 $NGINX_PORT
wait_port "$SRV_NS" 127.0.0.1 $SSE_PORT
TOKEN=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['token'])" "$WORK/wf-state/config.json")

# A host request to a core over loopback; prints the answer's body, fails on
# an error status.
host_post() {  # port path json
  in_srv curl -sS --fail-with-body -H 'X-WF-Client: 1' -H 'Content-Type: application/json' --data "$3" \
    "http://127.0.0.1:$1$2"
}

# The relay's peer: a second core that accepts offers on its own, known to
# the first by its typed address (the discovery ports differ, so that is the
# only way it is known).
if want relay; then
  mkdir -p "$WORK"/{wf-state-peer,wf-save-peer}
  bg_srv env WF_CONFIG_DIR="$WORK/wf-state-peer" WF_SAVE_DIR="$WORK/wf-save-peer" WF_PORT=$PEER_PORT \
    WF_DISCOVERY_PORT=$((PEER_PORT + 1)) WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 \
    AVAHI_COMPAT_NOWARN=1 "$WFCORE" </dev/null >"$WORK/wfcore-peer.log" 2>&1
  PEER_PID=$!
  wait_port "$SRV_NS" 127.0.0.1 $PEER_PORT
  host_post $PEER_PORT /api/settings '{"autoAccept":true}' >/dev/null
  PEER_ID=$(host_post $WF_PORT /api/devices/add "{\"address\":\"127.0.0.1:$PEER_PORT\"}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["device"]["id"])')
fi

# The older build receives uploads into folders of its own, on its own port,
# right after the core in every round.
if [ -n "$BASE" ]; then
  mkdir -p "$WORK"/{wf-state-bu,wf-save-bu}
  bg_srv env WF_CONFIG_DIR="$WORK/wf-state-bu" WF_SAVE_DIR="$WORK/wf-save-bu" WF_PORT=$BASE_UP_PORT \
    WF_DISCOVERY_PORT=47781 WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 AVAHI_COMPAT_NOWARN=1 \
    "$BASE" </dev/null >"$WORK/wfcore-base-up.log" 2>&1
  wait_port "$SRV_NS" 127.0.0.1 $BASE_UP_PORT
  TOKEN_BU=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['token'])" "$WORK/wf-state-bu/config.json")
fi

socat_listen() {  # count: one receiver per port, each into its own file
  local n=$1 i
  SOCAT_PIDS=()
  for ((i = 0; i < n; i++)); do
    local out="$WORK/socat/out"
    [ "$n" -gt 1 ] && out="$out.$i"
    bg_srv socat -u -b 262144 "TCP-LISTEN:$((SOCAT_PORT + i)),bind=$SRV_IP,reuseaddr" \
      "OPEN:$out,creat,trunc,wronly"
    SOCAT_PIDS+=($!)
  done
  for ((i = 0; i < n; i++)); do wait_port "$SRV_NS" "$SRV_IP" $((SOCAT_PORT + i)); done
}
socat_wait() { for pid in "${SOCAT_PIDS[@]}"; do wait "$pid" || true; done; }

# The 8 MiB blocks that hold BYTES, for dd's count.
blocks8m() { echo $((($1 + (8 << 20) - 1) >> 23)); }

# GB/s of COUNT files of BYTES each written at once with O_DIRECT in 8 MiB
# blocks and flushed: what the disk takes, with no copy into the page cache.
disk_write() {  # dir bytes count
  local dir=$1 bytes=$2 n=$3 j start end pids=()
  start=$(date +%s%N)
  for ((j = 0; j < n; j++)); do
    dd if=/dev/zero of="$dir/disk.$j" bs=8M count="$(blocks8m "$bytes")" oflag=direct \
      conv=fdatasync status=none &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(date +%s%N)
  gbps "$((bytes * n))" "$(python3 -c "print(($end - $start) / 1e9)")"
}

# The client reads its file from the page cache in every run: this machine
# may drop cold pages between runs, and a client waiting for the disk slows
# whichever server it happens to feed.
warm() { cat "$1" >/dev/null; }

# What writing into the page cache costs here depends on when the memory was
# last freed: the hypervisor takes free pages back a few seconds after they
# are freed (free page reporting), and a page it took back costs a fault on
# the next write. Measured with one writer of 2 GiB: 8.6 GB/s into pages freed
# a moment before, 2.4 GB/s after 5 s, 0.9 GB/s after 10 s, 0.5 GB/s into
# memory never used before. Which case a server met depended on what ran just
# before it, so every timed upload starts from the same state: as many bytes
# as the run writes are written to a scratch file and freed right before it,
# as on a computer that keeps its memory. The client's file is read in first,
# so it never takes those pages.
ready() {  # file count: the client sends the file count times
  local bytes
  bytes=$(($(stat -c %s "$1") * $2))
  warm "$1"
  dd if=/dev/zero of="$WORK/scratch" bs=8M count="$(blocks8m "$bytes")" status=none
  rm -f "$WORK/scratch"
}

# One upload workload, REPEAT times; sets U=(wfcore socat socat+fdatasync tus
# base disk durable-writer spread-median spread-max first-chunk-median
# first-chunk-max), each the median in GB/s (base "-" without WF_BENCH_BASE)
# but the core's start spreads (ms, the median and the largest of the runs:
# creations, then first chunks answered). The core's received files stay.
upload_round() {  # label file count
  local label=$1 file=$2 n=$3 line bytes i
  local wf=() so=() ss=() tu=() bu=() dk=() dw=() sp=() sc=()
  for ((i = 0; i < REPEAT; i++)); do
    # The disk itself: the same bytes written past the page cache, in the
    # same number of files at once, then flushed. A durable upload cannot
    # go faster for long.
    echo "== $label ($((i + 1))/$REPEAT): the disk (direct writes)" >&2
    dk+=("$(disk_write "$WORK/socat" "$(stat -c %s "$file")" "$n")")
    echo "== $label ($((i + 1))/$REPEAT): socat" >&2
    settle "$WORK/socat"
    socat_listen "$n"
    ready "$file" "$n"
    line=$(in_cli "$LOADGEN" raw --host $SRV_IP --port $SOCAT_PORT --src $CLI_IP --file "$file" --parallel "$n" \
      --fsync "$WORK/socat/out")
    socat_wait
    bytes=$(field bytes "$line")
    so+=("$(gbps "$bytes" "$(field seconds "$line")")")
    ss+=("$(gbps "$bytes" "$(field synced_seconds "$line")")")
    settle "$WORK/socat"

    echo "== $label ($((i + 1))/$REPEAT): a durable writer (no network)" >&2
    ready "$file" "$n"
    line=$(in_srv "$LOADGEN" durable --dir "$WORK/socat" --file "$file" --parallel "$n")
    dw+=("$(gbps "$(field bytes "$line")" "$(field seconds "$line")")")
    settle "$WORK/socat"

    echo "== $label ($((i + 1))/$REPEAT): @tus/server" >&2
    ready "$file" "$n"
    line=$(in_cli "$LOADGEN" tus --host $SRV_IP --port $TUS_PORT --src $CLI_IP --path /files --file "$file" \
      --chunk "$CHUNK" --parallel "$n")
    tu+=("$(gbps "$(field bytes "$line")" "$(field seconds "$line")")")
    settle "$WORK/tus"

    echo "== $label ($((i + 1))/$REPEAT): wfcore" >&2
    # Earlier runs' files are on disk, out of the way of this one.
    find "$WORK/wf-save" -type f -exec sync -d {} + 2>/dev/null || true
    ready "$file" "$n"
    line=$(in_cli "$LOADGEN" wf --host $SRV_IP --port $WF_PORT --src $CLI_IP --token "$TOKEN" --file "$file" \
      --chunk "$CHUNK" --parallel "$n")
    wf+=("$(gbps "$(field bytes "$line")" "$(field seconds "$line")")")
    sp+=("$(field start_spread_ms "$line")")
    sc+=("$(field first_chunk_spread_ms "$line")")

    if [ -n "$BASE" ]; then
      echo "== $label ($((i + 1))/$REPEAT): wfcore [base]" >&2
      settle "$WORK/wf-save-bu"
      ready "$file" "$n"
      line=$(in_cli "$LOADGEN" wf --host $SRV_IP --port $BASE_UP_PORT --src $CLI_IP --token "$TOKEN_BU" \
        --file "$file" --chunk "$CHUNK" --parallel "$n")
      bu+=("$(gbps "$(field bytes "$line")" "$(field seconds "$line")")")
      settle "$WORK/wf-save-bu"
    fi
  done
  U_RUNS="wfcore ${wf[*]}; durable writer ${dw[*]}; creation spread ms ${sp[*]}"
  U=("$(median "${wf[@]}")" "$(median "${so[@]}")" "$(median "${ss[@]}")" "$(median "${tu[@]}")"
    "$([ -n "$BASE" ] && median "${bu[@]}" || echo -)" "$(median "${dk[@]}")" "$(median "${dw[@]}")"
    "$([ "$n" -gt 1 ] && median "${sp[@]}" || echo -)" "$([ "$n" -gt 1 ] && maxof "${sp[@]}" || echo -)"
    "$([ "$n" -gt 1 ] && median "${sc[@]}" || echo -)" "$([ "$n" -gt 1 ] && maxof "${sc[@]}" || echo -)")
}

# Where each target of the downloads and the event fan-out listens.
port_of() { case $1 in nginx) echo $NGINX_PORT ;; wfcore) echo $WF_PORT ;; base) echo $BASE_PORT ;; node) echo $SSE_PORT ;; esac; }

# The downloads read the core's first received file, so they need one upload.
if want upload; then
  upload_round "upload $SIZE B" "$WORK/src/big.bin" 1
  U1=("${U[@]}")
elif want download; then
  REPEAT=1 upload_round "upload $SIZE B" "$WORK/src/big.bin" 1
fi

if want download; then

# The received file for the downloads: the core's own (the first run's),
# served by nginx from the same folder.
RECEIVED_ID=""
for _ in $(seq 1 100); do
  RECEIVED_ID=$(in_srv curl -s "http://127.0.0.1:$WF_PORT/api/state" | python3 -c '
import json, sys
for e in json.load(sys.stdin).get("received", []):
    if e.get("name") == "bench-0.bin":
        print(e["id"]); break')
  [ -n "$RECEIVED_ID" ] && break
  sleep 0.1
done
[ -n "$RECEIVED_ID" ] || { echo "bench: the received file is not listed" >&2; exit 1; }
cat "$WORK/wf-save/bench-0.bin" >/dev/null  # every server reads from the page cache

# An older build, on its own port with a copy of the state, serving the same
# received files: its figures come from the same run as the others.
TARGETS=(nginx wfcore)
if [ -n "$BASE" ]; then
  cp -a "$WORK/wf-state" "$WORK/wf-state-base"
  bg_srv env WF_CONFIG_DIR="$WORK/wf-state-base" WF_SAVE_DIR="$WORK/wf-save" WF_PORT=$BASE_PORT \
    WF_DISCOVERY_PORT=47779 WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 AVAHI_COMPAT_NOWARN=1 \
    "$BASE" </dev/null >"$WORK/wfcore-base.log" 2>&1
  wait_port "$SRV_NS" 127.0.0.1 $BASE_PORT
  TARGETS+=(base)
fi
path_of() { case $1 in nginx) echo /bench-0.bin ;; *) echo "/api/received/$RECEIVED_ID" ;; esac; }

# Per target: D_LG / D_SC the download by the load generator / the simple
# client (GB/s); R_LG ranges by the load generator (aligned, GB/s); R_AL /
# R_UN the simple client's ranges at aligned / unaligned offsets (requests/s),
# with the median and the largest time of one request (ms).
declare -A D_LG D_SC R_LG R_AL R_UN R_AL_MED R_AL_MAX R_UN_MED R_UN_MAX R_SLOW
# Each round runs every target once, so a machine that drifts (the virtual
# host's load moves from one minute to the next) shifts them all alike.
# Samples gather per target as space-separated lists.
declare -A dl ds rl ra ru ram rax rum rux slow
# The ranges asked in turn: samples keyed "server/target.al" or ".un".
declare -A pair
echo "== download $SIZE B and $RANGES ranged reads, $REPEAT runs: ${TARGETS[*]}" >&2
for ((i = 0; i < REPEAT; i++)); do
  for t in "${TARGETS[@]}"; do
    port=$(port_of "$t")
    path=$(path_of "$t")
    line=$(in_srv "$LOADGEN" get --port "$port" --path "$path")
    dl[$t]+=" $(gbps "$(field bytes "$line")" "$(field seconds "$line")")"
    line=$(in_srv python3 bench/simple_client.py get 127.0.0.1 "$port" "$path")
    ds[$t]+=" $(gbps "$(field bytes "$line")" "$(field seconds "$line")")"
    line=$(in_srv "$LOADGEN" get --port "$port" --path "$path" --ranges "$RANGES" --range-size "$RANGE_SIZE" \
      --size "$SIZE")
    rl[$t]+=" $(gbps "$(field bytes "$line")" "$(field seconds "$line")")"
    line=$(in_srv python3 bench/simple_client.py ranges 127.0.0.1 "$port" "$path" --count "$RANGES" \
      --range-size "$RANGE_SIZE" --size "$SIZE")
    ra[$t]+=" $(rps "$(field requests "$line")" "$(field seconds "$line")")"
    ram[$t]+=" $(field median_ms "$line")"
    rax[$t]+=" $(field max_ms "$line")"
    slow[$t]=$((${slow[$t]:-0} + $(field over30 "$line")))
    line=$(in_srv python3 bench/simple_client.py ranges 127.0.0.1 "$port" "$path" --count "$RANGES" \
      --range-size "$RANGE_SIZE" --size "$SIZE" --unaligned)
    ru[$t]+=" $(rps "$(field requests "$line")" "$(field seconds "$line")")"
    rum[$t]+=" $(field median_ms "$line")"
    rux[$t]+=" $(field max_ms "$line")"
    slow[$t]=$((${slow[$t]} + $(field over30 "$line")))
  done
  # The same ranges again, one request to nginx and one to the core in turn,
  # so both meet the machine in the same state. Of the client's two
  # connections one is often faster whichever server it reaches (up to
  # 1.7 x, with both on one server), so each server takes either place once.
  for t in "${TARGETS[@]:1}"; do
    for how in al un; do
      offsets=()
      [ $how = un ] && offsets=(--unaligned)
      for order in "$t nginx" "nginx $t"; do
        read -r first second <<<"$order"
        line=$(in_srv python3 bench/simple_client.py pair 127.0.0.1 "$(port_of "$first")" "$(path_of "$first")" \
          --other "$(port_of "$second")" "$(path_of "$second")" --count "$RANGES" --range-size "$RANGE_SIZE" \
          --size "$SIZE" "${offsets[@]}")
        pair[$first/$t.$how]+=" $(rps "$(field requests "$line")" "$(field seconds "$line")")"
        pair[$second/$t.$how]+=" $(rps "$(field requests_b "$line")" "$(field seconds_b "$line")")"
      done
    done
  done
done
for t in "${TARGETS[@]}"; do
  # shellcheck disable=SC2086  # the lists split into their samples
  {
    D_LG[$t]=$(median ${dl[$t]})
    D_SC[$t]=$(median ${ds[$t]})
    R_LG[$t]=$(median ${rl[$t]})
    R_AL[$t]=$(median ${ra[$t]})
    R_UN[$t]=$(median ${ru[$t]})
    R_AL_MED[$t]=$(median ${ram[$t]})
    R_AL_MAX[$t]=$(maxof ${rax[$t]})
    R_UN_MED[$t]=$(median ${rum[$t]})
    R_UN_MAX[$t]=$(maxof ${rux[$t]})
  }
  R_SLOW[$t]=${slow[$t]}
done
# R_PAIR[target.al|un] / R_PAIR_NGINX[...]: requests/s of each in the pairs.
declare -A R_PAIR R_PAIR_NGINX
for t in "${TARGETS[@]:1}"; do
  for how in al un; do
    # shellcheck disable=SC2086  # the lists split into their samples
    R_PAIR[$t.$how]=$(median ${pair[$t/$t.$how]})
    # shellcheck disable=SC2086
    R_PAIR_NGINX[$t.$how]=$(median ${pair[nginx/$t.$how]})
  done
done
fi

# Event fan-out: the host's streams over loopback. The core's trigger is
# removing the wallpaper (it saves the settings, then tells every stream).
declare -A F_MED F_P99 F_MAX
if want fanout; then
FAN_TARGETS=(node wfcore)
[ -n "$BASE" ] && FAN_TARGETS+=(base)
echo "== event fan-out to $STREAMS streams, $EVENTS events, $REPEAT runs: ${FAN_TARGETS[*]}" >&2
declare -A fm fp fx
for ((i = 0; i < REPEAT; i++)); do
  for t in "${FAN_TARGETS[@]}"; do
    port=$(port_of "$t")
    line=$(in_srv "$LOADGEN" fanout --port "$port" --path /api/events --streams "$STREAMS" --events "$EVENTS")
    if [ "$(field served "$line")" != "$STREAMS" ]; then
      echo "bench: $t served $(field served "$line") of $STREAMS event streams" >&2
    fi
    fm[$t]+=" $(field median_ms "$line")"
    fp[$t]+=" $(field p99_ms "$line")"
    fx[$t]+=" $(field max_ms "$line")"
  done
done
for t in "${FAN_TARGETS[@]}"; do
  # shellcheck disable=SC2086  # the lists split into their samples
  {
    F_MED[$t]=$(median ${fm[$t]})
    F_P99[$t]=$(median ${fp[$t]})
    F_MAX[$t]=$(maxof ${fx[$t]})
  }
done
fi
settle "$WORK/wf-save"

# Relay: the same file through the core's relay, through nginx's streaming
# proxy and straight to the peer, one after another in every round.
declare -A RL
if want relay; then
  echo "== relay upload $SIZE B, $REPEAT runs: relay, nginx proxy, direct" >&2
  rr=() rn=() rd=()
  for ((i = 0; i < REPEAT; i++)); do
    for t in relay nginx direct; do
      case $t in
        relay) port=$WF_PORT prefix=/api/relay/$PEER_ID ;;
        nginx) port=$PROXY_PORT prefix=/api/peer ;;
        direct) port=$PEER_PORT prefix=/api/peer ;;
      esac
      line=$(in_srv "$LOADGEN" peer --port "$port" --prefix "$prefix" --file "$WORK/src/big.bin" --chunk "$CHUNK")
      g=$(gbps "$(field bytes "$line")" "$(field seconds "$line")")
      case $t in relay) rr+=("$g") ;; nginx) rn+=("$g") ;; direct) rd+=("$g") ;; esac
      settle "$WORK/wf-save-peer"
    done
  done
  RL[relay]=$(median "${rr[@]}")
  RL[nginx]=$(median "${rn[@]}")
  RL[direct]=$(median "${rd[@]}")
  RL[runs]="relay ${rr[*]}; nginx ${rn[*]}; direct ${rd[*]}"
  PEER_HWM_KB=$(awk '/^VmHWM:/ {print $2}' "/proc/$PEER_PID/status")
fi

if want parallel; then
  upload_round "$PAR concurrent uploads of $PAR_SIZE B" "$WORK/src/part.bin" "$PAR"
  UP=("${U[@]}")
  UP_RUNS=$U_RUNS
  settle "$WORK/wf-save"
fi

# A guest's small files one after another, against the durable writer of
# the same files, alternating in every round.
if want guest; then
  echo "== guest: $SMALL_COUNT files of $SMALL_SIZE B one after another, $REPEAT runs: writer, wfcore" >&2
  gw=() gf=()
  for ((i = 0; i < REPEAT; i++)); do
    settle "$WORK/socat"
    line=$(in_srv "$LOADGEN" files --dir "$WORK/socat" --count "$SMALL_COUNT" --size "$SMALL_SIZE" \
      --file "$WORK/src/small.bin")
    gw+=("$(rps "$(field files "$line")" "$(field seconds "$line")")")
    settle "$WORK/socat"
    find "$WORK/wf-save" -type f -exec sync -d {} + 2>/dev/null || true
    line=$(in_cli "$LOADGEN" small --host $SRV_IP --port $WF_PORT --src $CLI_IP --token "$TOKEN" \
      --file "$WORK/src/small.bin" --count "$SMALL_COUNT" --size "$SMALL_SIZE")
    gf+=("$(rps "$(field files "$line")" "$(field seconds "$line")")")
  done
  GUEST=("$(median "${gf[@]}")" "$(median "${gw[@]}")" "${gf[*]}" "${gw[*]}")
  settle "$WORK/wf-save"
fi

# The core's processor time so far, in seconds (user + system).
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat"; }

# One large upload over a link shaped to SHAPED_RATE (the client's egress),
# to socat and to the core in every round; the qdisc goes afterwards.
if want shaped; then
  echo "== shaped link $SHAPED_RATE: upload $SHAPED_SIZE B, $REPEAT runs: socat, wfcore" >&2
  in_cli tc qdisc add dev "$VETH_C" root handle 1: htb default 10
  in_cli tc class add dev "$VETH_C" parent 1: classid 1:10 htb rate "$SHAPED_RATE" ceil "$SHAPED_RATE" \
    quantum 200000
  hs=() hss=() hw=() hc=()
  for ((i = 0; i < REPEAT; i++)); do
    settle "$WORK/socat"
    socat_listen 1
    ready "$WORK/src/shaped.bin" 1
    line=$(in_cli "$LOADGEN" raw --host $SRV_IP --port $SOCAT_PORT --src $CLI_IP --file "$WORK/src/shaped.bin" \
      --fsync "$WORK/socat/out")
    socat_wait
    hs+=("$(gbps "$(field bytes "$line")" "$(field seconds "$line")")")
    hss+=("$(gbps "$(field bytes "$line")" "$(field synced_seconds "$line")")")
    settle "$WORK/socat"
    find "$WORK/wf-save" -type f -exec sync -d {} + 2>/dev/null || true
    ready "$WORK/src/shaped.bin" 1
    before=$(cpu_s "$WF_PID")
    line=$(in_cli "$LOADGEN" wf --host $SRV_IP --port $WF_PORT --src $CLI_IP --token "$TOKEN" \
      --file "$WORK/src/shaped.bin" --chunk "$CHUNK" --parallel 1)
    after=$(cpu_s "$WF_PID")
    hw+=("$(gbps "$(field bytes "$line")" "$(field seconds "$line")")")
    hc+=("$(python3 -c "import sys; print(f'{(float(sys.argv[2]) - float(sys.argv[1])) / (int(sys.argv[3]) / 1e9):.2f}')" \
      "$before" "$after" "$(field bytes "$line")")")
    settle "$WORK/wf-save"
  done
  in_cli tc qdisc del dev "$VETH_C" root
  SHAPED=("$(median "${hw[@]}")" "$(median "${hs[@]}")" "$(median "${hss[@]}")" "$(median "${hc[@]}")"
    "${hw[*]}" "${hs[*]}" "${hc[*]}")
fi

HWM_KB=$(awk '/^VmHWM:/ {print $2}' "/proc/$WF_PID/status")

# --- scale --------------------------------------------------------------------
# A fresh core on its own port and folders for each part; sets SC_PID.
start_scale_core() {  # port
  settle "$WORK/wf-state-scale" "$WORK/wf-save-scale"
  bg_srv env WF_CONFIG_DIR="$WORK/wf-state-scale" WF_SAVE_DIR="$WORK/wf-save-scale" WF_PORT="$1" \
    WF_DISCOVERY_PORT=$(($1 + 1)) WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 \
    AVAHI_COMPAT_NOWARN=1 "$WFCORE" </dev/null >>"$WORK/wfcore-scale.log" 2>&1
  SC_PID=$!
  wait_port "$SRV_NS" 127.0.0.1 "$1"
}
stop_scale_core() {
  kill "$SC_PID" 2>/dev/null || true
  wait "$SC_PID" 2>/dev/null || true
}
# The largest thread count of a process, read every 20 ms until FILE.stop
# exists or the process is gone, written to FILE.
sample_threads() {  # pid file
  local max=0 k v
  while [ ! -e "$2.stop" ] && [ -r "/proc/$1/status" ]; do
    while read -r k v _; do
      [ "$k" = Threads: ] && [ "$v" -gt "$max" ] && max=$v
    done <"/proc/$1/status" || true
    sleep 0.02
  done 2>/dev/null
  echo "$max" >"$2"
}
# Runs a command against the scale core while sampling its threads; sets
# SC_LINE (the command's line), SC_HWM (VmHWM, MB) and SC_THREADS.
scale_measure() {  # command...
  rm -f "$WORK/threads" "$WORK/threads.stop"
  sample_threads "$SC_PID" "$WORK/threads" &
  local sampler=$!
  SC_LINE=$("$@")
  touch "$WORK/threads.stop"
  wait "$sampler"
  SC_THREADS=$(cat "$WORK/threads")
  SC_HWM=$(awk '/^VmHWM:/ {printf "%.1f", $2 * 1024 / 1e6}' "/proc/$SC_PID/status")
}
if want scale; then
  echo "== scale: $SCALE_STREAMS event streams, then $SCALE_UPLOADS concurrent uploads of $SCALE_SIZE B" >&2
  start_scale_core $SCALE_PORT
  scale_measure in_srv "$LOADGEN" fanout --port $SCALE_PORT --path /api/events --streams "$SCALE_STREAMS" \
    --events 20
  S_STREAMS=("$(field served "$SC_LINE")" "$(field median_ms "$SC_LINE")" "$(field p99_ms "$SC_LINE")"
    "$SC_HWM" "$SC_THREADS")
  stop_scale_core

  start_scale_core $((SCALE_PORT + 2))
  sc_token=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['token'])" \
    "$WORK/wf-state-scale/config.json")
  scale_measure in_cli "$LOADGEN" wf --host $SRV_IP --port $((SCALE_PORT + 2)) --src $CLI_IP --token "$sc_token" \
    --file "$WORK/src/scale.bin" --chunk "$CHUNK" --parallel "$SCALE_UPLOADS"
  S_UPLOADS=("$(gbps "$(field bytes "$SC_LINE")" "$(field seconds "$SC_LINE")")" "$SC_HWM" "$SC_THREADS")
  stop_scale_core
  settle "$WORK/wf-save-scale"
fi

# --- report -------------------------------------------------------------------
row() { printf '%-40s %9s %9s %-22s %7s %s\n' "$@"; }
echo
echo "Medians of $REPEAT runs. CPU pressure at the end: $(head -1 /proc/pressure/cpu)"
if want upload || want parallel || want download || want relay; then
  row "" "wfcore" "ref" "reference" "ratio" "target"
  row "" "GB/s" "GB/s" "" "" ""
fi
if want upload; then
row "upload $((SIZE >> 20)) MiB, $((CHUNK >> 20)) MiB chunks" "${U1[0]}" "${U1[1]}" "socat (no fsync)" \
  "$(ratio "${U1[0]}" "${U1[1]}")" ">= 0.75"
row "  (durable before it is announced)" "" "${U1[2]}" "socat + fdatasync" "$(ratio "${U1[0]}" "${U1[2]}")" \
  ">= 1.3"
row "" "" "${U1[3]}" "@tus/server" "$(ratio "${U1[0]}" "${U1[3]}")" ">= 2.5"
if [ -n "$BASE" ]; then
  row "" "" "${U1[4]}" "wfcore [base]" "$(ratio "${U1[0]}" "${U1[4]}")" ""
fi
row "" "" "${U1[5]}" "the disk (O_DIRECT)" "$(ratio "${U1[0]}" "${U1[5]}")" ""
row "" "" "${U1[6]}" "durable writer" "$(ratio "${U1[0]}" "${U1[6]}")" ""
fi
if want parallel; then
row "$PAR x $((PAR_SIZE >> 20)) MiB concurrent uploads" "${UP[0]}" "${UP[1]}" "socat (no fsync)" \
  "$(ratio "${UP[0]}" "${UP[1]}")" ""
row "" "" "${UP[2]}" "socat + fdatasync" "$(ratio "${UP[0]}" "${UP[2]}")" ">= 1.2"
row "" "" "${UP[3]}" "@tus/server" "$(ratio "${UP[0]}" "${UP[3]}")" ">= 2.5"
if [ -n "$BASE" ]; then
  row "" "" "${UP[4]}" "wfcore [base]" "$(ratio "${UP[0]}" "${UP[4]}")" ""
fi
row "" "" "${UP[5]}" "the disk (O_DIRECT)" "$(ratio "${UP[0]}" "${UP[5]}")" ""
row "" "" "${UP[6]}" "durable writer" "$(ratio "${UP[0]}" "${UP[6]}")" ">= 0.9"
row "  start spread: median, max ms" "${UP[7]}" "${UP[8]}" "creations answered" "" "<= 200 ms"
row "" "${UP[9]}" "${UP[10]}" "first chunks answered" "" ""
echo "  runs: $UP_RUNS"
fi
dl_rows() {  # target suffix
  local t=$1 l=$2
  row "download $((SIZE >> 20)) MiB, simple client$l" "${D_SC[$t]}" "${D_SC[nginx]}" "nginx (sendfile)" \
    "$(ratio "${D_SC[$t]}" "${D_SC[nginx]}")" ">= 0.95"
  row "download $((SIZE >> 20)) MiB, load generator$l" "${D_LG[$t]}" "${D_LG[nginx]}" "nginx (sendfile)" \
    "$(ratio "${D_LG[$t]}" "${D_LG[nginx]}")" ""
  row "$RANGES x $((RANGE_SIZE >> 10)) KiB ranges, load generator$l" "${R_LG[$t]}" "${R_LG[nginx]}" \
    "nginx (sendfile)" "$(ratio "${R_LG[$t]}" "${R_LG[nginx]}")" ""
}
if want download; then
dl_rows wfcore ""
if [ -n "$BASE" ]; then dl_rows base " [base]"; fi
echo
row "simple client, $RANGES x $((RANGE_SIZE >> 10)) KiB ranges" "req/s" "req/s" "" "" ""
rg_rows() {  # target suffix
  local t=$1 l=$2
  row "aligned offsets$l" "${R_AL[$t]}" "${R_AL[nginx]}" "nginx (sendfile)" \
    "$(ratio "${R_AL[$t]}" "${R_AL[nginx]}")" ">= 0.95"
  row "  one request: median, max ms" "${R_AL_MED[$t]}" "${R_AL_MAX[$t]}" "" "" "max <= 10"
  row "unaligned offsets$l" "${R_UN[$t]}" "${R_UN[nginx]}" "nginx (sendfile)" \
    "$(ratio "${R_UN[$t]}" "${R_UN[nginx]}")" ">= 0.95"
  row "  one request: median, max ms" "${R_UN_MED[$t]}" "${R_UN_MAX[$t]}" "" "" "max <= 10"
  row "  requests over 30 ms, all runs$l" "${R_SLOW[$t]}" "${R_SLOW[nginx]}" "nginx (sendfile)" "" \
    "of $((2 * RANGES * REPEAT))"
  row "aligned, in turn with nginx$l" "${R_PAIR[$t.al]}" "${R_PAIR_NGINX[$t.al]}" "nginx (sendfile)" \
    "$(ratio "${R_PAIR[$t.al]}" "${R_PAIR_NGINX[$t.al]}")" ""
  row "unaligned, in turn with nginx$l" "${R_PAIR[$t.un]}" "${R_PAIR_NGINX[$t.un]}" "nginx (sendfile)" \
    "$(ratio "${R_PAIR[$t.un]}" "${R_PAIR_NGINX[$t.un]}")" ""
}
rg_rows wfcore ""
if [ -n "$BASE" ]; then rg_rows base " [base]"; fi
row "nginx, one request: median, max ms" "${R_AL_MED[nginx]}" "${R_AL_MAX[nginx]}" "aligned" "" ""
row "" "${R_UN_MED[nginx]}" "${R_UN_MAX[nginx]}" "unaligned" "" ""
echo
fi
want fanout && row "event fan-out to $STREAMS host streams" "ms" "ms" "" "" ""
fan_rows() {  # target suffix
  local t=$1 l=$2
  row "until the last stream has it: median$l" "${F_MED[$t]}" "${F_MED[node]}" "Node SSE server" \
    "$(ratio "${F_MED[$t]}" "${F_MED[node]}")" "<= 1.0"
  row "  p99$l" "${F_P99[$t]}" "${F_P99[node]}" "Node SSE server" "" "<= 15 ms"
  row "  max over all runs$l" "${F_MAX[$t]}" "${F_MAX[node]}" "Node SSE server" "" ""
}
if want fanout; then
fan_rows wfcore ""
if [ -n "$BASE" ]; then fan_rows base " [base]"; fi
echo
fi
if want relay; then
row "relay upload $((SIZE >> 20)) MiB, $((CHUNK >> 20)) MiB chunks" "${RL[relay]}" "${RL[nginx]}" \
  "nginx streaming proxy" "$(ratio "${RL[relay]}" "${RL[nginx]}")" ">= 1.5"
row "" "" "${RL[direct]}" "straight to the peer" "$(ratio "${RL[relay]}" "${RL[direct]}")" ""
echo "  runs: ${RL[runs]}"
printf 'peer wfcore peak resident memory (VmHWM): %.1f MB\n' "$(python3 -c "print($PEER_HWM_KB * 1024 / 1e6)")"
echo
fi
if want guest; then
row "guest: $SMALL_COUNT x $((SMALL_SIZE >> 10)) KiB, one after another" "files/s" "files/s" "" "" ""
row "  one keep-alive client, TCP_NODELAY" "${GUEST[0]}" "${GUEST[1]}" "durable writer" \
  "$(ratio "${GUEST[0]}" "${GUEST[1]}")" ">= 0.6"
echo "  runs: wfcore ${GUEST[2]}; writer ${GUEST[3]}"
echo
fi
if want shaped; then
row "upload $((SHAPED_SIZE >> 20)) MiB over a link shaped to $SHAPED_RATE" "GB/s" "GB/s" "" "" ""
row "" "${SHAPED[0]}" "${SHAPED[1]}" "socat (no fsync)" "$(ratio "${SHAPED[0]}" "${SHAPED[1]}")" ">= 0.95"
row "" "" "${SHAPED[2]}" "socat + fdatasync" "$(ratio "${SHAPED[0]}" "${SHAPED[2]}")" ""
row "  wfcore CPU-s per GB" "${SHAPED[3]}" "" "" "" "<= 2.0"
echo "  runs: wfcore ${SHAPED[4]}; socat ${SHAPED[5]}; CPU-s/GB ${SHAPED[6]}"
echo
fi
if want scale; then
echo "Scale, each part in a fresh wfcore (at most 512 open connections, 64 from one guest address):"
printf '  %s event streams asked, %s served; fan-out median %s ms, p99 %s ms; peak %s MB, %s threads\n' \
  "$SCALE_STREAMS" "${S_STREAMS[@]}"
printf '  %s concurrent uploads of %s MiB: %s GB/s; peak %s MB, %s threads\n' "$SCALE_UPLOADS" \
  "$((SCALE_SIZE >> 20))" "${S_UPLOADS[@]}"
echo
fi
printf 'wfcore peak resident memory (VmHWM): %.1f MB (target <= 32 MiB)\n' "$(python3 -c "print($HWM_KB * 1024 / 1e6)")"

# The scripts of their own, when they are there: each makes its own
# namespaces and prints its own rows.
if want many && [ -f bench/many.sh ]; then
  echo
  echo "== bench/many.sh" >&2
  WF_BENCH_CORE="$WFCORE" bash bench/many.sh
fi
if want browser && [ -f bench/browser.mjs ]; then
  echo
  echo "== bench/browser.mjs" >&2
  WF_BENCH_CORE="$WFCORE" node bench/browser.mjs
fi
