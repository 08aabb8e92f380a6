#!/usr/bin/python3
"""Writes the fuzzer's seed packets into corpus/: the queries and responses the responder
meets on a LAN (browse, lookup with known answers, probe, announcement, legacy query with
EDNS). Run again only to change the seeds."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def name(labels, table=None, out=b""):
    """Encodes labels; with a table, compresses against earlier suffixes."""
    data = b""
    for i in range(len(labels)):
        suffix = tuple(labels[i:])
        if table is not None and suffix in table:
            return data + struct.pack(">H", 0xC000 | table[suffix])
        if table is not None:
            table[suffix] = len(out) + len(data)
        label = labels[i].encode()
        data += bytes([len(label)]) + label
    return data + b"\0"


class Packet:
    def __init__(self, ident, flags, compress=True):
        self.body = b""
        self.header = [ident, flags, 0, 0, 0, 0]
        self.table = {} if compress else None

    def name(self, labels):
        encoded = name(labels, self.table, b"\0" * 12 + self.body)
        self.body += encoded

    def question(self, labels, qtype, qclass=1):
        self.name(labels)
        self.body += struct.pack(">HH", qtype, qclass)
        self.header[2] += 1

    def record(self, section, labels, rtype, rclass, ttl, rdata_fn):
        self.name(labels)
        self.body += struct.pack(">HHI", rtype, rclass, ttl)
        at = len(self.body)
        self.body += b"\0\0"
        rdata_fn()
        length = len(self.body) - at - 2
        self.body = self.body[:at] + struct.pack(">H", length) + self.body[at + 2:]
        self.header[3 + section] += 1

    def raw(self, data):
        return lambda: setattr(self, "body", self.body + data)

    def ptr(self, target):
        return lambda: self.name(target)

    def srv(self, port, target):
        def write():
            self.body += struct.pack(">HHH", 0, 0, port)
            self.name(target)
        return write

    def bytes(self):
        return struct.pack(">6H", *self.header) + self.body


service = ["_kavra", "_tcp", "local"]
instance = ["kavra@camhost"] + service
host = ["CamHost", "local"]
enumeration = ["_services", "_dns-sd", "_udp", "local"]
txt = b"\x0chost=CamHost"

seeds = {}

p = Packet(0, 0)
p.question(service, 12, 0x8001)
seeds["browse-qu"] = p.bytes()

p = Packet(0, 0)
p.question(service, 12)
p.record(0, service, 12, 1, 3200, p.ptr(["kavra@othercam"] + service))
seeds["browse-known-answer"] = p.bytes()

p = Packet(0, 0)
p.question(enumeration, 12)
p.question(instance, 255)
seeds["two-questions"] = p.bytes()

p = Packet(0x1234, 0)
p.question(instance, 255)
p.record(1, instance, 33, 1, 3200, p.srv(12345, host))
p.record(1, instance, 16, 1, 3200, p.raw(txt))
seeds["probe"] = p.bytes()

p = Packet(0, 0x8400)
p.record(0, instance, 33, 0x8001, 3200, p.srv(12345, host))
p.record(0, instance, 16, 0x8001, 3200, p.raw(txt))
p.record(0, service, 12, 1, 3200, p.ptr(instance))
p.record(0, enumeration, 12, 1, 3200, p.ptr(service))
p.record(2, host, 1, 0x8001, 120, p.raw(bytes([10, 77, 0, 1])))
seeds["announcement"] = p.bytes()

p = Packet(0, 0x8400, compress=False)
p.record(0, service, 12, 1, 3200, p.ptr(instance))
p.record(2, instance, 33, 1, 3200, p.srv(12345, host))
p.record(2, instance, 16, 1, 3200, p.raw(txt))
p.record(2, host, 28, 1, 3200, p.raw(bytes.fromhex("20010db8000000000000000000000007")))
seeds["browse-reply-uncompressed"] = p.bytes()

p = Packet(0xBEEF, 0x0120)
p.question(service, 12)
p.record(2, [], 41, 1232, 0, p.raw(b"\x00\x0a\x00\x08" + bytes(8)))  # EDNS with a cookie
seeds["legacy-edns"] = p.bytes()

for seed, data in seeds.items():
    with open(os.path.join(here, "corpus", seed), "wb") as f:
        f.write(data)
