#!/usr/bin/python3
"""A stand-in for the Avahi daemon on a test bus.

Owns org.freedesktop.Avahi, serves EntryGroupNew (or, with --hang, never answers it),
AddService and Commit, and appends one
line per call it receives to the record file, with the object path, the header flags,
the body's signature and the argument values, so a test can compare them exactly:

    AddService path=/Client1/EntryGroup1 flags=0 signature=iiussssqaay args=[-1, ...]

Prints "ready" on standard output once it owns the name.
"""
import argparse
import os
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AVAHI = "org.freedesktop.Avahi"
SERVER = "org.freedesktop.Avahi.Server"
ENTRY_GROUP = "org.freedesktop.Avahi.EntryGroup"


def plain(value):
    """D-Bus values as plain Python ones, so their repr is stable."""
    if isinstance(value, dbus.ByteArray) or isinstance(value, bytes):
        return bytes(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.ObjectPath):
        return "objectpath:" + str(value)
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    return value


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def __call__(self, connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage) and \
                (message.get_interface() or "").startswith(AVAHI):
            flags = (1 if message.get_no_reply() else 0) | (0 if message.get_auto_start() else 2)
            args = [plain(a) for a in message.get_args_list(byte_arrays=True)]
            self.file.write("%s path=%s flags=%d signature=%s args=%r\n" % (
                message.get_member(), message.get_path(), flags,
                message.get_signature(), args))
            self.file.flush()
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


class Refusal(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Avahi.InvalidServiceTypeError"


class EntryGroup(dbus.service.Object):
    def __init__(self, bus, path, refuse):
        super().__init__(bus, path)
        self.refuse = refuse

    @dbus.service.method(ENTRY_GROUP, in_signature="iiussssqaay", out_signature="")
    def AddService(self, interface, protocol, flags, name, type_, domain, host, port, txt):
        if "AddService" in self.refuse:
            raise Refusal("refused by the test")

    @dbus.service.method(ENTRY_GROUP, in_signature="", out_signature="")
    def Commit(self):
        if "Commit" in self.refuse:
            raise Refusal("refused by the test")


class Server(dbus.service.Object):
    def __init__(self, bus, refuse, hang=False):
        super().__init__(bus, "/")
        self.bus = bus
        self.refuse = refuse
        self.hang = hang
        self.groups = []

    def newGroup(self):
        path = "/Client1/EntryGroup%d" % (len(self.groups) + 1)
        self.groups.append(EntryGroup(self.bus, path, self.refuse))
        return path

    @dbus.service.method(SERVER, in_signature="", out_signature="o", async_callbacks=("reply", "error"))
    def EntryGroupNew(self, reply, error):
        if "EntryGroupNew" in self.refuse:
            error(Refusal("refused by the test"))
        elif not self.hang:
            reply(dbus.ObjectPath(self.newGroup()))
        # Hanging: never answers, as a daemon stopped with SIGSTOP would not.


class ServerWithBadReply(Server):
    """Answers EntryGroupNew with a string instead of an object path."""

    @dbus.service.method(SERVER, in_signature="", out_signature="s")
    def EntryGroupNew(self):
        self.newGroup()
        return "not a path"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--bad-group-reply", action="store_true")
    parser.add_argument("--hang", action="store_true", help="never answer EntryGroupNew")
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(options.address)
    bus.add_message_filter(Recorder(options.record))
    server = ServerWithBadReply(bus, options.refuse) if options.bad_group_reply else \
        Server(bus, options.refuse, options.hang)
    name = dbus.service.BusName(AVAHI, bus, do_not_queue=True)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
