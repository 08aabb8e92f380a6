#!/usr/bin/python3
"""Drives Debian's headless Chromium over the DevTools protocol through a pipe.

Chromium reads protocol messages on its fd 3 and writes replies on fd 4, each a JSON text
ended by a NUL byte; no port is opened. It is started with every background service that
would reach out to the internet turned off and a fresh profile, and is meant to run inside
a test's private network namespace all the same.

As a module: Chromium(), then open(url), evaluate(expr), wait_for(expr), screenshot(path),
close_tab().
As a program: chromium.py URL [--wait EXPR] [--eval EXPR] [--screenshot FILE]
"""
import argparse
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

BINARY = "/usr/bin/chromium"

FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-quic",
    "--disable-breakpad",
    "--mute-audio",
    "--autoplay-policy=no-user-gesture-required",
    "--remote-debugging-pipe",
]


class ChromiumError(RuntimeError):
    pass


class Chromium:
    def __init__(self, width=1280, height=800, log_path=None):
        self.profile = tempfile.mkdtemp(prefix="kavra-chromium-")
        to_chrome_r, to_chrome_w = os.pipe()
        from_chrome_r, from_chrome_w = os.pipe()
        # Moved above 10 first: os.pipe() may have given 3 or 4 themselves, and dup2 onto
        # the same number would keep the close-on-exec flag.
        hi_r = fcntl.fcntl(to_chrome_r, fcntl.F_DUPFD_CLOEXEC, 10)
        hi_w = fcntl.fcntl(from_chrome_w, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(to_chrome_r)
        os.close(from_chrome_w)

        def onto_3_and_4():
            os.dup2(hi_r, 3)
            os.dup2(hi_w, 4)

        self.log = open(log_path or os.devnull, "wb")
        self.process = subprocess.Popen(
            [BINARY, *FLAGS, f"--user-data-dir={self.profile}",
             f"--window-size={width},{height}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            pass_fds=(3, 4), preexec_fn=onto_3_and_4)
        os.close(hi_r)
        os.close(hi_w)
        self.writer = to_chrome_w
        self.reader = from_chrome_r
        self.pending = b""
        self.next_id = 0
        self.session = None
        self.size = (width, height)

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("Browser.close", timeout=5)
            except (ChromiumError, OSError):
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for fd in (self.writer, self.reader):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _message(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ChromiumError("no answer from chromium in time")
            ready, _, _ = select.select([self.reader], [], [], left)
            if ready:
                data = os.read(self.reader, 1 << 16)
                if not data:
                    raise ChromiumError(f"chromium ended (exit status {self.process.poll()})")
                self.pending += data
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=None, timeout=30):
        """Sends one command and returns its result; events that come meanwhile are dropped."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._message(deadline)
            if reply.get("id") != self.next_id:
                continue
            if "error" in reply:
                raise ChromiumError(f"{method}: {reply['error'].get('message')}")
            return reply.get("result", {})

    def page(self, method, params=None, timeout=30):
        return self.call(method, params, session=self.session, timeout=timeout)

    def open(self, url, before_load=None):
        """Opens url in a new tab, which the other calls then act on; `before_load`, a
        script, runs in the page before any of its own."""
        self.target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": self.target, "flatten": True})["sessionId"]
        width, height = self.size
        self.page("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        if before_load:
            self.page("Page.enable")
            self.page("Page.addScriptToEvaluateOnNewDocument", {"source": before_load})
        reply = self.page("Page.navigate", {"url": url})
        if reply.get("errorText"):
            raise ChromiumError(f"{url}: {reply['errorText']}")

    def close_tab(self):
        """Closes the tab that open() made."""
        self.call("Target.closeTarget", {"targetId": self.target})
        self.session = None

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression in the page (a promise is awaited)."""
        reply = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                               "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in reply:
            details = reply["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise ChromiumError(f"{expression}: {text}")
        return reply["result"].get("value")

    def wait_for(self, expression, timeout=10, interval=0.1):
        """Evaluates expression until it is truthy; returns that value, or raises with the
        last value seen."""
        deadline = time.monotonic() + timeout
        value = None
        while True:
            try:
                value = self.evaluate(expression)
            except ChromiumError as e:
                value = str(e)
            else:
                if value:
                    return value
            if time.monotonic() >= deadline:
                raise ChromiumError(f"not true within {timeout} s: {expression} (last: {value!r})")
            time.sleep(interval)

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", {"format": "png"})["data"]
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("--wait", action="append", default=[], help="expression to wait for")
    parser.add_argument("--eval", action="append", default=[], help="expression to print")
    parser.add_argument("--screenshot", help="PNG file to write")
    parser.add_argument("--timeout", type=float, default=10)
    args = parser.parse_args()
    with Chromium() as browser:
        browser.open(args.url)
        for expression in args.wait:
            browser.wait_for(expression, timeout=args.timeout)
        for expression in args.eval:
            print(json.dumps(browser.evaluate(expression)))
        if args.screenshot:
            browser.screenshot(args.screenshot)


if __name__ == "__main__":
    try:
        main()
    except ChromiumError as e:
        sys.exit(f"chromium.py: {e}")
