#!/usr/bin/python3
"""Looking back at a recorded camera in a real headless Chromium: a real `kavra -test` on the
far side of a veth link (namespace "cams", 10.77.0.2), the built kavra-view recording it
here (10.77.0.1) in ten-second segments, discovery by the built-in responders.

The camera records for a while, is stopped for some 20 s (it then stays listed as "left",
with what is kept of it) and started again. A link to a moment of the first stretch, some
40 s back, plays the recording from there with the moment shown over the picture; the
timeline shows both stretches with the gap between them; "Live" plays live again; a click
on the timeline plays from where it fell; a clip chosen by a drag downloads as MPEG-TS.
Logs in ARTEFACT_DIR/timeline/.

  timeline_in_browser_test.py SOURCE_DIR BUILD_DIR ARTEFACT_DIR
Exit status 77 (a skip) where Chromium is not installed.
"""
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
PORT = 18092
CAMERA_PORT = 24211
CAMERA_ID = "kavra-campi"
SIZE = (320, 240)      # the server's test picture
KEY_FRAME_S = 10       # the test picture's key frames are at most this far apart
STOPPED_S = 20
NO_BUS = "unix:path=/run/no-bus"
sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "browser"))

import chromium  # noqa: E402
from wall_in_browser_test import Process, sh  # noqa: E402
from wall_page import check, enter_private_namespaces, expect_playing, playback, tile  # noqa: E402

# The page's requests for recordings, by path and query.
NOTE_FETCHES = """
window.__fetched = [];
const fetchOf = window.fetch;
window.fetch = function (input, ...rest) {
  window.__fetched.push(String(input && input.url || input));
  return fetchOf.call(this, input, ...rest);
};
"""
SPANS = "[...document.querySelectorAll('#look-back .span')].map(s => [s.dataset.start, s.dataset.end])"


