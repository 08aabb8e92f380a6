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

With "builtin", a page served from the camera host's address first tries to open a camera's
WebSocket through kavra-view and is refused, before the wall's own page plays.

Both tiles play; the wall's screenshot is kept as ARTEFACT_DIR/wall-MODE.png, the programs'
logs in ARTEFACT_DIR/wall-MODE/. A server
stopped with SIGTERM leaves the page within 5 s; started again, it comes back and plays.

kavra-view announces its page, through its Avahi or its own responder: from the camera host,
Avahi's browser (or python3-zeroconf, without Avahi) finds _http._tcp with path=/ on its
port, viewhost.local resolves, and the page loads by that name; -list names it so.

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
import urllib.request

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


def on_host(pid, *namespaces):
    """nsenter into the namespaces of a host's holder process, its root and directory too:
    where the tests run in a chroot (a fresh root being tried), a mount namespace's own root
    is the chroot's host, not the host the holder sees."""
    return ["nsenter", "-t", pid, *namespaces, "-r", "-w"]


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
            argv = [*on_host(self.camera_pid, "-n", "-m"), "env", f"DBUS_SYSTEM_BUS_ADDRESS={VIEWER_BUS}", *own_name]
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
            argv = [*on_host(self.viewer_pid, "-m", "-u"), "env", f"DBUS_SYSTEM_BUS_ADDRESS={VIEWER_BUS}",
                    view, "-port", str(PORT)]
            discovery = " Discovery: browsing through Avahi\n"
        else:
            argv = ["env", f"DBUS_SYSTEM_BUS_ADDRESS={NO_BUS}", view, "-port", str(PORT)]
            discovery = " Discovery: browsing with the built-in mDNS querier"
        viewer = Process(argv, os.path.join(self.logs, "kavra-view.log"))
        viewer.wait_for_err(discovery, 10)
        return viewer


# From the camera host, without Avahi: python3-zeroconf browses for the page, resolves it
# (its host name's addresses included) and prints what it found as JSON.
ZEROCONF_BROWSE = r"""
import json, sys, time, zeroconf
found = {}
class Listener(zeroconf.ServiceListener):
    def add_service(self, zc, type_, name):
        found[name] = None
    def update_service(self, zc, type_, name):
        pass
    def remove_service(self, zc, type_, name):
        pass
zc = zeroconf.Zeroconf(interfaces=["10.77.0.2"])
zeroconf.ServiceBrowser(zc, "_http._tcp.local.", Listener())
deadline = time.monotonic() + 10
while time.monotonic() < deadline and not found:
    time.sleep(0.1)
answer = []
for name in found:
    info = zc.get_service_info("_http._tcp.local.", name, timeout=5000)
    if info is None:
        continue
    answer.append({"name": name, "server": info.server, "port": info.port,
                   "txt": {k.decode(): (v or b"").decode() for k, v in info.properties.items()},
                   "addresses": info.parsed_addresses()})
zc.close()
print(json.dumps(answer))
"""

# From the camera host: the page at URL, read with urllib (name lookup by the system's
# resolver, nss-mdns where the host has it), with HOST as its Host header where given.
FETCH_PAGE = r"""
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], headers={"Host": sys.argv[2]} if len(sys.argv) > 2 else {})
with urllib.request.urlopen(request, timeout=10) as reply:
    print(reply.status, "Kavra cameras" in reply.read().decode())
"""


def expect_page_announced(hosts, viewer):
    """The camera host finds the page as a web service and opens it by HOST.local."""
    url = f"http://viewhost.local:{PORT}/"
    if hosts.mode == "avahi":
        viewer.wait_for_err(" Registered via AVAHI\n", 10)
        on_camera_host = [*on_host(hosts.camera_pid, "-n", "-m"), "env", f"DBUS_SYSTEM_BUS_ADDRESS={VIEWER_BUS}"]
        # =;interface;protocol;name;type;domain;host;address;port;"txt" "txt", with the
        # name's '@' written as \064
        def announced(e):
            return (e[3].replace("\\064", "@") == "kavra-view@viewhost" and e[6] == "viewhost.local" and e[7] == "10.77.0.1"
                    and e[8] == str(PORT) and '"path=/"' in e[9])
        deadline = time.monotonic() + 10
        while True:
            browse = subprocess.run([*on_camera_host, "avahi-browse", "-rpt", "_http._tcp"],
                                    capture_output=True, text=True, timeout=30)
            entries = [line.split(";") for line in browse.stdout.splitlines() if line.startswith("=;")]
            if any(announced(e) for e in entries) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        check(any(announced(e) for e in entries), f"avahi-browse on the camera host: {browse.stdout} {browse.stderr}")
        # The laptop's way: nss-mdns through its Avahi.
        fetch = subprocess.run([*on_camera_host, "/usr/bin/python3", "-c", FETCH_PAGE, url],
                               capture_output=True, text=True, timeout=30)
    else:
        viewer.wait_for_err(" Registered via internal bonjour handler\n", 10)
        on_camera_host = ["ip", "netns", "exec", "cams"]
        browse = subprocess.run([*on_camera_host, "/usr/bin/python3", "-c", ZEROCONF_BROWSE],
                                capture_output=True, text=True, timeout=60)
        found = json.loads(browse.stdout or "[]")
        check(any(f["name"] == "kavra-view@viewhost._http._tcp.local." and f["server"] == "viewhost.local."
                  and f["port"] == PORT and f["txt"].get("path") == "/" and "10.77.0.1" in f["addresses"]
                  for f in found), f"python3-zeroconf on the camera host: {browse.stdout} {browse.stderr}")
        # No nss-mdns there: the address python3-zeroconf resolved, with the name as Host.
        fetch = subprocess.run([*on_camera_host, "/usr/bin/python3", "-c", FETCH_PAGE,
                                f"http://10.77.0.1:{PORT}/", f"viewhost.local:{PORT}"],
                               capture_output=True, text=True, timeout=30)
    check(fetch.stdout.split() == ["200", "True"], f"{url} from the camera host: {fetch.stdout} {fetch.stderr}")
    print(f"{hosts.mode}: the page is announced and opens as {url}", flush=True)


