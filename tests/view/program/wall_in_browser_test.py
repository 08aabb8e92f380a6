#!/usr/bin/python3
"""The built kavra-view and its camera wall in a real headless Chromium, with two real Kavra
servers in test mode on the far side of a veth link, as a viewer PC and a Pi camera host
have them:

  this namespace, host "viewhost": kavra-w0 10.77.0.1, kavra-view, Chromium
  namespace "cams", host "campi":  kavra-w1 10.77.0.2, kavra -test as CamA and as CamB

With "avahi", each side runs its own avahi-daemon on its own bus (tests/shared/zeroconf/avahi/
viewer_host.sh): the servers register through theirs and kavra-view browses through its.
With "builtin" there is no bus: the servers answer with their own responders and kavra-view
asks with its own querier; ffprobe and VLC (as an unprivileged user) also read a camera's
/live.ts from kavra-view.

Both tiles play; the wall's screenshot is kept as ARTEFACT_DIR/wall-MODE.png, the programs'
logs in ARTEFACT_DIR/wall-MODE/. A server
stopped with SIGTERM leaves the page within 5 s; started again, it comes back and plays.

  wall_in_browser_test.py SOURCE_DIR BUILD_DIR ARTEFACT_DIR avahi|builtin
Exit status 77 (a skip) where Chromium is not installed.
"""
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PORT = 18090
SIZE = (320, 240)  # the server's test picture
sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "browser"))

import chromium  # noqa: E402
from wall_page import (check, enter_private_namespaces, expect_leaves, expect_playing,  # noqa: E402
                       in_private_namespaces, tile, tile_names)

CAMERAS = {"CamA": 24201, "CamB": 24202}
VIEWER_BUS = "unix:path=/run/viewer-bus"  # where viewer_host.sh puts its bus
NO_BUS = "unix:path=/run/no-bus"
# Counts the page's WebSockets by path.
COUNT_SOCKETS = """
window.__sockets = {};
window.WebSocket = class extends WebSocket {
  constructor(url, ...rest) {
    super(url, ...rest);
    const path = new URL(url).pathname;
    window.__sockets[path] = (window.__sockets[path] || 0) + 1;
  }
};
"""


class Process:
    """A program whose standard error is kept as it comes, for its log lines."""

    def __init__(self, argv, log_path):
        self.argv = argv
        self.err = ""
        self.lock = threading.Lock()
        self.log = open(log_path, "a")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.err += line
            self.log.write(line)
            self.log.flush()

    def wait_for_err(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if text in self.err:
                    return
            if self.process.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        raise AssertionError(f"{self.argv[-4:]}: no {text!r} within {timeout} s; it said:\n{self.err}")

    def stop(self, timeout=5):
        """SIGTERM; its exit status (the negated signal when the signal ended it)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError(f"{self.argv[-4:]} still ran {timeout} s after SIGTERM")


def sh(script):
    subprocess.run(["/bin/sh", "-ec", script], check=True)


class Hosts:
    """The two machines: the link, and in "avahi" mode each one's daemon on its own bus."""

    def __init__(self, source_dir, build_dir, work, logs, mode):
        self.source_dir, self.build_dir, self.work, self.logs, self.mode = source_dir, build_dir, work, logs, mode
        sh("hostname viewhost\n"
           "ip link add kavra-w0 type veth peer name kavra-w1\n"
           "ip netns add cams\n"
           "ip link set kavra-w1 netns cams\n"
           "ip addr add 10.77.0.1/24 dev kavra-w0\n"
           "ip link set kavra-w0 up\n"
           "ip -n cams link set lo up\n"
           "ip -n cams addr add 10.77.0.2/24 dev kavra-w1\n"
           "ip -n cams link set kavra-w1 up\n")
        self.holders = []
        if mode == "avahi":
            self.viewer_pid = self._machine([], "kavra-w0", "viewhost")
            self.camera_pid = self._machine(["ip", "netns", "exec", "cams"], "kavra-w1", "campi")

    def _machine(self, prefix, interface, name):
        """A mount and UTS namespace with avahi-daemon on its bus; its pid, to enter it by."""
        directory = os.path.join(self.work, name)
        os.makedirs(directory)
        holder = subprocess.Popen(
            [*prefix, "unshare", "--mount", "--uts", "--propagation", "private", "sh",
             os.path.join(self.source_dir, "tests/shared/zeroconf/avahi/viewer_host.sh"), interface, directory, name],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.holders.append(holder)
        pid_line, ready = holder.stdout.readline(), holder.stdout.readline()
        check(pid_line.startswith("pid ") and ready == "ready\n", f"{name}: avahi-daemon did not start")
        pid = pid_line.split()[1]
        # nsenter goes by this pid: it must name the test's own process, never one outside.
        check(in_private_namespaces(pid), f"{name}: pid {pid} is not one of the test's")
        return pid

    def camera(self, name, port):
        """kavra -test on the camera host, with `name` as its own host name."""
        kavra = os.path.join(self.build_dir, "kavra")
        own_name = ["unshare", "--uts", "/bin/sh", "-c", f'hostname {name} && exec "$0" "$@"',
                    kavra, "-test", "-port", str(port)]
        if self.mode == "avahi":
            argv = ["nsenter", "-t", self.camera_pid, "-n", "-m", "env", f"DBUS_SYSTEM_BUS_ADDRESS={VIEWER_BUS}",
                    *own_name]
            registered = " Registered via AVAHI\n"
        else:
            argv = ["ip", "netns", "exec", "cams", "env", f"DBUS_SYSTEM_BUS_ADDRESS={NO_BUS}", *own_name]
            registered = " Registered via internal bonjour handler\n"
        server = Process(argv, os.path.join(self.logs, f"{name}.log"))
        server.wait_for_err(registered, 20)
        return server

    def viewer(self):
        view = os.path.join(self.build_dir, "kavra-view")
        if self.mode == "avahi":
            argv = ["nsenter", "-t", self.viewer_pid, "-m", "-u", "env", f"DBUS_SYSTEM_BUS_ADDRESS={VIEWER_BUS}",
                    view, "-port", str(PORT)]
            discovery = " Discovery: browsing through Avahi\n"
        else:
            argv = ["env", f"DBUS_SYSTEM_BUS_ADDRESS={NO_BUS}", view, "-port", str(PORT)]
            discovery = " Discovery: browsing with the built-in mDNS querier"
        viewer = Process(argv, os.path.join(self.logs, "kavra-view.log"))
        viewer.wait_for_err(discovery, 10)
        return viewer


def read_with_players(work):
    """ffprobe, then VLC as an unprivileged user, open a camera's /live.ts from kavra-view."""
    url = f"http://127.0.0.1:{PORT}/cameras/kavra-cama/live.ts"
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height", "-of", "json", url],
                           capture_output=True, text=True, timeout=30)
    streams = json.loads(probe.stdout or "{}").get("streams", [])
    check(streams == [{"codec_name": "h264", "width": SIZE[0], "height": SIZE[1]}],
          f"ffprobe: {probe.stdout} {probe.stderr}")
    print(f"ffprobe: {streams[0]}", flush=True)

    # VLC refuses to run as root. It copies what it reads into a file, which ffprobe reads back.
    user = pwd.getpwnam("nobody")
    vlc_dir = os.path.join(work, "vlc")
    os.makedirs(vlc_dir)
    os.chown(vlc_dir, user.pw_uid, user.pw_gid)
    copy = os.path.join(vlc_dir, "copy.ts")
    vlc = subprocess.run(["runuser", "-u", "nobody", "--", "env", f"HOME={vlc_dir}", "vlc", "-I", "dummy",
                          "--play-and-exit", "--run-time", "4", url,
                          "--sout", f"#std{{access=file,mux=ts,dst={copy}}}"],
                         capture_output=True, text=True, timeout=60)
    check(os.path.exists(copy), f"VLC wrote nothing (status {vlc.returncode}): {vlc.stderr[-2000:]}")
    frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                             "-show_entries", "stream=codec_name,nb_read_packets", "-of", "json", copy],
                            capture_output=True, text=True, timeout=30)
    stream = json.loads(frames.stdout or "{}").get("streams", [{}])[0]
    check(stream.get("codec_name") == "h264" and int(stream.get("nb_read_packets", 0)) >= 25,
          f"VLC's copy: {frames.stdout} {frames.stderr}")
    print(f"vlc: {stream['nb_read_packets']} H.264 frames in 4 s", flush=True)


