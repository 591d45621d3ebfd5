#!/bin/sh
# Runs a command in a network namespace of its own with one veth pair on a
# private address: ICE agents find a host candidate there (they skip
# loopback), and tests running side by side never meet on a port.
exec unshare -rn sh -c '
  ip link set lo up &&
  ip link add zw0 type veth peer name zw1 &&
  ip addr add 10.203.0.1/24 dev zw0 &&
  ip link set zw0 up && ip link set zw1 up &&
  exec "$@"' netns "$@"
