#!/usr/bin/env bash
# Many small files from one computer to another: `wfcore send --to` between
# two cores against an rsync daemon with --fsync and against tar | socat
# followed by sync, measured in the same run on the same machine.
#
#   bash bench/many.sh          (as root: it creates network namespaces)
#
# Two network namespaces joined by a veth pair: the receiving side (a core
# that accepts offers on its own, the rsync daemon, the socat listener) lives
# in one at 10.213.2.1, the sending side (a second core, the rsync client,
# tar) in the other at 10.213.2.2. The sending core knows the receiver by
# its typed address. Every file lives under one work folder on the disk of
# /tmp; namespaces, processes and files go at exit.
#
# The tree: WF_MANY_FOLDERS folders of files of WF_MANY_SIZE random bytes.
# Two counts run: WF_MANY_SMALL files in all (2,000) and WF_MANY_LARGE
# (20,000). A send holds at most 5,000 files, so the large tree goes as
# sends of at most that many files, one after another, each a whole number
# of folders; its rate counts them all. Each row is the median of
# WF_MANY_REPEAT runs (3), every run timed from the command's start to the
# last file on the receiver's disk:
#   - wfcore: `wfcore send --to <peer> <folders>` until it exits (the
#     receiving core answers each file once it is flushed and placed);
#   - rsync: `rsync -r --fsync` to the daemon (every file flushed);
#   - tar | socat: the tree as one stream into tar -x, then sync.
# Between runs the receiving folders are emptied and flushed outside the
# timing.
#
#   WF_MANY_SMALL    files of the first tree                 (2000)
#   WF_MANY_LARGE    files of the second tree (0: none)      (20000)
#   WF_MANY_FOLDERS  folders of each tree                    (20)
#   WF_MANY_SIZE     bytes of each file                      (16384)
#   WF_MANY_REPEAT   runs of each row, median kept           (3)
#   WF_MANY_DIR      work folder                             (/tmp/wfmany.PID)
#   WF_MANY_TOOLS    what runs, from: wfcore rsync tar        (all three)
#   WF_BENCH_CORE    another wfcore binary to measure
#   WF_MANY_SENDER   a wfcore binary for the sending side only (its core and
#                    its send command), to compare two builds' senders
#   WF_MANY_WRAP     a profiler in front of the receiving core, e.g.
#                    "perf record -g -o /tmp/rcv.perf"
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SMALL=${WF_MANY_SMALL:-2000}
LARGE=${WF_MANY_LARGE:-20000}
FOLDERS=${WF_MANY_FOLDERS:-20}
FSIZE=${WF_MANY_SIZE:-16384}
REPEAT=${WF_MANY_REPEAT:-3}
WORK=${WF_MANY_DIR:-/tmp/wfmany.$$}
TOOLS=${WF_MANY_TOOLS:-wfcore rsync tar}
PER_SEND=5000

if [ "$(id -u)" -ne 0 ]; then
  echo "many: needs root for network namespaces" >&2
  exit 1
fi

RCV_NS=wfm-rcv-$$
SND_NS=wfm-snd-$$
VETH_R=wfmr$$
VETH_S=wfms$$
RCV_IP=10.213.2.1
SND_IP=10.213.2.2
RCV_PORT=47777
SND_PORT=47779
RSYNC_PORT=8730
SOCAT_PORT=9100

PIDS=()
cleanup() {
  set +e
  # A profiler does not pass the signal on: end its child too.
  for pid in "${PIDS[@]}"; do
    for kid in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do kill "$kid" 2>/dev/null; done
  done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$RCV_NS" 2>/dev/null
  ip netns del "$SND_NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_rcv() { ip netns exec "$RCV_NS" "$@"; }
in_snd() { ip netns exec "$SND_NS" "$@"; }
bg_rcv() {
  ip netns exec "$RCV_NS" "$@" &
  PIDS+=($!)
}
bg_snd() {
  ip netns exec "$SND_NS" "$@" &
  PIDS+=($!)
}

# --- build ------------------------------------------------------------------
if [ -z "${WF_BENCH_CORE:-}" ]; then
  echo "== building wfcore (release)" >&2
  mkdir -p build
  if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWF_TESTS=OFF &&
    cmake --build build/release -j 4 --target wfcore; } >build/many-build.log 2>&1; then
    cat build/many-build.log >&2
    exit 1
  fi