def run(source_dir, build_dir, artefacts, mode):
    # The programs' logs, kept for a failure's reader.
    logs = os.path.join(artefacts, f"wall-{mode}")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    work = tempfile.mkdtemp(prefix="kavra-wall-")
    os.chmod(work, 0o755)
    hosts = Hosts(source_dir, build_dir, work, logs, mode)
    cameras = {name: hosts.camera(name, port) for name, port in CAMERAS.items()}
    viewer = hosts.viewer()
    try:
        for name in CAMERAS:
            viewer.wait_for_err(f" Camera found: kavra@{name.lower()} ", 5)
        with chromium.Chromium(log_path=os.path.join(logs, "chromium.log")) as browser:
            browser.open(f"http://127.0.0.1:{PORT}/", before_load=COUNT_SOCKETS)
            browser.wait_for("document.querySelectorAll('.tile').length === 2", timeout=15)
            names = tile_names(browser)
            check(names == ["kavra@cama CamA", "kavra@camb CamB"], f"tiles: {names}")
            for camera_id in ("kavra-cama", "kavra-camb"):
                expect_playing(browser, camera_id, SIZE)
            # Each tile's player connected once: the camera's first connection, made for it,
            # is no reason to start the player over.
            sockets = browser.evaluate("window.__sockets")
            check(sockets == {"/cameras/kavra-cama/live.ws": 1, "/cameras/kavra-camb/live.ws": 1},
                  f"the page's WebSockets: {sockets}")
            shot = os.path.join(artefacts, f"wall-{mode}.png")
            browser.screenshot(shot)
            print(f"screenshot: {shot}", flush=True)

            if mode == "builtin":
                read_with_players(work)

            # A camera stopped as a service manager stops it: its goodbye takes it off the page.
            stopped = time.monotonic()
            check(cameras["CamB"].stop() == -signal.SIGTERM, "CamB's exit status")
            expect_leaves(browser, "kavra-camb", stopped)
            check(tile_names(browser) == ["kavra@cama CamA"], "one tile left")
            expect_playing(browser, "kavra-cama", SIZE)

            # Started again, it comes back by itself.
            cameras["CamB"] = hosts.camera("CamB", CAMERAS["CamB"])
            browser.wait_for(f"{tile('kavra-camb')} !== null", timeout=10)
            expect_playing(browser, "kavra-camb", SIZE)
        check(viewer.stop() == -signal.SIGTERM, "kavra-view's exit status")
    finally:
        for process in [viewer, *cameras.values()]:
            if process.process.poll() is None:
                process.process.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS", flush=True)


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in ("avahi", "builtin"):
        sys.exit(__doc__)
    if not os.access(chromium.BINARY, os.X_OK):
        print(f"SKIP: {chromium.BINARY} is not installed (scripts/install-deps test installs it)")
        sys.exit(SKIP)
    enter_private_namespaces(private_run=True)
    run(*sys.argv[1:])


if __name__ == "__main__":
    main()
