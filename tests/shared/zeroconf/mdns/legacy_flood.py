#!/usr/bin/python3
"""Sends <count> legacy unicast queries (from a port other than 5353) to <responder>, each
asking for the service type's PTR <questions> times over, then counts what comes back
within two seconds: prints "replies=<datagrams> bytes=<total>".

    legacy_flood.py <responder address> <count> <questions>
"""
import socket
import struct
import sys
import time

responder, count, questions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
question = b"\x06_kavra\x04_tcp\x05local\x00" + struct.pack("!HH", 12, 1)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("", 0))
for i in range(count):
    header = struct.pack("!HHHHHH", 0x1000 + i, 0, questions, 0, 0, 0)
    sock.sendto(header + question * questions, (responder, 5353))
replies = total = 0
deadline = time.monotonic() + 2
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        break
    sock.settimeout(left)
    try:
        data, _ = sock.recvfrom(65535)
    except socket.timeout:
        break
    replies += 1
    total += len(data)
print("replies=%d bytes=%d" % (replies, total), flush=True)
