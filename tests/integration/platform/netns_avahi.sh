#!/usr/bin/env bash
# Runs one command against a private system D-Bus and avahi-daemon, inside the network, mount and
# PID namespaces that `unshare -n -m -p -f --mount-proc` gave this script: nothing it starts can
# send multicast beyond this namespace's loopback, and every process it starts dies with it.
#
# usage: netns_avahi.sh OUTER_NET_NS COMMAND [ARG...]
#   OUTER_NET_NS  readlink /proc/self/ns/net of the caller; the script refuses to start any daemon
#                 when it finds itself still in that namespace.
# Exit status: the command's, or 77 (with a "SKIP: reason" line) when the daemons cannot be set up.
set -u

skip() {
  echo "SKIP: $*"
  exit 77
}

outer_ns=$1
shift

here_ns=$(readlink /proc/self/ns/net) || skip "cannot read this process's network namespace"
if [ -z "$outer_ns" ] || [ "$here_ns" = "$outer_ns" ]; then
  echo "refusing to start avahi-daemon outside a private network namespace" >&2
  exit 2
fi
if [ "$$" -ne 1 ]; then
  echo "refusing to run outside a private PID namespace" >&2
  exit 2
fi

# Private /run, so the daemons' sockets and pid files never touch the machine's own.
mount -t tmpfs -o mode=0755 tmpfs /run || skip "cannot mount a tmpfs on /run"
mkdir -p /run/dbus /run/avahi-daemon || skip "cannot create the daemons' run folders"
ip link set lo up || skip "cannot bring up lo"
ip link set lo multicast on 2>/dev/null || true

dbus-daemon --system --fork --nopidfile || skip "dbus-daemon --system failed to start"
avahi-daemon --no-drop-root --no-chroot -D || skip "avahi-daemon failed to start"
cleanup() { avahi-daemon -k 2>/dev/null; }
trap cleanup EXIT

# -D returns once the daemon is up; wait briefly until it answers on the bus as well.
ready=0
for _ in $(seq 1 50); do
  if avahi-daemon --check 2>/dev/null && [ -S /run/dbus/system_bus_socket ]; then
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" = 1 ] || skip "avahi-daemon did not become ready"

QUOBEX_BONJOUR_NETNS=1 "$@"
