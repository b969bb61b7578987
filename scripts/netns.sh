#!/usr/bin/env bash
# Runs a command in a fresh network namespace with only loopback, so that
# nothing a core sends (UDP broadcast, mDNS multicast) leaves the machine.
#   scripts/netns.sh CMD [ARG...]
set -euo pipefail
if [ "${WF_NETNS:-}" = 1 ]; then exec "$@"; fi
export WF_NETNS=1
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -rn -- sh -c 'ip link set lo up && exec "$@"' netns "$@"
fi
