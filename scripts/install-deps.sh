#!/usr/bin/env bash
# Installs what building, running and testing the core needs, and nothing that
# is already there. Debian/Ubuntu use apt-get; macOS users see docs/macos.md.
#   scripts/install-deps.sh [build|test|bench]
set -euo pipefail
what=${1:-build}

build_pkgs=(cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-regex1.81-dev
  libutf8proc-dev libqrcodegencpp-dev libavahi-compat-libdnssd-dev libssl-dev zlib1g-dev)
# clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes for
# clang) build the fuzz targets that .ci/run runs after the tests.
# iwyu finds unused project includes (make includes).
# desktop-file-utils and libxml2-utils validate the installed menu entry and
# file-manager actions; the user unit is checked with systemd-analyze when the
# machine has systemd (not installed for that alone).
test_pkgs=(googletest libgtest-dev libgmock-dev iproute2 zbar-tools librsvg2-bin curl python3
  chromium nodejs avahi-daemon avahi-utils dbus-daemon xdg-utils libnotify-bin clang libclang-rt-14-dev
  desktop-file-utils libxml2-utils iwyu)
bench_pkgs=(socat rsync nginx-light libbenchmark-dev)

pkgs=("${build_pkgs[@]}")
case "$what" in
  test) pkgs+=("${test_pkgs[@]}") ;;
  bench) pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
esac

if [ "$(uname -s)" = Darwin ]; then
  echo "macOS: install the dependencies with Homebrew as docs/macos.md says." >&2
  exit 0
fi
if ! command -v apt-get >/dev/null; then
  echo "install-deps: no apt-get here; install these by hand: ${pkgs[*]}" >&2
  exit 1
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# Some Node.js builds carry npm inside the nodejs package and conflict with
# Debian's separate npm; ask for it only when the command is missing.
if [ "$what" != build ] && ! command -v npm >/dev/null; then missing+=(npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # Package scripts must never start daemons (Avahi, nginx) in this namespace:
  # a running avahi-daemon multicasts onto the real network.
  policy=/usr/sbin/policy-rc.d
  placed=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    placed=1
  fi
  trap '[ "$placed" = 1 ] && $sudo rm -f "$policy"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$what" != build ]; then
  # Browser tests drive Debian's chromium through playwright-core; no browser download.
  if [ ! -d tests/web/node_modules/playwright-core ] && [ -f tests/web/package.json ]; then
    (cd tests/web && npm install --no-audit --no-fund --loglevel=error)
  fi
fi