def expect_listed_by_lan_name(hosts):
    """-list gives this viewer's URLs under the name that resolves on the LAN."""
    view = os.path.join(hosts.build_dir, "kavra-view")
    bus = VIEWER_BUS if hosts.mode == "avahi" else NO_BUS
    prefix = on_host(hosts.viewer_pid, "-m", "-u") if hosts.mode == "avahi" else []
    listing = subprocess.run([*prefix, "env", f"DBUS_SYSTEM_BUS_ADDRESS={bus}", view, "-list", "-port", str(PORT)],
                             capture_output=True, text=True, timeout=30)
    check(f" http://viewhost.local:{PORT}/cameras/kavra-cama/live.ts\n" in listing.stdout,
          f"-list: {listing.stdout} {listing.stderr}")


def expect_camera_lines_tell_changes(log):
    """Every "Camera changed" line shows something its camera's line before did not, and no
    line shows a zone escaped as in a URL."""
    shown = {}
    for line in log.splitlines():
        words = line.split()
        if "Camera" not in words or words.index("Camera") + 3 >= len(words):
            continue
        at = words.index("Camera")
        kind, instance, url = words[at + 1], words[at + 2], words[at + 3]
        if kind == "found:":
            shown[instance] = url
        elif kind == "changed:":
            check(shown.get(instance) != url, f"a change that shows nothing new: {line}")
            shown[instance] = url
        check("%25" not in line, f"an escaped zone in the log: {line}")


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


# A page of another site on the LAN, which tries to watch a camera through the viewer.
FOREIGN_PAGE = """<!doctype html><title>elsewhere</title><script>
window.attempt = new Promise(resolve => {
  const result = {opened: false, bytes: 0};
  const socket = new WebSocket("ws://10.77.0.1:%d/cameras/kavra-cama/live.ws");
  socket.binaryType = "arraybuffer";
  socket.onopen = () => { result.opened = true; };
  socket.onmessage = event => { result.bytes += event.data.byteLength; };
  socket.onclose = event => { result.code = event.code; resolve(result); };
  setTimeout(() => resolve(result), 5000);
});
</script>""" % PORT


def refuse_foreign_page(browser, work, logs):
    """A page served from the camera host's address opens no camera's WebSocket through
    kavra-view, though the viewer is within its reach."""
    site = os.path.join(work, "elsewhere")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(FOREIGN_PAGE)
    server = Process(["ip", "netns", "exec", "cams", "/usr/bin/python3", "-m", "http.server", "--bind", "10.77.0.2",
                      "--directory", site, "18091"], os.path.join(logs, "elsewhere.log"))
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                urllib.request.urlopen("http://10.77.0.2:18091/", timeout=1).close()
                break
            except OSError:
                check(time.monotonic() < deadline, "the other site's server did not start")
                time.sleep(0.1)
        browser.open("http://10.77.0.2:18091/")
        browser.wait_for("window.attempt !== undefined")
        attempt = browser.evaluate("window.attempt")
        # The viewer answers that page's requests at all: its WebSocket is refused, not lost.
        reachable = browser.evaluate("fetch('http://10.77.0.1:%d/cameras', {mode: 'no-cors'})"
                                     ".then(() => true, () => false)" % PORT)
        browser.close_tab()
    finally:
        server.stop()
    check(reachable, "the other site's page cannot reach kavra-view at all")
    check(attempt == {"opened": False, "bytes": 0, "code": 1006}, f"the other site's WebSocket: {attempt}")
    print(f"a page of another site: WebSocket refused ({attempt})", flush=True)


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
            if mode == "builtin":
                refuse_foreign_page(browser, work, logs)
            browser.open(f"http://127.0.0.1:{PORT}/", before_load=COUNT_SOCKETS)
            browser.wait_for("document.querySelectorAll('.tile').length === 2", timeout=15)
            names = tile_names(browser)
            check(names == ["kavra@cama", "kavra@camb"], f"tiles: {names}")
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
            expect_page_announced(hosts, viewer)
            expect_listed_by_lan_name(hosts)

            # A camera stopped as a service manager stops it: its goodbye takes it off the page.
            stopped = time.monotonic()
            check(cameras["CamB"].stop() == -signal.SIGTERM, "CamB's exit status")
            expect_leaves(browser, "kavra-camb", stopped)
            check(tile_names(browser) == ["kavra@cama"], "one tile left")
            expect_playing(browser, "kavra-cama", SIZE)

            # Started again, it comes back by itself.
            cameras["CamB"] = hosts.camera("CamB", CAMERAS["CamB"])
            browser.wait_for(f"{tile('kavra-camb')} !== null", timeout=10)
            expect_playing(browser, "kavra-camb", SIZE)
        check(viewer.stop() == -signal.SIGTERM, "kavra-view's exit status")
        expect_camera_lines_tell_changes(viewer.err)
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
