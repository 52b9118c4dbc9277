#!/bin/sh
# Runs a command in a network namespace of its own that has only the loopback
# interface, up: GigE Vision discovery broadcasts on every interface, and nothing
# of it may leave this machine or meet another test's camera emulator.
#   scripts/in-network-namespace.sh <program> [arguments]
# As root a new network namespace is enough; otherwise a user namespace maps the
# caller to root inside it. Fails when neither can be had: nothing runs outside.
set -e
if [ "$#" -eq 0 ]; then
  echo "usage: $0 <program> [arguments]" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
