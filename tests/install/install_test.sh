#!/usr/bin/env bash
# Installs into temporary folders and checks what lands there: every file in
# its place and naming the installed binary, each file valid by its own
# validator, uninstall removing them all, and each file-manager action's
# command line staging the selected files on a running core.
#   tests/install/install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${WF_NETNS:-}" != 1 ] && [ "${ISOLATED_NETNS:-}" != 1 ]; then
  echo "install_test: starts a core; run me inside scripts/netns.sh" >&2
  exit 1
fi
tmp=$(mktemp -d)
core_pid=
cleanup() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

share=usr/local/share
files=(
  usr/local/bin/wfcore
  $share/applications/wayfern.desktop
  $share/icons/hicolor/scalable/apps/wayfern.svg
  $share/icons/hicolor/256x256/apps/wayfern.png
  $share/systemd/user/wayfern.service
  "$share/nautilus/scripts/Gửi tới Wayfern"
  $share/kio/servicemenus/wayfern-send.desktop
  $share/nemo/actions/wayfern-send.nemo_action
  $share/wayfern/thunar-uca.xml
)
executables=(usr/local/bin/wfcore "$share/nautilus/scripts/Gửi tới Wayfern" $share/kio/servicemenus/wayfern-send.desktop)

# --- DESTDIR install: layout, paths inside the files, validators ---
dest=$tmp/dest
rm -f "$build/install_new_dirs.txt"
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$tmp/install.log"
for f in "${files[@]}"; do [ -f "$dest/$f" ] || fail "not installed: $f"; done
for f in "${executables[@]}"; do [ -x "$dest/$f" ] || fail "not executable: $f"; done
for f in "${files[@]:1}"; do
  case "$f" in *.svg | *.png) continue ;; esac
  grep -q '/usr/local/bin/wfcore' "$dest/$f" || fail "$f does not name /usr/local/bin/wfcore"
  grep -q '@WF_' "$dest/$f" && fail "$f keeps a template placeholder"
done
python3 - "$dest/$share/icons/hicolor/256x256/apps/wayfern.png" <<'PY' || fail "icon is not a 256x256 PNG"
import struct, sys
b = open(sys.argv[1], 'rb').read(24)
assert b[:8] == b'\x89PNG\r\n\x1a\n' and b[12:16] == b'IHDR'
assert struct.unpack('>II', b[16:24]) == (256, 256)
PY
cmp -s "$src/public/icon.svg" "$dest/$share/icons/hicolor/scalable/apps/wayfern.svg" || fail "svg icon differs"

if out=$(desktop-file-validate "$dest/$share/applications/wayfern.desktop" 2>&1) && [ -z "$out" ]; then :; else
  fail "desktop entry: $out"
fi
# A service menu is KDE's own kind of desktop file (Type=Service with MimeType
# and Actions, "all/all" for every item); the validator knows only the
# freedesktop kinds, so exactly those complaints are expected and any other
# is a fault.
menu=$dest/$share/kio/servicemenus/wayfern-send.desktop
out=$(desktop-file-validate "$menu" 2>&1 || true)
rest=$(printf '%s\n' "$out" | grep -v -e 'is present in group "Desktop Entry", but the type is "Service"' \
  -e 'contains value "all/all" which is an invalid MIME type' | grep . || true)
[ -z "$rest" ] || fail "service menu: $rest"
grep -q '^\[Desktop Action sendToWayfern\]' "$menu" || fail "service menu lacks its action"
xmllint --noout "$dest/$share/wayfern/thunar-uca.xml" || fail "thunar action is not well-formed XML"
grep -q '^\[Nemo Action\]' "$dest/$share/nemo/actions/wayfern-send.nemo_action" || fail "nemo action group"

# Uninstall removes every installed file, and the folders the install made,
# but not one that was there before (the prefix, and a folder of our own).
mkdir -p "$dest/usr/local/share/mine"
DESTDIR=$dest cmake -DMANIFEST="$build/install_manifest.txt" -DNEW_DIRS="$build/install_new_dirs.txt" \
  -P "$src/cmake/uninstall.cmake" >/dev/null
