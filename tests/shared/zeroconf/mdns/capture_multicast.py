#!/usr/bin/python3
"""Listens on 224.0.0.251:5353 on one interface address and prints every datagram that
<sender> multicasts, for <seconds>: first a line "ready" once the group is joined, then
one line per datagram, "<seconds since ready> <hex bytes>".

    capture_multicast.py <own address> <sender> <seconds>
"""
import socket
import sys
import time

own, sender, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("224.0.0.251", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                socket.inet_aton("224.0.0.251") + socket.inet_aton(own))
start = time.monotonic()
print("ready", flush=True)
while True:
    left = start + seconds - time.monotonic()
    if left <= 0:
        break
    sock.settimeout(left)
    try:
        data, source = sock.recvfrom(9000)
    except socket.timeout:
        break
    if source[0] == sender:
        print("%.3f %s" % (time.monotonic() - start, data.hex()), flush=True)
