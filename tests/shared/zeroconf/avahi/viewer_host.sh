#!/bin/sh
# A viewer's machine for the tests, run inside the browser's network namespace with a mount
# and UTS namespace of its own: host name "viewer" (or the one given), its own /run, avahi-daemon on its own
# bus, and nss-mdns in its name service switch, as a user's Debian desktop has them.
# Prints "pid <its pid>" (nsenter's target) and "ready", then waits to be killed; the test
# stops the daemons (see /run/viewer-pids) before it kills this.
#
#   viewer_host.sh <interface> <directory of the test's files> [<host name>]
set -eu
interface=$1 dir=$2 name=${3:-viewer}
here=$(cd "$(dirname "$0")" && pwd)

mount -t tmpfs -o mode=0755 tmpfs /run
hostname "$name"
printf 'passwd: files\ngroup: files\nhosts: files mdns4_minimal [NOTFOUND=return] dns\n' > "$dir/nsswitch.conf"
mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf
sed "s/^allow-interfaces=.*/allow-interfaces=$interface/" "$here/avahi-daemon.conf" > "$dir/viewer-avahi.conf"

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/viewer-bus
dbus-daemon --config-file="$here/system-bus.conf" --address="$DBUS_SYSTEM_BUS_ADDRESS" --fork \
    --print-pid=3 3>/run/viewer-pids 2>/dev/null
avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$dir/viewer-avahi.conf" \
    >"$dir/viewer-avahi.log" 2>&1 &
echo $! >>/run/viewer-pids
for attempt in $(seq 100); do
    if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
        echo "pid $$"
        echo ready
        exec sleep 100000
    fi
    sleep 0.2
done
echo "avahi-daemon did not start" >&2
exit 1
