"""A stand-in for kavra-view's HTTP side, for testing the page in a real browser.

It serves the page's files from the source tree at their routes, the camera list at /cameras
and its changes at /cameras/events (Server-Sent Events), and each camera's live stream as
WebSocket binary messages at /cameras/ID/live.ws. A camera's stream is a real live MPEG-TS
from ffmpeg's test source, cut at TS packet boundaries so that every viewer's first message
starts on one (one ffmpeg for all cameras where asked, to spare the CPU of a long wall). A
camera listed as "reconnecting", as kavra-view lists one while it connects, sends nothing
until it is set live. Standard library only.
"""
import base64
import hashlib
import http.server
import json
import os
import queue
import socketserver
import subprocess
import threading

TS_PACKET = 188
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
VIEWER_BACKLOG = 256  # chunks queued for one viewer before it is closed, as a slow one



def ffmpeg(size, rate):
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
            "-re", "-f", "lavfi", "-i", f"testsrc=size={size[0]}x{size[1]}:rate={rate}",
            "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-tune", "zerolatency",
            "-g", str(rate), "-f", "mpegts", "-flush_packets", "1", "-muxdelay", "0", "-muxpreload", "0",
            "pipe:1"]


class CameraStream:
    """One ffmpeg and the viewers of its bytes; each viewer is a callable taking a chunk
    (None when the stream is cut)."""

    def __init__(self, size=(640, 360), rate=25):
        self.lock = threading.Lock()
        self.viewers = set()
        self.process = subprocess.Popen(ffmpeg(size, rate), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        rest = b""
        while True:
            data = self.process.stdout.read1(64 * 1024)
            if not data:
                break
            data = rest + data
            whole = len(data) - len(data) % TS_PACKET
            rest = data[whole:]
            if whole:
                with self.lock:
                    viewers = list(self.viewers)
                for viewer in viewers:
                    viewer(data[:whole])
        self.cut()

    def add(self, viewer):
        with self.lock:
            self.viewers.add(viewer)

    def remove(self, viewer):
        with self.lock:
            self.viewers.discard(viewer)

    def cut(self):
        """Ends every viewer's connection, as a server does when its upstream goes."""
        with self.lock:
            viewers, self.viewers = list(self.viewers), set()
        for viewer in viewers:
            viewer(None)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.cut()


def camera_entry(camera_id, port, state, name=None, host=None):
    return {"id": camera_id, "name": name or f"kavra@{camera_id}", "host": host or camera_id,
            "addresses": ["127.0.0.1"], "port": port, "state": state,
            "tcp": f"tcp://127.0.0.1:{port}", "http": f"/cameras/{camera_id}/live.ts",
            "ws": f"/cameras/{camera_id}/live.ws"}


class StandInView:
    def __init__(self, source_dir, camera_ids, size=(640, 360), rate=25, shared_stream=False,
                 state="live", names=None):
        """names: camera id -> (name, host) where they are not kavra@ID on ID."""
        page = os.path.join(source_dir, "src/view/page")
        player = os.path.join(source_dir, "third_party/mpegts.js")
        self.files = {
            "/": (os.path.join(page, "index.html"), "text/html; charset=utf-8"),
            "/wall.js": (os.path.join(page, "wall.js"), "text/javascript; charset=utf-8"),
            "/timeline.js": (os.path.join(page, "timeline.js"), "text/javascript; charset=utf-8"),
            "/wall.css": (os.path.join(page, "wall.css"), "text/css; charset=utf-8"),
            "/mpegts.js": (os.path.join(player, "dist/mpegts.js"), "text/javascript; charset=utf-8"),
            "/licenses/mpegts.js.txt": (os.path.join(player, "LICENSE"), "text/plain; charset=utf-8"),
        }
        self.changed = threading.Condition()
        self.version = 0
        names = names or {}
        self.cameras = [camera_entry(c, 12345 + i, state, *names.get(c, ()))
                        for i, c in enumerate(camera_ids)]
        if shared_stream:
            stream = CameraStream(size, rate)
            self.streams = {c: stream for c in camera_ids}
        else:
            self.streams = {c: CameraStream(size, rate) for c in camera_ids}
        self.requests = []
        handler = type("Handler", (RequestHandler,), {"view": self})
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def listing(self):
        with self.changed:
            return json.dumps({"cameras": self.cameras}), self.version

    def set_state(self, state):
        """Every camera's state in the list becomes `state`."""
        with self.changed:
            for camera in self.cameras:
                camera["state"] = state
            self.version += 1
            self.changed.notify_all()

    def is_live(self, camera_id):
        with self.changed:
            return any(c["id"] == camera_id and c["state"] == "live" for c in self.cameras)

    def drop(self, camera_id):
        """The camera leaves the list, and its viewers' connections end."""
        with self.changed:
            self.cameras = [c for c in self.cameras if c["id"] != camera_id]
            self.version += 1
            self.changed.notify_all()
        self.streams[camera_id].cut()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        for stream in set(self.streams.values()):
            stream.stop()
        with self.changed:
            self.version = -1
            self.changed.notify_all()


class RequestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    view = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.view.requests.append(self.path)
        if self.path in self.view.files:
            path, content_type = self.view.files[self.path]
            with open(path, "rb") as f:
                self.reply(200, content_type, f.read())
        elif self.path == "/cameras":
            self.reply(200, "application/json", self.view.listing()[0].encode())
        elif self.path == "/cameras/events":
            self.events()
        elif self.path.startswith("/cameras/") and self.path.endswith("/live.ws"):
            camera_id = self.path[len("/cameras/"):-len("/live.ws")]
            stream = self.view.streams.get(camera_id)
            listed = any(c["id"] == camera_id for c in self.view.cameras)
            if stream is None or not listed:
                self.reply(404, "text/plain", b"no such camera\n")
            else:
                self.websocket(stream)
        else:
            self.reply(404, "text/plain", b"not found\n")

    def reply(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.close_connection = True
        seen = None
        while True:
            with self.view.changed:
                self.view.changed.wait_for(lambda: self.view.version != seen, timeout=15)
                if self.view.version < 0:
                    return
            text, version = self.view.listing()
            message = b": keep-alive\n\n" if version == seen else f"event: cameras\ndata: {text}\n\n".encode()
            seen = version
            try:
                self.wfile.write(message)
                self.wfile.flush()
            except OSError:
                return

    def websocket(self, stream):
        key = self.headers.get("Sec-WebSocket-Key", "")
        if self.headers.get("Upgrade", "").lower() != "websocket" or not key:
            self.reply(400, "text/plain", b"WebSocket only\n")
            return
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True

        # Each viewer has a queue and a writer of its own (this thread), so that one
        # browser's slow socket never holds up the shared stream's other viewers, as
        # kavra-view's hub never does; a viewer that falls far behind is closed, as there.
        chunks = queue.Queue(maxsize=VIEWER_BACKLOG)
        done = threading.Event()

        def send(chunk):
            if done.is_set():
                return
            try:
                chunks.put_nowait(chunk)
            except queue.Full:
                done.set()

        # Nothing flows before the camera is live, as from kavra-view during its first
        # connection to the camera.
        with self.view.changed:
            camera_id = self.path[len("/cameras/"):-len("/live.ws")]
            self.view.changed.wait_for(lambda: self.view.version < 0 or self.view.is_live(camera_id))
        stream.add(send)
        threading.Thread(target=self.read_until_gone, args=(done,), daemon=True).start()
        try:
            while not done.is_set():
                try:
                    chunk = chunks.get(timeout=0.5)
                except queue.Empty:
                    continue
                if chunk is None:
                    self.wfile.write(b"\x88\x02\x03\xe8")  # close, 1000
                    self.wfile.flush()
                    break
                self.wfile.write(binary_frame_header(len(chunk)) + chunk)
                self.wfile.flush()
        except OSError:
            pass
        done.set()
        stream.remove(send)

    def read_until_gone(self, done):
        """The browser sends nothing but a close (or nothing at all); a read that ends means
        it went away."""
        self.connection.settimeout(0.5)
        while not done.is_set():
            try:
                if not self.connection.recv(4096):
                    break
            except TimeoutError:
                continue
            except OSError:
                break
        done.set()


def binary_frame_header(length):
    """FIN and the binary opcode, then the length; a server's frames carry no mask."""
    if length < 126:
        return bytes([0x82, length])
    if length < 1 << 16:
        return bytes([0x82, 126]) + length.to_bytes(2, "big")
    return bytes([0x82, 127]) + length.to_bytes(8, "big")
