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
SIZE = (640, 360)  # the stand-in's cameras
sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "browser"))
sys.path.insert(0, here)

import chromium  # noqa: E402
from wall_page import check, enter_private_namespaces, expect_leaves, expect_playing, tile, tile_names  # noqa: E402
from stand_in_view import StandInView  # noqa: E402


def run(source_dir, artefacts):
    view = StandInView(source_dir, ["cam-a", "cam-b"])
    log = os.path.join(artefacts, "wall-chromium.log")
    os.makedirs(artefacts, exist_ok=True)
    try:
        with chromium.Chromium(log_path=log) as browser:
            browser.open(f"http://127.0.0.1:{view.port}/")
            browser.wait_for("document.querySelectorAll('.tile').length === 2", timeout=15)
            names = tile_names(browser)
            check(names == ["kavra@cam-a", "kavra@cam-b"], f"tiles: {names}")
            for camera_id in ("cam-a", "cam-b"):
                expect_playing(browser, camera_id, SIZE)
            check(all(r.startswith(("/", "/cameras")) for r in view.requests), view.requests)

            shot = os.path.join(artefacts, "wall.png")
            browser.screenshot(shot)
            print(f"screenshot: {shot}", flush=True)

            # The stream of one camera ends while it stays listed: the tile says
            # reconnecting, makes a new player after its back-off and plays again.
            view.streams["cam-b"].cut()
            browser.wait_for(f"{tile('cam-b')}.dataset.state === 'reconnecting'", timeout=5)
            expect_playing(browser, "cam-b", SIZE)

            # One camera alone, then back to the wall with the browser's back.
            browser.evaluate(f"{tile('cam-a')}.querySelector('a').click()")
            browser.wait_for("location.hash === '#/camera/cam-a' && "
                             "document.querySelector('.wall').classList.contains('single')")
            browser.wait_for(f"{tile('cam-b')}.offsetParent === null && "
                             f"{tile('cam-b')}.querySelector('video').readyState === 0")
            expect_playing(browser, "cam-a", SIZE)
            browser.evaluate("history.back()")
            browser.wait_for("location.hash === '' && "
                             "!document.querySelector('.wall').classList.contains('single')")
            expect_playing(browser, "cam-b", SIZE)

            # The camera leaves the list: gone at once, then its tile leaves.
            dropped = time.monotonic()
            view.drop("cam-b")
            expect_leaves(browser, "cam-b", dropped)
            check(browser.evaluate("document.querySelectorAll('.tile').length") == 1, "one tile left")
            check(browser.evaluate("document.getElementById('status').textContent") == "1 camera",
                  "status line")
            expect_playing(browser, "cam-a", SIZE)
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
    enter_private_namespaces()
    run(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
