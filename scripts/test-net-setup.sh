#!/usr/bin/env bash
# Inside a test network namespace: gives it a veth pair with private addresses
# so that tests can reach the core from a non-loopback source (a "guest").
#   10.213.0.1 on wft0, 10.213.0.2 on wft1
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
fi