for f in "${files[@]}"; do [ ! -e "$dest/$f" ] || fail "left after uninstall: $f"; done
left=$(cd "$dest" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./usr ./usr/local ./usr/local/share ./usr/local/share/mine " ] || fail "folders left after uninstall: $left"

# --- install into a real prefix: the unit verified, the actions run ---
p=$tmp/prefix
cmake --install "$build" --prefix "$p" >/dev/null
unit=$p/share/systemd/user/wayfern.service
if command -v systemd-analyze >/dev/null; then
  if out=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$out" ]; then :; else fail "systemd unit: $out"; fi
fi
grep -q "^ExecStart=$p/bin/wfcore\$" "$unit" || fail "unit ExecStart"

# A port below the kernel's ephemeral range, free for TCP and UDP: a port
# the kernel handed out can be taken again by another test's connection
# before the core binds it. A core that still finds its port taken gets
# another one.
free_port() {
  python3 -c '
import random, socket
while True:
    p = random.randrange(20000, 32000)
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind); s.bind(("0.0.0.0", p)); s.close()
    except OSError:
        continue
    print(p); break'
}
export WF_CONFIG_DIR=$tmp/state WF_SAVE_DIR=$tmp/save
export WF_NO_OPEN=1 WF_NO_WINDOW=1 WF_NO_NOTIFY=1 WF_NO_BONJOUR=1 AVAHI_COMPAT_NOWARN=1
up=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  # The discovery port too is this core's own: other tests' cores share the network.
  export WF_PORT=$port WF_DISCOVERY_PORT=$port
  "$p/bin/wfcore" >"$tmp/core.log" 2>&1 &
  core_pid=$!
  # A sanitized build beside other tests may take several seconds to answer.
  for _ in $(seq 300); do
    curl -fsS "http://127.0.0.1:$port/api/info" >/dev/null 2>&1 && { up=1; break; }
    kill -0 "$core_pid" 2>/dev/null || break
    sleep 0.1
  done
  # Only a core that gave up (its port taken) is tried again.
  { [ -n "$up" ] || kill -0 "$core_pid" 2>/dev/null; } && break
  wait "$core_pid" 2>/dev/null || true
  core_pid=
done
[ -n "$up" ] || fail "the installed core did not answer within 30 s: $(tail -5 "$tmp/core.log")"

work=$tmp/picked
mkdir -p "$work"
printf 'one' >"$work/a b.txt"
printf 'two' >"$work/c.bin"
picked=("$work/a b.txt" "$work/c.bin")

# The Exec line of a key file with %F replaced by the picked files.
exec_line() { sed -n "s/^Exec=//p" "$1" | head -1; }
run_with_files() {
  local cmd=() w
  for w in $1; do
    if [ "$w" = %F ]; then cmd+=("${picked[@]}"); else cmd+=("$w"); fi
  done
  "${cmd[@]}" >/dev/null
}
# Each action must stage exactly the picked files: the core, with windows
# switched off, logs the send-to address of each new stage.
check_staged() {
  local name=$1 before=$2 id
  id=$(grep -o 'stage=[0-9a-f]*' "$tmp/core.log" | sed -n "$((before + 1))p" | cut -d= -f2)
  if [ -z "$id" ]; then fail "$name: no stage"; return; fi
  curl -fsS "http://127.0.0.1:$port/api/stage/$id" | python3 -c '
import json, sys
s = json.load(sys.stdin)
names = sorted(f["name"] for f in s["files"])
assert s["count"] == 2 and names == ["a b.txt", "c.bin"], s' || fail "$name: wrong stage"
}
stages() { grep -c 'stage=' "$tmp/core.log" || true; }

n=$(stages); (cd "$work" && "$p/share/nautilus/scripts/Gửi tới Wayfern" "a b.txt" c.bin) || fail "nautilus script"
check_staged nautilus "$n"
n=$(stages); run_with_files "$(exec_line "$p/share/kio/servicemenus/wayfern-send.desktop")" || fail "dolphin"
check_staged dolphin "$n"
n=$(stages); run_with_files "$(exec_line "$p/share/nemo/actions/wayfern-send.nemo_action")" || fail "nemo"
check_staged nemo "$n"
thunar=$(sed -n 's:.*<command>\(.*\)</command>.*:\1:p' "$p/share/wayfern/thunar-uca.xml")
n=$(stages); run_with_files "$thunar" || fail "thunar"
check_staged thunar "$n"

# The menu entry starts the core; with one running it opens that one's window
# and ends at once.
exec_line "$p/share/applications/wayfern.desktop" | grep -qx "$p/bin/wfcore" || fail "menu entry Exec"
timeout 10 "$p/bin/wfcore" | grep -q "Wayfern đã chạy sẵn trên cổng $port" || fail "menu entry with a core running"

[ "$failures" = 0 ] && echo "install test: all checks passed"
exit "$failures"
