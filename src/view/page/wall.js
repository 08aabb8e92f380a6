// The camera wall of kavra-view. It asks for the list of cameras, then follows its changes
// as Server-Sent Events (the whole list each time); each camera gets a tile that plays its
// stream with mpegts.js over a WebSocket. A tile whose camera left the list says "gone" for
// a moment and then leaves. #/camera/ID shows one camera alone; the other players stop
// meanwhile, so a phone that watches one camera fetches one stream.
'use strict';

(function () {
  const GONE_MS = 2500;           // how long a vanished camera's tile stays, marked gone
  const RETRY_FIRST_MS = 1000;    // the wait before a failed player is made again, doubling...
  const RETRY_MAX_MS = 15000;     // ...up to this
  const STALL_MS = 6000;          // a picture that has not moved this long counts as failed
  const FIRST_PICTURE_MS = 20000; // a new player may wait this long for its first key frame
  const EVENTS_RETRY_MS = 3000;   // after the event stream was refused

  // Low latency for a live stream: no stash buffer, and seek forward when the buffer grows
  // past half a second (catching up by playback rate did worse).
  const PLAYER_CONFIG = {
    enableWorker: false,
    enableStashBuffer: false,
    lazyLoad: false,
    autoCleanupSourceBuffer: true,
    liveBufferLatencyChasing: true,
    liveBufferLatencyMaxLatency: 0.5,
    liveBufferLatencyMinRemain: 0.15,
  };

  const STATE_TEXT = {
    connecting: 'connecting',
    live: 'live',
    reconnecting: 'reconnecting',
    gone: 'gone',
    unsupported: 'cannot play here',
  };

  const wall = document.getElementById('wall');
  const statusLine = document.getElementById('status');
  const emptyNote = document.getElementById('empty');
  const backLink = document.getElementById('back');
  const canPlay = typeof mpegts !== 'undefined' && mpegts.isSupported();

  const tiles = new Map();  // camera id -> Tile
  let listed = false;       // a list has arrived: until then no id is unknown
  let linkLost = false;

  // The camera's "ws" path, made absolute against this page: ws:// or wss:// to this host.
  function webSocketUrl(path) {
    const url = new URL(path, location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return url.href;
  }

  function element(tag, className) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    return e;
  }

  class Tile {
    constructor(camera) {
      this.id = camera.id;
      this.camera = camera;
      this.player = null;
      this.retryTimer = 0;
      this.retryMs = RETRY_FIRST_MS;
      this.goneTimer = 0;
      this.gone = false;
      this.failed = false;    // the player failed; a new one is due after the back-off
      this.moving = false;    // the picture has advanced since the player was made
      this.lastTime = -1;
      this.lastMove = 0;

      this.li = element('li', 'tile');
      this.li.dataset.cameraId = camera.id;
      this.link = element('a');
      this.video = element('video');
      this.video.muted = true;
      this.video.autoplay = true;
      this.video.playsInline = true;
      this.video.setAttribute('playsinline', '');
      this.video.addEventListener('timeupdate', () => this.noteProgress());
      const caption = element('div', 'caption');
      const names = element('span', 'names');
      this.nameText = element('span', 'name');
      this.hostText = element('span', 'host');
      this.stateText = element('span', 'state');
      names.append(this.nameText, this.hostText);
      caption.append(names, this.stateText);
      this.link.append(this.video, caption);
      this.li.append(this.link);
      this.show(camera);
    }

    show(camera) {
      const wasReconnecting = this.camera.state === 'reconnecting';
      this.camera = camera;
      this.nameText.textContent = camera.name || camera.id;
      this.hostText.textContent = camera.host || '';
      if (this.gone) {
        this.gone = false;
        clearTimeout(this.goneTimer);
      }
      // The camera came back upstream: its stream starts over, so start the player over
      // rather than wait for the old one to notice. A player that has shown nothing yet
      // (the camera's first connection, made for this very player) has no old stream.
      if (wasReconnecting && camera.state !== 'reconnecting' && this.player && this.moving) {
        this.stop();
        this.start();
      }
      this.render();
    }

    state() {
      if (!canPlay) return 'unsupported';
      if (this.gone) return 'gone';
      if (this.failed || this.camera.state === 'reconnecting') return 'reconnecting';
      return this.moving ? 'live' : 'connecting';
    }

    render() {
      const state = this.state();
      const name = this.nameText.textContent;
      this.li.dataset.state = state;
      this.stateText.textContent = STATE_TEXT[state];
      this.video.setAttribute('aria-label', 'Live picture of ' + name);
      const chosen = this.li.classList.contains('chosen');
      this.link.href = chosen ? '#/' : '#/camera/' + encodeURIComponent(this.id);
      this.link.setAttribute('aria-label', name + (this.camera.host ? ' on ' + this.camera.host : '') +
          ', ' + STATE_TEXT[state] + (chosen ? '. Back to all cameras' : '. Show alone'));
    }

    start() {
      if (!canPlay || this.gone || this.player || this.retryTimer) return;
      this.failed = false;
      this.moving = false;
      this.lastTime = -1;
      this.lastMove = performance.now();
      const player = mpegts.createPlayer(
          {type: 'mpegts', isLive: true, url: webSocketUrl(this.camera.ws)}, PLAYER_CONFIG);
      // The camera's stream never ends: an end is a failure as much as an error is.
      player.on(mpegts.Events.ERROR, () => this.fail());
      player.on(mpegts.Events.LOADING_COMPLETE, () => this.fail());
      player.attachMediaElement(this.video);
      player.load();
      const playing = player.play();
      if (playing && playing.catch) playing.catch(() => {});
      this.player = player;
      this.render();
    }

    stop() {
      clearTimeout(this.retryTimer);
      this.retryTimer = 0;
      this.failed = false;
      this.moving = false;
      if (this.player) {
        const player = this.player;
        this.player = null;
        player.destroy();
      }
    }

    fail() {
      if (!this.player) return;
      this.stop();
      this.failed = true;
      this.retryTimer = setTimeout(() => {
        this.retryTimer = 0;
        this.start();
      }, this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
      this.render();
    }

    noteProgress() {
      if (!this.player) return;
      const t = this.video.currentTime;
      if (t === this.lastTime) return;
      this.lastTime = t;
      this.lastMove = performance.now();
      if (!this.moving && t > 0) {
        this.moving = true;
        this.retryMs = RETRY_FIRST_MS;
        this.render();
      }
    }

    checkStall(now) {
      if (!this.player) return;
      // While the server says it is reconnecting upstream there is nothing to play; in a
      // hidden tab the browser may pause a silent video by itself. The first picture waits
      // for the camera's first key frame, which the viewer cannot give before the camera
      // sends it (seconds apart on some cameras).
      if (this.camera.state === 'reconnecting' || document.hidden) this.lastMove = now;
      else if (now - this.lastMove > (this.moving ? STALL_MS : FIRST_PICTURE_MS)) this.fail();
    }

    vanish() {
      if (this.gone) return;
      this.stop();
      this.gone = true;
      this.render();
      this.goneTimer = setTimeout(() => this.remove(), GONE_MS);
    }

    remove() {
      this.stop();
      this.li.remove();
      tiles.delete(this.id);
      route();
      summarise();
    }
  }

  // New tiles go in name order among the others; tiles already there never move, since
  // taking a playing video out of the page pauses it.
  function place(tile) {
    const name = tile.nameText.textContent;
    for (const li of wall.children) {
      const other = tiles.get(li.dataset.cameraId);
      if (other && other !== tile && name.localeCompare(other.nameText.textContent) < 0) {
        wall.insertBefore(tile.li, li);
        return;
      }
    }
    wall.append(tile.li);
  }

  function apply(cameras) {
    if (!Array.isArray(cameras)) return;
    listed = true;
    const listedIds = new Set();
    for (const camera of cameras) {
      if (!camera || typeof camera.id !== 'string') continue;
      listedIds.add(camera.id);
      const tile = tiles.get(camera.id);
      if (tile) {
        tile.show(camera);
      } else {
        const added = new Tile(camera);
        tiles.set(camera.id, added);
        place(added);
      }
    }
    for (const tile of tiles.values()) {
      if (!listedIds.has(tile.id)) tile.vanish();
    }
    route();
    summarise();
  }

  function chosenId() {
    const match = /^#\/camera\/(.+)$/.exec(location.hash);
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch (e) {
      return '';
    }
  }

  // Shows the wall, or the chosen camera alone; only visible tiles play.
  function route() {
    const id = chosenId();
    if (id !== null && listed && !tiles.has(id)) {
      location.replace('#/');
      return;
    }
    const single = id !== null && tiles.has(id);
    wall.classList.toggle('single', single);
    backLink.hidden = !single;
    for (const tile of tiles.values()) {
      const chosen = single && tile.id === id;
      tile.li.classList.toggle('chosen', chosen);
      if (!single || chosen) tile.start();
      else tile.stop();
      tile.render();
    }
    document.title = single ? tiles.get(id).nameText.textContent + ' – Kavra' : 'Kavra cameras';
  }

  function summarise() {
    let count = 0;
    for (const tile of tiles.values()) if (!tile.gone) count += 1;
    emptyNote.hidden = !listed || tiles.size > 0;
    if (!canPlay) {
      statusLine.textContent = 'This browser cannot play the cameras (it has no Media Source Extensions).';
    } else if (linkLost) {
      statusLine.textContent = 'Lost touch with the viewer; trying again…';
    } else if (listed) {
      statusLine.textContent = count === 1 ? '1 camera' : count + ' cameras';
    }
  }

  function camerasOf(text) {
    try {
      return JSON.parse(text).cameras;
    } catch (e) {
      return null;
    }
  }

  // The event stream sends the whole list at once and after every change. EventSource
  // reconnects by itself after a network error, but not after a refusal.
  function follow() {
    const events = new EventSource('cameras/events');
    events.addEventListener('cameras', (e) => {
      linkLost = false;
      apply(camerasOf(e.data));
    });
    events.addEventListener('error', () => {
      linkLost = true;
      summarise();
      if (events.readyState === EventSource.CLOSED) setTimeout(follow, EVENTS_RETRY_MS);
    });
  }

  window.addEventListener('hashchange', route);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && chosenId() !== null) location.hash = '#/';
  });
  setInterval(() => {
    const now = performance.now();
    for (const tile of tiles.values()) tile.checkStall(now);
  }, 1000);

  fetch('cameras', {cache: 'no-store'})
    .then((response) => (response.ok ? response.text() : Promise.reject(new Error(response.status))))
    .then((text) => apply(camerasOf(text)))
    .catch(() => {
      linkLost = true;
      summarise();
    })
    .finally(follow);
})();
