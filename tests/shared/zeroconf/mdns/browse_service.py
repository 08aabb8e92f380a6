#!/usr/bin/python3
"""Browses for a DNS-SD service type with python-zeroconf on one interface address and
resolves the first instance found. Prints one line per fact: name=, server=, port=,
address=, txt=; nothing but "none" when nothing was found in time.

    browse_service.py <type> <interface address> <seconds>
"""
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

service_type, interface, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
found = []


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        found.append(name)


browser = ServiceBrowser(zc, service_type, handlers=[on_change])
deadline = time.monotonic() + seconds
while not found and time.monotonic() < deadline:
    time.sleep(0.1)
browser.cancel()
if not found:
    print("none")
else:
    print("name=" + found[0])
    info = zc.get_service_info(service_type, found[0], timeout=int(seconds * 1000))
    if info is not None:
        print("server=" + str(info.server))
        print("port=" + str(info.port))
        for address in info.parsed_addresses():
            print("address=" + address)
        for key, value in info.properties.items():
            print("txt=" + key.decode() + ("" if value is None else "=" + value.decode()))
sys.stdout.flush()
zc.close()