fi
WFCORE=${WF_BENCH_CORE:-$ROOT/build/release/wfcore}
SENDER=${WF_MANY_SENDER:-$WFCORE}
for tool in rsync socat tar curl python3; do
  command -v "$tool" >/dev/null || { echo "many: $tool missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done

# --- network ----------------------------------------------------------------
ip netns add "$RCV_NS"
ip netns add "$SND_NS"
ip link add "$VETH_R" type veth peer name "$VETH_S"
ip link set "$VETH_R" netns "$RCV_NS"
ip link set "$VETH_S" netns "$SND_NS"
in_rcv ip addr add "$RCV_IP/24" dev "$VETH_R"
in_snd ip addr add "$SND_IP/24" dev "$VETH_S"
for ns in "$RCV_NS" "$SND_NS"; do ip netns exec "$ns" ip link set lo up; done
in_rcv ip link set "$VETH_R" up
in_snd ip link set "$VETH_S" up

# --- trees ------------------------------------------------------------------
# Folder f of a tree of n files holds files f, f + FOLDERS, ... so every
# folder has its share; names sort like the order they are sent in.
make_tree() {  # dir count
  python3 - "$1" "$2" "$FOLDERS" "$FSIZE" <<'EOF'
import os, sys
root, count, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
per = -(-count // folders)
blob = os.urandom(size * 64)
for f in range(folders):
    d = os.path.join(root, f"folder{f:02d}")
    os.makedirs(d, exist_ok=True)
    for i in range(min(per, count - f * per)):
        k = f * per + i
        at = (k * 4099) % (len(blob) - size)
        with open(os.path.join(d, f"file{i:05d}.bin"), "wb") as out:
            out.write(blob[at:at + size])
EOF
}
mkdir -p "$WORK"/{src,rcv-state,rcv-save,snd-state,snd-save,rsync,tar}
echo "== writing the trees under $WORK/src" >&2
make_tree "$WORK/src/small" "$SMALL"
[ "$LARGE" -gt 0 ] && make_tree "$WORK/src/large" "$LARGE"
sync

# --- servers ----------------------------------------------------------------
core_env() {  # state save port
  echo WF_CONFIG_DIR="$1" WF_SAVE_DIR="$2" WF_PORT="$3" WF_DISCOVERY_PORT=$(($3 + 1)) \
    WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 AVAHI_COMPAT_NOWARN=1
}
# The receiving core starts every run afresh: the same identity and
# settings, but no received history, uploads or sessions from earlier runs,
# so each run starts where the first did.
RCV_PID=""
start_receiver() {
  if [ -n "$RCV_PID" ]; then
    for kid in $(cat /proc/"$RCV_PID"/task/*/children 2>/dev/null); do kill "$kid" 2>/dev/null || true; done
    kill "$RCV_PID" 2>/dev/null || true
    wait "$RCV_PID" 2>/dev/null || true
  fi
  rm -f "$WORK"/rcv-state/{received.json,uploads.json,sessions.json}
  # shellcheck disable=SC2046
  bg_rcv env $(core_env "$WORK/rcv-state" "$WORK/rcv-save" $RCV_PORT) ${WF_MANY_WRAP:-} "$WFCORE" \
    </dev/null >>"$WORK/rcv.log" 2>&1
  RCV_PID=$!
}
start_receiver
# shellcheck disable=SC2046
bg_snd env $(core_env "$WORK/snd-state" "$WORK/snd-save" $SND_PORT) "$SENDER" </dev/null >"$WORK/snd.log" 2>&1

cat >"$WORK/rsyncd.conf" <<EOF
use chroot = false
[m]
  path = $WORK/rsync
  read only = false
  uid = root
  gid = root
EOF
bg_rcv rsync --daemon --no-detach --config="$WORK/rsyncd.conf" --address=$RCV_IP --port=$RSYNC_PORT

wait_port() {  # ns port
  for _ in $(seq 1 100); do
    ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.1
  done
  echo "many: nothing listens on port $2" >&2
  return 1
}
wait_port "$RCV_NS" $RCV_PORT
wait_port "$SND_NS" $SND_PORT
wait_port "$RCV_NS" $RSYNC_PORT

host_post() {  # ns port path json
  ip netns exec "$1" curl -sS --fail-with-body -H 'X-WF-Client: 1' -H 'Content-Type: application/json' \
    --data "$4" "http://127.0.0.1:$2$3"
}
host_get() {  # ns port path
  ip netns exec "$1" curl -sS --fail-with-body "http://127.0.0.1:$2$3"
}
host_post "$RCV_NS" $RCV_PORT /api/settings '{"autoAccept":true}' >/dev/null
PEER_ID=$(host_post "$SND_NS" $SND_PORT /api/devices/add "{\"address\":\"$RCV_IP:$RCV_PORT\"}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["device"]["id"])')

# --- runs -------------------------------------------------------------------
now() { date +%s.%N; }
# Empties the receiving folders with their writeback done, outside a run.
settle() {
  sync
  rm -rf "$WORK"/rcv-save/* "$WORK"/rsync/* "$WORK"/tar/*
  sync
}
# A fresh receiving core, once the sending one sees it again.
fresh_receiver() {
  start_receiver
  wait_port "$RCV_NS" $RCV_PORT
  for _ in $(seq 1 100); do
    host_get "$SND_NS" $SND_PORT /api/state | grep -q "$PEER_ID" && return 0
    sleep 0.1
  done
  echo "many: the sending core lost the receiver" >&2
  return 1
}
# Checks that a run left count files of the right size under dir.
check() {  # dir count what
  local got
  got=$(find "$1" -type f -size "${FSIZE}c" | wc -l)
  if [ "$got" -ne "$2" ]; then
    echo "many: $3 left $got of $2 files" >&2
    exit 1
  fi
}

run_wfcore() {  # tree count
  local folders=() f n=0 per_folder
  per_folder=$(((($2 + FOLDERS - 1) / FOLDERS)))
  local t0 t1
  t0=$(now)
  for f in "$1"/folder*; do
    folders+=("$f")
    n=$((n + per_folder))
    if [ $((n + per_folder)) -gt $PER_SEND ]; then
      WF_PORT=$SND_PORT in_snd "$SENDER" send --to "$PEER_ID" --json "${folders[@]}" >"$WORK/send.log"
      folders=()
      n=0
    fi
  done
  if [ ${#folders[@]} -gt 0 ]; then
    WF_PORT=$SND_PORT in_snd "$SENDER" send --to "$PEER_ID" --json "${folders[@]}" >"$WORK/send.log"
  fi
  t1=$(now)
  check "$WORK/rcv-save" "$2" wfcore
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
}

run_rsync() {  # tree count
  local t0 t1
  t0=$(now)
  in_snd rsync -r --fsync "$1/" "rsync://$RCV_IP:$RSYNC_PORT/m/"
  t1=$(now)
  check "$WORK/rsync" "$2" rsync
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
}

run_tar() {  # tree count
  local t0 t1 pid
  in_rcv sh -c "socat -u TCP-LISTEN:$SOCAT_PORT,bind=$RCV_IP,reuseaddr - | tar -x -C '$WORK/tar'" &
  pid=$!
  wait_port "$RCV_NS" $SOCAT_PORT
  t0=$(now)
  in_snd sh -c "tar -c -C '$1' . | socat -u - TCP:$RCV_IP:$SOCAT_PORT"
  wait "$pid"
  sync
  t1=$(now)
  check "$WORK/tar" "$2" "tar | socat"
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
}

median() { python3 -c "import statistics, sys; print(statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }
spread() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:]]; print(f'{min(v):.0f}-{max(v):.0f}')" "$@"; }
rate() { python3 -c "import sys; print(f'{int(sys.argv[1]) / float(sys.argv[2]):.0f}')" "$1" "$2"; }
ratio() {
  python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2" 2>/dev/null || echo -
}

declare -A RATE SPREAD
measure() {  # name tree count
  local tool rates=() secs r
  for tool in wfcore rsync tar; do
    RATE[$1.$tool]=-
    SPREAD[$1.$tool]=-
    [[ " $TOOLS " == *" $tool "* ]] || continue
    rates=()
    for _ in $(seq 1 "$REPEAT"); do
      settle
      [ "$tool" = wfcore ] && fresh_receiver
      secs=$("run_$tool" "$2" "$3")
      r=$(rate "$3" "$secs")
      rates+=("$r")
      echo "   $1 $tool: $r files/s (${secs} s)" >&2
    done
    RATE[$1.$tool]=$(median "${rates[@]}")
    SPREAD[$1.$tool]=$(spread "${rates[@]}")
  done
}

echo "== $SMALL files of $FSIZE B in $FOLDERS folders, $REPEAT runs each" >&2
measure small "$WORK/src/small" "$SMALL"
if [ "$LARGE" -gt 0 ]; then
  echo "== $LARGE files of $FSIZE B in $FOLDERS folders, $REPEAT runs each" >&2
  measure large "$WORK/src/large" "$LARGE"
fi

# --- report -----------------------------------------------------------------
echo
echo "many small files, peer to peer (nproc $(nproc)); files/s, median of $REPEAT (spread)"
printf '%-34s %14s %16s %14s %7s %8s\n' "workload" "wfcore" "anchor" "anchor rate" "ratio" "target"
row() {  # size anchor-name anchor-key target
  printf '%-34s %14s %16s %14s %7s %8s\n' "$1" "${RATE[$2.wfcore]} (${SPREAD[$2.wfcore]})" "$3" \
    "${RATE[$2.$4]} (${SPREAD[$2.$4]})" "$(ratio "${RATE[$2.wfcore]}" "${RATE[$2.$4]}")" "$5"
}
row "send --to, $SMALL x $FSIZE B" small "rsync --fsync" rsync ">= 1.0"
row "" small "tar | socat+sync" tar ""
if [ "$LARGE" -gt 0 ]; then
  row "send --to, $LARGE x $FSIZE B" large "rsync --fsync" rsync ">= 1.0"
  row "" large "tar | socat+sync" tar ""
  printf '%-34s %14s %16s %14s %7s %8s\n' "flatness: $LARGE against $SMALL" "${RATE[large.wfcore]}" \
    "wfcore, $SMALL" "${RATE[small.wfcore]}" "$(ratio "${RATE[large.wfcore]}" "${RATE[small.wfcore]}")" ">= 0.85"
fi
