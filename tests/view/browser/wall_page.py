"""What the browser tests of the camera wall share: running the test inside private
namespaces, and reading a tile's state and picture from the page.

A test calls enter_private_namespaces() first thing; it re-runs the test under `unshare`
with loopback up and returns only inside, so that neither the browser nor anything else the
test starts can reach past this machine.
"""
import os
import sys
import time

# Set before the test re-runs itself in new namespaces: the ones it left. Inside, every one
# of them must differ from this process's own, or the test re-runs itself again.
INSIDE = "KAVRA_IN_PRIVATE_NETNS"
KINDS = ("net", "uts")


def _namespaces():
    return " ".join(os.readlink(f"/proc/self/ns/{kind}") for kind in KINDS)


def in_private_namespaces(pid="self"):
    """Whether the process runs in none of the namespaces the test left."""
    left = os.environ.get(INSIDE, "")
    return "net:[" in left and all(os.readlink(f"/proc/{pid}/ns/{kind}") not in left for kind in KINDS)


def enter_private_namespaces(private_run=False):
    """Re-runs this script in new network, UTS, PID and mount namespaces (with its own /proc,
    so that a pid names a process of the test; and its own /run, when asked) unless it
    already runs in them."""
    if in_private_namespaces():
        return
    os.environ[INSIDE] = _namespaces()
    flags = ["--net", "--uts", "--pid", "--fork", "--kill-child", "--mount", "--propagation", "private",
             "--mount-proc"]
    setup = "ip link set lo up"
    if private_run:
        setup = "mount -t tmpfs -o mode=0755 tmpfs /run && " + setup
    os.execvp("unshare", ["unshare", *flags, "--", "/bin/sh", "-c", setup + ' && exec "$@"', "sh",
                          sys.executable, *sys.argv])


def check(condition, message):
    if not condition:
        raise AssertionError(message)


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


def tile_names(browser):
    """The name lines each tile shows (name, and host where shown), joined by " / ", in the
    wall's order."""
    return browser.evaluate(
        "[...document.querySelectorAll('.tile')].map(t => [...t.querySelectorAll('.name, .host')]"
        ".filter(e => e.offsetParent !== null && e.textContent).map(e => e.textContent).join(' / '))")


def expect_playing(browser, camera_id, size, timeout=20):
    """Waits for a picture, then for it to move on: frames grow and time advances. Each wait
    has the whole `timeout`: what is checked is that the picture moves, not how soon, and a
    browser beside a full test run decodes late."""
    first = browser.wait_for(
        f"(() => {{ const p = {playback(camera_id)}; return p && p.frames > 0 && p.time > 0 "
        f"&& p.state === 'live' ? p : null; }})()", timeout=timeout)
    later = browser.wait_for(
        f"(() => {{ const p = {playback(camera_id)}; return p && p.frames >= {first['frames']} + 10 "
        f"&& p.time >= {first['time']} + 0.4 ? p : null; }})()", timeout=timeout)
    check((later["width"], later["height"]) == size, f"{camera_id}: size {later}")
    check(later["colours"] >= 8, f"{camera_id}: the picture looks blank: {later}")
    check(later["label"] == "live", f"{camera_id}: the tile says {later['label']!r}")
    print(f"{camera_id}: plays: {first['frames']} -> {later['frames']} frames, "
          f"{first['time']:.2f} -> {later['time']:.2f} s, {later['dropped']} dropped", flush=True)
    return later


def expect_leaves(browser, camera_id, since, within=5):
    """The tile says gone, then leaves the wall, within `within` seconds of `since`
    (a time.monotonic() reading). Returns the seconds it took."""
    browser.wait_for(f"{tile(camera_id)}?.dataset.state === 'gone' && "
                     f"{tile(camera_id)}.querySelector('.state').textContent === 'gone'", timeout=within)
    browser.wait_for(f"{tile(camera_id)} === null", timeout=within)
    left = time.monotonic() - since
    check(left <= within, f"{camera_id}: the gone tile took {left:.1f} s to leave")
    print(f"{camera_id}: gone and removed {left:.1f} s after it left", flush=True)
    return left
