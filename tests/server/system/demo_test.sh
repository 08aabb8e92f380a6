#!/usr/bin/env bash
# `make demo`'s last step, scripts/demo, as a new user meets it: on a host with a LAN link
# and no Avahi, it starts the server and kavra-view, prints the wall's URL and the raw
# stream's, kavra-view finds the server and serves the wall, and Ctrl-C (SIGINT to the
# whole process group, as a terminal sends it) ends both with status 0.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
#
# It re-runs itself in private network, UTS, PID and mount namespaces with an empty /run
# (no Avahi, no system bus) and a veth pair for the LAN, so no packet leaves this machine.
set -uo pipefail

source_dir=$1
build_dir=$2

namespaces() { readlink /proc/self/ns/net /proc/self/ns/mnt | paste -sd ' '; }
if [ "${KAVRA_IN_PRIVATE_NETNS:-}" = "" ] || [[ "$KAVRA_IN_PRIVATE_NETNS" == *"$(readlink /proc/self/ns/net)"* ]]; then
    KAVRA_IN_PRIVATE_NETNS="$(namespaces)"
    export KAVRA_IN_PRIVATE_NETNS
    exec unshare --net --uts --pid --fork --kill-child --mount --propagation private --mount-proc \
        -- bash "$0" "$@"
fi

fail() {
    echo "FAIL: $*" >&2
    echo "--- the demo's output:" >&2
    cat "$out" >&2
    exit 1
}

mount -t tmpfs -o mode=0755 tmpfs /run
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/none
hostname demo-host
ip link set lo up
ip link add lan0 type veth peer name lan1
ip addr add 192.0.2.10/24 dev lan0
ip link set lan0 up
ip link set lan1 up

out="$(mktemp)"
trap 'rm -f "$out"' EXIT

# Its own process group, as a job in a terminal has, with SIGINT not ignored.
set -m
bash "$source_dir/scripts/demo" "$build_dir" >"$out" 2>&1 &
demo=$!
set +m

waitFor() {
    local what=$1 seconds=$2
    for ((i = 0; i < seconds * 10; i++)); do
        grep -qF -- "$what" "$out" && return 0
        kill -0 "$demo" 2>/dev/null || fail "the demo ended before printing: $what"
        sleep 0.1
    done
    fail "no \"$what\" within $seconds s"
}

waitFor "http://localhost:8080/" 20
waitFor "tcp://localhost:12345" 20
waitFor "http://localhost:8080/cameras/" 90

# The wall's page, from kavra-view on the URL printed.
exec 3<>/dev/tcp/127.0.0.1/8080 || fail "nothing listens on port 8080"
printf 'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
status_line="$(head -n 1 <&3)"
exec 3<&-
[[ "$status_line" == "HTTP/1.1 200"* ]] || fail "GET / answered: $status_line"

# The test pattern itself, on the raw stream's port: MPEG-TS packets begin with 0x47.
exec 3<>/dev/tcp/127.0.0.1/12345 || fail "nothing listens on port 12345"
first="$(timeout 30 head -c 1 <&3 | od -An -tx1 | tr -d ' ')"
exec 3<&-
[ "$first" = 47 ] || fail "the raw stream began with '$first', not an MPEG-TS sync byte"

kill -INT -- "-$demo"
for ((i = 0; i < 300; i++)); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$demo" 2>/dev/null && fail "the demo still runs 30 s after SIGINT"
wait "$demo"
status=$?
[ "$status" -eq 0 ] || fail "the demo ended with status $status after SIGINT"
if pgrep -x 'kavra(-view)?' >/dev/null; then
    fail "left running: $(pgrep -a -x 'kavra(-view)?')"
fi
grep -qF "demo: stopped" "$out" || fail "no \"demo: stopped\" line"
cat "$out"
echo "demo: started both, printed the URLs, served the wall and the stream, ended 0 on SIGINT"
