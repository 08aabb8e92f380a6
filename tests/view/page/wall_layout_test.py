#!/usr/bin/python3
"""The camera wall as a person at a 1280x800 screen meets it, in a real headless Chromium
against a stand-in viewer:
- eight cameras are seen at once (screenshot in ARTEFACT_DIR/wall-eight.png), every tile whole inside the window, each named once (the
  host under the name only where the name does not say it);
- each tile says "connecting", never "reconnecting", until its first picture, and the
  player writes none of its own log lines;
- a tile goes full screen by its button and back; the one-camera view by F, and Backspace or
  Escape lead back to the wall;
- on a longer wall, the tiles out of sight fetch no stream until they are scrolled to, and
  those scrolled away stop.

  wall_layout_test.py SOURCE_DIR ARTEFACT_DIR
Exit status 77 (a skip) where Chromium is not installed.
"""
import os
import shutil
import sys
import time

SKIP = 77
SIZE = (320, 180)  # the stand-in's cameras: small, since a long wall plays many at once
sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "browser"))
sys.path.insert(0, here)

import chromium  # noqa: E402
from wall_page import check, enter_private_namespaces, expect_playing, tile, tile_names  # noqa: E402
from stand_in_view import StandInView  # noqa: E402

# Every state each tile has shown, in order, and the player's own log lines ("[Tag] > text").
WATCH = """
window.__states = {};
window.__playerLines = [];
for (const level of ['log', 'debug', 'info']) {
  const write = console[level].bind(console);
  console[level] = (...args) => {
    if (typeof args[0] === 'string' && /^\\[\\w+\\] > /.test(args[0])) window.__playerLines.push(args[0]);
    write(...args);
  };
}
new MutationObserver((changes) => {
  for (const change of changes) {
    const li = change.target;
    if (!li.classList || !li.classList.contains('tile')) continue;
    const seen = window.__states[li.dataset.cameraId] ||= [];
    if (seen[seen.length - 1] !== li.dataset.state) seen.push(li.dataset.state);
  }
}).observe(document, {subtree: true, attributes: true, attributeFilter: ['data-state']});
"""

# Where each tile is, against the window.
BOXES = """[...document.querySelectorAll('.tile')].map(t => {
  const r = t.getBoundingClientRect();
  return {id: t.dataset.cameraId, top: r.top, left: r.left, bottom: r.bottom, right: r.right,
          width: innerWidth, height: innerHeight};
})"""


def centre_of(browser, selector):
    box = browser.evaluate(f"(() => {{ const r = document.querySelector({selector!r}).getBoundingClientRect(); "
                           "return [r.left + r.width / 2, r.top + r.height / 2]; })()")
    return box


def click(browser, selector):
    """A real mouse click, which the browser counts as the user's gesture (full screen
    needs one)."""
    x, y = centre_of(browser, selector)
    for kind in ("mousePressed", "mouseReleased"):
        browser.page("Input.dispatchMouseEvent",
                     {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})


def press(browser, key, code, key_code):
    for kind in ("rawKeyDown", "keyUp"):
        browser.page("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": code,
                                                "windowsVirtualKeyCode": key_code})


def full_screen_id():
    return "document.fullscreenElement && document.fullscreenElement.dataset.cameraId"


