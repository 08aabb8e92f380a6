#!/usr/bin/python3
"""The camera wall plays in a real browser: headless Chromium opens the page served by a
stand-in viewer with two cameras, each a live MPEG-TS from ffmpeg over a WebSocket. Both
tiles play; a camera whose stream is cut says reconnecting and plays again by itself; one
camera shown alone and back; a camera that leaves the list says gone and its tile leaves
within 5 s. The wall's screenshot is kept.

Runs itself again inside a private network namespace with only loopback up, so neither the
browser nor anything else here can reach past this machine.

  wall_plays_test.py SOURCE_DIR ARTEFACT_DIR
Exit status 77 (a skip) where Chromium is not installed.
"""
import os
import shutil
import sys
import time

SKIP = 77
sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "browser"))
sys.path.insert(0, here)

import chromium  # noqa: E402
from stand_in_view import StandInView  # noqa: E402

# Set before the test re-runs itself in new namespaces: the ones it left. Inside, every one
# of them must differ from this process's own, or the test re-runs itself again.
INSIDE = "KAVRA_IN_PRIVATE_NETNS"
KINDS = ("net", "uts")


def namespaces():
    return " ".join(os.readlink(f"/proc/self/ns/{kind}") for kind in KINDS)


def in_private_namespaces():
    left = os.environ.get(INSIDE, "")
    return "net:[" in left and all(os.readlink(f"/proc/self/ns/{kind}") not in left for kind in KINDS)


def tile(camera_id):
    return f'document.querySelector(\'.tile[data-camera-id="{camera_id}"]\')'


def playback(camera_id):
    """What the tile's video shows: frames decoded, position, size, and whether the picture
    has more than a few colours (a blank or black one has one)."""
    return f"""(() => {{
      const t = {tile(camera_id)};
      if (!t) return null;
      const v = t.querySelector('video');
      const q = v.getVideoPlaybackQuality();
      let colours = 0;
      if (v.videoWidth) {{
        const c = document.createElement('canvas');
        c.width = 64; c.height = 36;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0, 64, 36);
        const px = g.getImageData(0, 0, 64, 36).data;
        const seen = new Set();
        for (let i = 0; i < px.length; i += 4) seen.add((px[i] >> 5) << 6 | (px[i+1] >> 5) << 3 | px[i+2] >> 5);
        colours = seen.size;
      }}
      return {{frames: q.totalVideoFrames, dropped: q.droppedVideoFrames, time: v.currentTime,
               width: v.videoWidth, height: v.videoHeight, colours,
               state: t.dataset.state, label: t.querySelector('.state').textContent,
               visible: t.offsetParent !== null}};
    }})()"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def expect_playing(browser, camera_id, timeout=20):
    """Waits for a picture, then for it to move on: frames grow and time advances."""
    first = browser.wait_for(
        f"(() => {{ const p = {playback(camera_id)}; return p && p.frames > 0 && p.time > 0 "
        f"&& p.state === 'live' ? p : null; }})()", timeout=timeout)
    later = browser.wait_for(
        f"(() => {{ const p = {playback(camera_id)}; return p && p.frames >= {first['frames']} + 10 "
        f"&& p.time >= {first['time']} + 0.4 ? p : null; }})()", timeout=10)
    check(later["width"] == 640 and later["height"] == 360, f"{camera_id}: size {later}")
    check(later["colours"] >= 8, f"{camera_id}: the picture looks blank: {later}")
    check(later["label"] == "live", f"{camera_id}: the tile says {later['label']!r}")
    print(f"{camera_id}: plays: {first['frames']} -> {later['frames']} frames, "
          f"{first['time']:.2f} -> {later['time']:.2f} s, {later['dropped']} dropped", flush=True)
    return later


def run(source_dir, artefacts):
    view = StandInView(source_dir, ["cam-a", "cam-b"])
    log = os.path.join(artefacts, "wall-chromium.log")
    os.makedirs(artefacts, exist_ok=True)
    try:
        with chromium.Chromium(log_path=log) as browser:
            browser.open(f"http://127.0.0.1:{view.port}/")
            browser.wait_for("document.querySelectorAll('.tile').length === 2", timeout=15)
            names = browser.evaluate(
                "[...document.querySelectorAll('.tile')].map(t => t.querySelector('.name').textContent + "
                "' ' + t.querySelector('.host').textContent)")
            check(names == ["kavra@cam-a cam-a", "kavra@cam-b cam-b"], f"tiles: {names}")
            for camera_id in ("cam-a", "cam-b"):
                expect_playing(browser, camera_id)
            check(all(r.startswith(("/", "/cameras")) for r in view.requests), view.requests)

            shot = os.path.join(artefacts, "wall.png")
            browser.screenshot(shot)
            print(f"screenshot: {shot}", flush=True)

            # The stream of one camera ends while it stays listed: the tile says
            # reconnecting, makes a new player after its back-off and plays again.
            view.streams["cam-b"].cut()
            browser.wait_for(f"{tile('cam-b')}.dataset.state === 'reconnecting'", timeout=5)
            expect_playing(browser, "cam-b")

            # One camera alone, then back to the wall with the browser's back.
            browser.evaluate(f"{tile('cam-a')}.querySelector('a').click()")
            browser.wait_for("location.hash === '#/camera/cam-a' && "
                             "document.querySelector('.wall').classList.contains('single')")
            browser.wait_for(f"{tile('cam-b')}.offsetParent === null && "
                             f"{tile('cam-b')}.querySelector('video').readyState === 0")
            expect_playing(browser, "cam-a")
            browser.evaluate("history.back()")
            browser.wait_for("location.hash === '' && "
                             "!document.querySelector('.wall').classList.contains('single')")
            expect_playing(browser, "cam-b")

            # The camera leaves the list: gone at once, then its tile leaves.
            dropped = time.monotonic()
            view.drop("cam-b")
            browser.wait_for(f"{tile('cam-b')}?.dataset.state === 'gone' && "
                             f"{tile('cam-b')}.querySelector('.state').textContent === 'gone'", timeout=5)
            browser.wait_for(f"{tile('cam-b')} === null", timeout=5)
            left = time.monotonic() - dropped
            check(left <= 5, f"the gone tile took {left:.1f} s to leave")
            print(f"cam-b: gone and removed {left:.1f} s after it left the list", flush=True)
            check(browser.evaluate("document.querySelectorAll('.tile').length") == 1, "one tile left")
            check(browser.evaluate("document.getElementById('status').textContent") == "1 camera",
                  "status line")
            expect_playing(browser, "cam-a")
    finally:
        view.close()
    print("PASS", flush=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if not os.access(chromium.BINARY, os.X_OK):
        print(f"SKIP: {chromium.BINARY} is not installed (scripts/install-deps test installs it)")
        sys.exit(SKIP)
    if shutil.which("ffmpeg") is None:
        sys.exit("ffmpeg is not installed (scripts/install-deps test installs it)")
    if not in_private_namespaces():
        os.environ[INSIDE] = namespaces()
        os.execvp("unshare", ["unshare", "--net", "--uts", "--pid", "--fork", "--kill-child", "--",
                              "/bin/sh", "-c",
                              'ip link set lo up && exec "$@"', "sh", sys.executable, *sys.argv])
    run(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
