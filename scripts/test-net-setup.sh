#!/usr/bin/env bash
# Inside a test network namespace: gives it a veth pair with private addresses
# so that tests can reach the core from a non-loopback source (a "guest").
#   10.213.0.1 on wft0, 10.213.0.2 on wft1
#   10.213.9.1-9 and fd57:9::1-9 on lo (sources that are not loopback)
# Idempotent. Refuses to run in the machine's own namespace.
set -euo pipefail
if [ "${WF_NETNS:-}" != 1 ] && [ "${ISOLATED_NETNS:-}" != 1 ]; then
  echo "test-net-setup: run me inside scripts/netns.sh" >&2
  exit 1
fi
ip link set lo up
if ! ip link show wft0 >/dev/null 2>&1; then
  ip link add wft0 type veth peer name wft1
  ip addr add 10.213.0.1/24 dev wft0
  ip addr add 10.213.0.2/24 dev wft1
  ip link set wft0 up
  ip link set wft1 up
  # Nine more sources, IPv4 and IPv6 of one /64, for tests of what many
  # addresses can hold. On the loopback interface they are no LAN address,
  # so the core's own address list stays as it is.
  for i in 1 2 3 4 5 6 7 8 9; do
    ip addr add 10.213.9.$i/32 dev lo
    ip -6 addr add fd57:9::$i/128 dev lo nodad 2>/dev/null || true
  done
fi