def eight_at_once(source_dir, artefacts):
    log = os.path.join(artefacts, "wall-layout-chromium.log")
    ids = [f"cam-{n}" for n in range(1, 9)]
    # One camera whose name does not say its host: the host shows under it.
    view = StandInView(source_dir, ids, size=SIZE, rate=15, shared_stream=True, state="reconnecting",
                       names={"cam-8": ("porch", "barn")})
    try:
        with chromium.Chromium(width=1280, height=800, log_path=log) as browser:
            browser.open(f"http://127.0.0.1:{view.port}/", before_load=WATCH)
            browser.wait_for("document.querySelectorAll('.tile').length === 8", timeout=15)
            # While the viewer connects to the cameras (it lists them as reconnecting), every
            # tile has made its player and says connecting.
            browser.wait_for(f"[...document.querySelectorAll('.tile')].every(t => t.dataset.state === "
                             f"'connecting') && Object.keys(window.__states).length === 8", timeout=10)
            time.sleep(1.5)
            check(browser.evaluate("[...document.querySelectorAll('.tile .state')].every(s => "
                                   "s.textContent === 'connecting')"), "a tile left connecting too soon")
            view.set_state("live")
            for camera_id in ids:
                expect_playing(browser, camera_id, SIZE)

            states = browser.evaluate("window.__states")
            for camera_id in ids:
                check(states.get(camera_id, [])[:2] == ["connecting", "live"],
                      f"{camera_id}: states before its first picture: {states.get(camera_id)}")
            lines = browser.evaluate("window.__playerLines")
            check(lines == [], f"the player logged {len(lines)} lines, first {lines[:3]}")

            for box in browser.evaluate(BOXES):
                check(0 <= box["left"] and box["right"] <= box["width"] and
                      0 <= box["top"] and box["bottom"] <= box["height"], f"a tile not whole in sight: {box}")
            check(browser.evaluate("document.documentElement.scrollHeight <= innerHeight"), "the page scrolls")
            shot = os.path.join(artefacts, "wall-eight.png")
            browser.screenshot(shot)
            print(f"screenshot: {shot}", flush=True)
            names = tile_names(browser)
            check(names == [f"kavra@cam-{n}" for n in range(1, 8)] + ["porch / barn"], f"names: {names}")

            # A tile's own button puts it on the whole screen; the same button brings it back.
            click(browser, f'.tile[data-camera-id="cam-3"] .full')
            browser.wait_for(f"{full_screen_id()} === 'cam-3'", timeout=5)
            expect_playing(browser, "cam-3", SIZE)
            click(browser, f'.tile[data-camera-id="cam-3"] .full')
            browser.wait_for("document.fullscreenElement === null", timeout=5)

            # One camera alone: F gives it the whole screen and takes it back, Backspace
            # returns to the wall; Escape does too.
            browser.evaluate("location.hash = '#/camera/cam-5'")
            browser.wait_for(f"{tile('cam-6')}.offsetParent === null")
            press(browser, "f", "KeyF", 70)
            browser.wait_for(f"{full_screen_id()} === 'cam-5'", timeout=5)
            press(browser, "f", "KeyF", 70)
            browser.wait_for("document.fullscreenElement === null", timeout=5)
            press(browser, "Backspace", "Backspace", 8)
            browser.wait_for("!document.querySelector('.wall').classList.contains('single')", timeout=5)
            browser.evaluate("location.hash = '#/camera/cam-5'")
            browser.wait_for("document.querySelector('.wall').classList.contains('single')")
            press(browser, "Escape", "Escape", 27)
            browser.wait_for("!document.querySelector('.wall').classList.contains('single')", timeout=5)
            expect_playing(browser, "cam-6", SIZE)
    finally:
        view.close()


def longer_wall(source_dir, log):
    ids = [f"cam-{n:02}" for n in range(1, 21)]
    view = StandInView(source_dir, ids, size=SIZE, rate=15, shared_stream=True)
    try:
        with chromium.Chromium(width=1280, height=800, log_path=log) as browser:
            browser.open(f"http://127.0.0.1:{view.port}/")
            browser.wait_for("document.querySelectorAll('.tile').length === 20", timeout=15)
            boxes = browser.evaluate(BOXES)
            seen = [b["id"] for b in boxes if b["top"] < b["height"]]
            unseen = [b["id"] for b in boxes if b["top"] >= b["height"]]
            check(len(seen) >= 12 and unseen, f"in sight: {seen}, out of sight: {unseen}")
            expect_playing(browser, seen[0], SIZE)
            expect_playing(browser, seen[-1], SIZE)
            time.sleep(2)
            fetched = {p for p in view.requests if p.endswith("/live.ws")}
            check(fetched == {f"/cameras/{c}/live.ws" for c in seen}, f"streams fetched: {sorted(fetched)}")

            # Scrolled to the end: the last tiles play, the first stop.
            browser.evaluate("window.scrollTo(0, document.body.scrollHeight)")
            expect_playing(browser, unseen[-1], SIZE)
            browser.wait_for(f"{tile(seen[0])}.querySelector('video').readyState === 0", timeout=5)
    finally:
        view.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if not os.access(chromium.BINARY, os.X_OK):
        print(f"SKIP: {chromium.BINARY} is not installed (scripts/install-deps test installs it)")
        sys.exit(SKIP)
    if shutil.which("ffmpeg") is None:
        sys.exit("ffmpeg is not installed (scripts/install-deps test installs it)")
    enter_private_namespaces()
    source_dir, artefacts = sys.argv[1:]
    os.makedirs(artefacts, exist_ok=True)
    eight_at_once(source_dir, artefacts)
    longer_wall(source_dir, os.path.join(artefacts, "wall-longer-chromium.log"))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
