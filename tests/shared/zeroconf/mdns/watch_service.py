#!/usr/bin/python3
"""Browses for a DNS-SD service type with python-zeroconf on one interface address and
prints "added <name>" and "removed <name>" as the browser sees them, each with the
seconds since it started; ends after the first removal or after <seconds>.

    watch_service.py <type> <interface address> <seconds>
"""
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

service_type, interface, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
start = time.monotonic()
removed = threading.Event()


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        print("%.3f added %s" % (time.monotonic() - start, name), flush=True)
    elif state_change is ServiceStateChange.Removed:
        print("%.3f removed %s" % (time.monotonic() - start, name), flush=True)
        removed.set()


browser = ServiceBrowser(zc, service_type, handlers=[on_change])
removed.wait(seconds)
browser.cancel()
zc.close()