def parse(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def rfc3339(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat(timespec="milliseconds") \
        .replace("+00:00", "Z")


def get_json(path):
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=5) as reply:
        return json.load(reply)


def spans():
    try:
        return [(parse(s["start"]), parse(s["end"])) for s in get_json(f"/cameras/{CAMERA_ID}/recordings")["spans"]]
    except urllib.error.HTTPError:
        return []


def wait_until(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        check(time.monotonic() < deadline, f"{what}: not within {timeout} s")
        time.sleep(0.5)


def camera(build_dir, logs):
    argv = ["ip", "netns", "exec", "cams", "env", f"DBUS_SYSTEM_BUS_ADDRESS={NO_BUS}", "unshare", "--uts",
            "/bin/sh", "-c", 'hostname campi && exec "$0" "$@"',
            os.path.join(build_dir, "kavra"), "-test", "-port", str(CAMERA_PORT)]
    server = Process(argv, os.path.join(logs, "campi.log"))
    server.wait_for_err(" Registered via internal bonjour handler\n", 20)
    return server


def listed():
    entries = [c for c in get_json("/cameras")["cameras"] if c["id"] == CAMERA_ID]
    return entries[0] if entries else None


def click_at(browser, x, y):
    for event in ("mousePressed", "mouseReleased"):
        browser.page("Input.dispatchMouseEvent", {"type": event, "x": x, "y": y, "button": "left", "clickCount": 1})


def press(browser, key, code=0):
    """A key as the keyboard gives it: text keys with their text, others raw."""
    text = {"text": key} if len(key) == 1 else {}
    browser.page("Input.dispatchKeyEvent", {"type": "keyDown" if text else "rawKeyDown", "key": key,
                                            "windowsVirtualKeyCode": code, **text})
    browser.page("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "windowsVirtualKeyCode": code})


def asked_moment(browser):
    """The moment the page's address asks for, once it asks for one."""
    return parse(browser.wait_for("location.hash.includes('/at/') && location.hash").split("/at/")[1])


def expect_live_address(browser):
    """The address says live, and the page has followed it: the hash changes at once, the
    tile leaves the recording (and the timeline its cursor) when the hashchange event
    comes, and a key pressed in between would move a cursor that is then taken away."""
    browser.wait_for(f"location.hash === '#/camera/{CAMERA_ID}' && !('moment' in {tile(CAMERA_ID)}.dataset)")


def span_box(browser, index):
    return browser.evaluate(f"(() => {{ const r = document.querySelectorAll('#look-back .span')[{index}]"
                            ".getBoundingClientRect(); return [r.left, r.right, r.top + r.height / 2]; })()")


def expect_recorded_from(browser, moment, opened):
    """The tile plays the recording, not live, and shows a moment no further from `moment`
    than a key frame's distance before it and the time played after it."""
    shown = browser.wait_for(
        f"(() => {{ const p = {playback(CAMERA_ID)}; const m = {tile(CAMERA_ID)}.dataset.moment; "
        f"return p && p.state === 'recorded' && p.frames > 10 && m ? [m, p] : null; }})()", timeout=20)
    played = time.monotonic() - opened
    at = parse(shown[0])
    check(moment - KEY_FRAME_S - 1 <= at <= moment + played + 1,
          f"the picture says {shown[0]} for {rfc3339(moment)}, {played:.1f} s after it was asked for")
    check((shown[1]["width"], shown[1]["height"]) == SIZE and shown[1]["colours"] >= 8, f"the picture: {shown[1]}")
    check(shown[1]["label"] == "recorded", f"the tile says {shown[1]['label']!r}")
    asked = browser.evaluate("window.__fetched.filter(u => u.includes('/recorded.ts?'))")
    check(any(f"start={rfc3339(moment)}" in url for url in asked), f"recordings asked for: {asked}")
    print(f"plays the recording from {rfc3339(moment)}: shows {shown[0]} after {played:.1f} s", flush=True)


def run(source_dir, build_dir, artefacts):
    logs = os.path.join(artefacts, "timeline")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    recordings = tempfile.mkdtemp(prefix="kavra-timeline-")
    sh("ip link add kavra-t0 type veth peer name kavra-t1\n"
       "ip netns add cams\n"
       "ip link set kavra-t1 netns cams\n"
       "ip addr add 10.77.0.1/24 dev kavra-t0\n"
       "ip link set kavra-t0 up\n"
       "ip -n cams link set lo up\n"
       "ip -n cams addr add 10.77.0.2/24 dev kavra-t1\n"
       "ip -n cams link set kavra-t1 up\n")
    server = camera(build_dir, logs)
    viewer = Process(["env", f"DBUS_SYSTEM_BUS_ADDRESS={NO_BUS}", os.path.join(build_dir, "kavra-view"),
                      "-port", str(PORT), "-record", recordings, "-segment", "10s", "-keep-free", "0"],
                     os.path.join(logs, "kavra-view.log"))
    try:
        viewer.wait_for_err(" Camera found: kavra@campi ", 15)
        first = wait_until("a first span", lambda: [s for s in spans() if s[1] - s[0] >= 25], 60)[0]

        # Stopped, the camera stays listed with its recordings.
        check(server.stop() == -signal.SIGTERM, "the camera's exit status")
        stopped = time.monotonic()
        left = wait_until("the camera listed as left", lambda: (c := listed()) and c["state"] == "left" and c, 10)
        check(left["addresses"] == [] and left["port"] == 0 and left["tcp"] == "" and not left["recorded"]
              and parse(left["oldest"]) <= first[0] + 0.01 and parse(left["newest"]) >= first[1] - 0.01,
              f"the camera that left: {left}")
        time.sleep(max(0.0, STOPPED_S - (time.monotonic() - stopped)))
        server = camera(build_dir, logs)
        recorded = wait_until("a second span", lambda: (s := spans()) and len(s) >= 2 and s, 30)
        print(f"spans: {[(rfc3339(a), rfc3339(b)) for a, b in recorded]}", flush=True)

        moment = round(recorded[0][1] - 10, 3)
        with chromium.Chromium(log_path=os.path.join(logs, "chromium.log")) as browser:
            opened = time.monotonic()
            browser.open(f"http://127.0.0.1:{PORT}/#/camera/{CAMERA_ID}/at/{rfc3339(moment)}", before_load=NOTE_FETCHES)
            expect_recorded_from(browser, moment, opened)
            browser.screenshot(os.path.join(artefacts, "timeline.png"))

            # The timeline: both stretches, and the gap of the stop between them.
            shown = browser.wait_for(f"(() => {{ const s = {SPANS}; return s.length >= 2 ? s : null; }})()")
            gaps = [parse(b[0]) - parse(a[1]) for a, b in zip(shown, shown[1:])]
            check(any(STOPPED_S - 5 <= gap <= STOPPED_S + KEY_FRAME_S + 10 for gap in gaps),
                  f"the timeline's spans {shown}: no gap of the stop")
            check(browser.evaluate("!document.querySelector('#look-back .now-line').hidden"), "no line at now")
            print(f"the timeline: {len(shown)} spans, gaps of {[round(g, 1) for g in gaps]} s", flush=True)

            # Played from just before the stop, the recording runs on into the second stretch,
            # and the moment shown leaps the gap with it.
            before_gap = round(recorded[0][1] - 4, 3)
            browser.evaluate(f"location.replace('#/camera/{CAMERA_ID}/at/{rfc3339(before_gap)}')")
            expect_recorded_from(browser, before_gap, time.monotonic())
            across = time.monotonic()
            leapt = browser.wait_for(
                f"(() => {{ const m = {tile(CAMERA_ID)}.dataset.moment; const p = {playback(CAMERA_ID)}; "
                f"return m && Date.parse(m) >= {recorded[1][0] * 1000} ? [m, p.frames] : null; }})()", timeout=25)
            check(parse(leapt[0]) <= recorded[1][0] + (time.monotonic() - across) + KEY_FRAME_S,
                  f"past the gap the picture says {leapt[0]}")
            # The second stretch is another connection of the camera, its timestamps started
            # over: its pictures must show, not only the moment move on.
            settled = browser.wait_for(
                f"(() => {{ const m = {tile(CAMERA_ID)}.dataset.moment; const p = {playback(CAMERA_ID)}; "
                f"return m && Date.parse(m) >= {recorded[1][0] * 1000} + 2000 ? [p.frames] : null; }})()", timeout=15)
            browser.wait_for(f"{playback(CAMERA_ID)}.frames >= {settled[0]} + 10", timeout=10)
            print(f"plays on past the gap: shows {leapt[0]}", flush=True)

            # Live, by its button; then a click on the first stretch plays from there.
            browser.evaluate("document.querySelector('#look-back .live-button').click()")
            expect_playing(browser, CAMERA_ID, SIZE)
            check(browser.evaluate(f"location.hash === '#/camera/{CAMERA_ID}' "
                                   f"&& !('moment' in {tile(CAMERA_ID)}.dataset)"), "still shows a recorded moment after Live")
            # Zoomed in by keys to the last hour, where the stretch is wide enough to aim at.
            browser.evaluate("document.querySelector('#look-back .timeline').focus()")
            for _ in range(5):
                press(browser, "+")
            zoom = browser.evaluate("document.querySelector('#look-back .zoom-text').textContent")
            check(zoom == "60 min", f"zoomed in to {zoom!r}")
            left_x, right_x, y = span_box(browser, 0)
            click_at(browser, (left_x + right_x) / 2, y)
            clicked = asked_moment(browser)
            check(recorded[0][0] - 1 <= clicked <= recorded[0][1] + 1,
                  f"a click on the first stretch asked for {rfc3339(clicked)}")
            expect_recorded_from(browser, clicked, time.monotonic())

            # Keys: L goes live; an arrow moves the cursor back a minute from now, and Enter
            # plays from there, or from the next span where that is a gap.
            press(browser, "l")
            expect_live_address(browser)
            press(browser, "ArrowLeft", 37)
            press(browser, "Enter", 13)
            keyed = asked_moment(browser)
            check(any(a - 1 <= keyed <= b + 1 for a, b in spans()), f"Enter asked for {rfc3339(keyed)}, not recorded")
            print(f"keys: live, then {rfc3339(keyed)}", flush=True)

            # A touch on the first stretch, after L again.
            press(browser, "l")
            expect_live_address(browser)
            for event, points in (("touchStart", [{"x": (left_x + right_x) / 2, "y": y}]), ("touchEnd", [])):
                browser.page("Input.dispatchTouchEvent", {"type": event, "touchPoints": points})
            touched = asked_moment(browser)
            check(recorded[0][0] - 1 <= touched <= recorded[0][1] + 1, f"a touch asked for {rfc3339(touched)}")
            expect_recorded_from(browser, touched, time.monotonic())

            # A clip chosen by a drag over the first stretch downloads as MPEG-TS.
            browser.evaluate("document.querySelector('#look-back .clip-button').click()")
            for event, x in (("mousePressed", left_x + 2), ("mouseMoved", (left_x + right_x) / 2),
                             ("mouseReleased", right_x - 2)):
                browser.page("Input.dispatchMouseEvent", {"type": event, "x": x, "y": y, "button": "left",
                                                          "buttons": 1 if event != "mouseReleased" else 0,
                                                          "clickCount": 1})
            href = browser.wait_for("(() => { const a = document.querySelector('#look-back .clip-link'); "
                                    "return !a.hidden && a.hasAttribute('download') && a.href; })()")
        clip = os.path.join(recordings, "clip.ts")
        urllib.request.urlretrieve(href, clip)
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height:format=duration", "-of", "json", clip],
                               capture_output=True, text=True, timeout=30)
        found = json.loads(probe.stdout or "{}")
        check(found.get("streams") == [{"codec_name": "h264", "width": SIZE[0], "height": SIZE[1]}]
              and float(found.get("format", {}).get("duration", 0)) >= 5,
          f"the clip {href}: {probe.stdout} {probe.stderr}")
        print(f"the clip: {found['format']['duration']} s", flush=True)
    finally:
        for process in (viewer, server):
            if process.process.poll() is None:
                process.process.kill()
        shutil.rmtree(recordings, ignore_errors=True)
    print("PASS", flush=True)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if not os.access(chromium.BINARY, os.X_OK):
        print(f"SKIP: {chromium.BINARY} is not installed (scripts/install-deps test installs it)")
        sys.exit(SKIP)
    enter_private_namespaces(private_run=True)
    run(*sys.argv[1:])


if __name__ == "__main__":
    main()
