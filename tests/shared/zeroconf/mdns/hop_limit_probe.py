#!/usr/bin/python3
"""Asks the responder at <server> twice and prints the IP TTL its replies arrive with:
once as a legacy querier from an ephemeral port (unicast reply), once from port 5353 to
the group 224.0.0.251 (multicast reply). Lines: unicast-ttl=N, multicast-ttl=N.

    hop_limit_probe.py <server address> <own address> <seconds>
"""
import socket
import struct
import sys
import time

server, own, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
# Linux values; Python's socket module does not name them.
IP_TTL_MESSAGE = 2
IP_RECVTTL = 12


def query(name, qtype, ident=0):
    body = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    return struct.pack(">6H", ident, 0, 1, 0, 0, 0) + body + struct.pack(">HH", qtype, 1)


def receive_ttl(sock, sender, deadline):
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data, ancillary, _, source = sock.recvmsg(9000, 256)
        except socket.timeout:
            return None
        if source[0] != sender or len(data) < 12 or not data[2] & 0x80:
            continue
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_TTL_MESSAGE:
                return struct.unpack("i", value[:4])[0]
    return None


legacy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
legacy.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
legacy.bind((own, 0))
legacy.sendto(query("_kavra._tcp.local", 12, 0x5151), (server, 5353))
print("unicast-ttl=" + str(receive_ttl(legacy, server, time.monotonic() + seconds)))

group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
group.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
group.bind(("0.0.0.0", 5353))
group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + socket.inet_aton(own))
group.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
group.sendto(query("_services._dns-sd._udp.local", 12), ("224.0.0.251", 5353))
print("multicast-ttl=" + str(receive_ttl(group, server, time.monotonic() + seconds)))
sys.stdout.flush()
