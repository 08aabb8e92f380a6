#!/usr/bin/python3
"""What anyone on the LAN can send kavra-view's querier, from port 5353 of this host.
First cameras that point elsewhere (loopback, the viewer itself, off the link), each a few
times; then, spread over <seconds>, <names> responses of ten new names each (hosts and
instances that never resolve) mixed with <fakes> announcements of fake cameras on the link.
Prints "sent=<datagrams>" at the end.

    lan_flood.py <own address> <viewer address> <viewer port> <names> <fakes> <seconds>
"""
import socket
import struct
import sys
import time

own, viewer, viewer_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
names, fakes, seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])

PTR, A, AAAA, SRV, TXT = 12, 1, 28, 33, 16
IN, FLUSH = 1, 0x8000
SERVICE = "_kavra._tcp.local"


def name(text):
    out = b""
    for label in text.split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def record(owner, rtype, data, flush=True, ttl=120):
    rclass = IN | (FLUSH if flush else 0)
    return name(owner) + struct.pack("!HHIH", rtype, rclass, ttl, len(data)) + data


def response(records):
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def camera(instance, host, port, rtype, address):
    full = instance + "." + SERVICE
    return response([
        record(SERVICE, PTR, name(full), flush=False),
        record(full, SRV, struct.pack("!HHH", 0, 0, port) + name(host + ".local")),
        record(full, TXT, b"\x09host=" + host.encode()[:4]),
        record(host + ".local", rtype, address),
    ])


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
group = ("224.0.0.251", 5353)
sent = 0


def send(datagram):
    global sent
    sock.sendto(datagram, group)
    sent += 1


elsewhere = [
    camera("kavra@loop4", "loop4", 22, A, socket.inet_aton("127.0.0.1")),
    camera("kavra@loop6", "loop6", 22, AAAA, socket.inet_pton(socket.AF_INET6, "::1")),
    camera("kavra@viewer", "viewer", viewer_port, A, socket.inet_aton(viewer)),
    camera("kavra@offlink", "offlink", 24999, A, socket.inet_aton("10.99.0.5")),
]
for _ in range(3):
    for datagram in elsewhere:
        send(datagram)
    time.sleep(0.2)

total = max(names, fakes)
start = time.monotonic()
for i in range(total):
    if i < names:
        records = [record("n%d-%d.local" % (i, j), A, bytes([10, 77, 0, 200]), flush=False) for j in range(5)]
        records += [record("x%d-%d.%s" % (i, j, SERVICE), TXT, b"\x03a=b") for j in range(5)]
        send(response(records))
    if i < fakes:
        send(camera("fake%d" % i, "fake%d" % i, 20000 + i % 1000, A, bytes([10, 77, 0, 100 + i % 100])))
    # Evenly over the time given.
    ahead = start + seconds * (i + 1) / total - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
print("sent=%d" % sent, flush=True)
