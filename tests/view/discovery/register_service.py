#!/usr/bin/python3
"""Registers one _kavra._tcp service with python-zeroconf, with the TTL given for all its
records, prints "registered" and waits to be killed (a kill -9 sends no goodbye).

    register_service.py <instance> <host> <address> <port> <ttl seconds>
"""
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf

instance, host, address, port, ttl = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
info = ServiceInfo("_kavra._tcp.local.", instance + "._kavra._tcp.local.", port=port,
                   properties={"host": host}, server=host + ".local.",
                   addresses=[socket.inet_aton(address)], host_ttl=ttl, other_ttl=ttl)
zc.register_service(info)
print("registered", flush=True)
threading.Event().wait()
