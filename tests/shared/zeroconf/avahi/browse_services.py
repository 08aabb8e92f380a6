#!/usr/bin/python3
"""A DNS-SD browser for the tests: finds the first instance of a service type, resolves
it and prints one line

    name=<instance>.<type> port=<port> txt=[b'...', ...] ipv4=['...', ...]

or nothing when none is found within the time limit (seconds).
Usage: browse_services.py <type, e.g. _kavra._tcp.local.> <seconds>
"""
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, Zeroconf


def txtStrings(raw):
    """The TXT record's character-strings in order, as bytes."""
    strings, at = [], 0
    while raw and at < len(raw):
        length = raw[at]
        strings.append(bytes(raw[at + 1:at + 1 + length]))
        at += 1 + length
    return strings


def main():
    serviceType, seconds = sys.argv[1], float(sys.argv[2])
    found = []
    seen = threading.Event()

    class Listener:
        def add_service(self, zeroconf, type_, name):
            found.append(name)
            seen.set()

        def update_service(self, zeroconf, type_, name):
            pass

        def remove_service(self, zeroconf, type_, name):
            pass

    zeroconf = Zeroconf()
    try:
        ServiceBrowser(zeroconf, serviceType, Listener())
        if not seen.wait(seconds):
            return
        info = zeroconf.get_service_info(serviceType, found[0], timeout=int(seconds * 1000))
        if info is None:
            print("name=%s unresolved" % found[0], flush=True)
            return
        print("name=%s port=%d txt=%r ipv4=%r" % (
            info.name, info.port, txtStrings(info.text),
            sorted(info.parsed_addresses(IPVersion.V4Only))), flush=True)
    finally:
        zeroconf.close()


if __name__ == "__main__":
    main()
