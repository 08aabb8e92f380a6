// The camera wall of kavra-view. It asks for the list of cameras, then follows its changes
// as Server-Sent Events (the whole list each time); each camera gets a tile that plays its
// stream with mpegts.js over a WebSocket. A tile whose camera left the list says "gone" for
// a moment and then leaves. The grid is sized so that a wall of up to a dozen cameras fits
// the window; only tiles on screen play, so a longer wall scrolled out of sight, or the
// other tiles while #/camera/ID shows one camera alone, fetch nothing.
'use strict';

(function () {
  const GONE_MS = 2500;           // how long a vanished camera's tile stays, marked gone
  const RETRY_FIRST_MS = 1000;    // the wait before a failed player is made again, doubling...
  const RETRY_MAX_MS = 15000;     // ...up to this
  const STALL_MS = 6000;          // a picture that has not moved this long counts as failed
  const FIRST_PICTURE_MS = 20000; // a new player may wait this long for its first key frame
  const EVENTS_RETRY_MS = 3000;   // after the event stream was refused
  const FIT_AT_ONCE = 12;         // a wall up to this many cameras is sized to be seen whole
  const ASPECT = 16 / 9;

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

  // The player's own log lines (a dozen per tile and load) help nobody watching a wall;
  // its warnings and errors stay.
  if (typeof mpegts !== 'undefined' && mpegts.LoggingControl) {
    mpegts.LoggingControl.enableVerbose = false;
    mpegts.LoggingControl.enableDebug = false;
    mpegts.LoggingControl.enableInfo = false;
  }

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
  const footer = document.querySelector('.foot');
  const canPlay = typeof mpegts !== 'undefined' && mpegts.isSupported();

  const tiles = new Map();  // camera id -> Tile
  // Tiles scrolled out of sight stop their players; where the browser cannot tell, all play.
  const sight = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(noteSight, {rootMargin: '0px'}) : null;
  let listed = false;       // a list has arrived: until then no id is unknown
  let linkLost = false;

  // The camera's "ws" path, made absolute against this page: ws:// or wss:// to this host.
  function webSocketUrl(path) {
    const url = new URL(path, location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return url.href;
  }

  // Four corners, pointing out (to fill the screen) or in (to leave it); drawn, since not
  // every system has a font with such a sign.
  const EXPAND = 'M3 9V3h6M15 3h6v6M21 15v6h-6M9 21H3v-6';
  const SHRINK = 'M9 3v6H3M21 9h-6V3M15 21v-6h6M3 15h6v6';
  function icon(path) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    const line = document.createElementNS(ns, 'path');
    line.setAttribute('d', path);
    svg.append(line);
    return svg;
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
      this.played = false;    // this tile has shown the camera's picture once: later waits reconnect
      this.inSight = !sight;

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
      // Outside the link: a button inside a link would also follow it.
      this.fullButton = element('button', 'full');
      this.fullButton.type = 'button';
      this.fullButton.addEventListener('click', () => toggleFullScreen(this));
      this.li.append(this.link, this.fullButton);
      this.show(camera);
      if (sight) sight.observe(this.li);
    }

    show(camera) {
      const wasReconnecting = this.camera.state === 'reconnecting';
      this.camera = camera;
      const name = camera.name || camera.id;
      this.nameText.textContent = name;
      // The host only where the name does not say it already ("kavra@garden" on garden).
      const host = camera.host || '';
      const lower = name.toLowerCase();
      const said = !host || lower === host.toLowerCase() || lower.endsWith('@' + host.toLowerCase());
      this.hostText.textContent = said ? '' : host;
      this.hostText.hidden = said;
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
      // Before its first picture the tile is connecting, whatever the server calls its own
      // first connection to the camera.
      if (this.failed || this.camera.state === 'reconnecting') return this.played ? 'reconnecting' : 'connecting';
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
      const host = this.hostText.textContent;
      this.link.setAttribute('aria-label', name + (host ? ' on ' + host : '') +
          ', ' + STATE_TEXT[state] + (chosen ? '. Back to all cameras' : '. Show alone'));
      const full = document.fullscreenElement === this.li;
      this.fullButton.replaceChildren(icon(full ? SHRINK : EXPAND));
      this.fullButton.title = full ? 'Leave full screen (Esc)' : 'Full screen (F)';
      this.fullButton.setAttribute('aria-label', (full ? 'Leave full screen: ' : 'Full screen: ') + name);
      this.fullButton.hidden = !document.fullscreenEnabled;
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
        this.played = true;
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
      if (sight) sight.unobserve(this.li);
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

  function noteSight(entries) {
    for (const entry of entries) {
      const tile = tiles.get(entry.target.dataset.cameraId);
      if (tile) tile.inSight = entry.isIntersecting;
    }
    play();
  }

  // Only tiles on screen play: the chosen one alone, or those of the wall in sight.
  function play() {
    const id = wall.classList.contains('single') ? chosenId() : null;
    for (const tile of tiles.values()) {
      if (id !== null ? tile.id === id : tile.inSight) tile.start();
      else tile.stop();
      tile.render();
    }
  }

  // The widest tiles with which `count` tiles fit in `width` x `height`: a column count and a
  // tile width. Past a dozen the tiles keep a dozen's size and the wall scrolls.
  function bestColumns(count, width, height, gap, caption) {
    let best = {columns: 1, tile: 0};
    for (let columns = 1; columns <= count; columns += 1) {
      const rows = Math.ceil(count / columns);
      const byWidth = (width - (columns - 1) * gap) / columns;
      const byHeight = ((height - (rows - 1) * gap) / rows - caption) * ASPECT;
      const tile = Math.min(byWidth, byHeight);
      if (tile > best.tile) best = {columns, tile};
    }
    return best;
  }

  // Sizes the grid to the window below the bar; the tiles of one camera alone fill it.
  function fit() {
    const single = wall.classList.contains('single');
    const count = single ? 1 : Math.min(Math.max(tiles.size, 1), FIT_AT_ONCE);
    const style = getComputedStyle(wall);
    const gap = parseFloat(style.columnGap) || 0;
    const width = wall.clientWidth;
    const top = wall.getBoundingClientRect().top + window.scrollY;
    const bottom = parseFloat(getComputedStyle(wall.parentElement).paddingBottom) || 0;
    const height = window.innerHeight - top - bottom - footer.offsetHeight - 1;
    // The tallest caption (one with a host line is taller), so that every row fits.
    let caption = 0;
    for (const tile of tiles.values()) {
      if (tile.li.offsetParent !== null) caption = Math.max(caption, tile.li.offsetHeight - tile.video.offsetHeight);
    }
    const best = bestColumns(count, width, height, gap, caption || 40);
    const tile = Math.max(Math.floor(best.tile), Math.min(width, 160));
    wall.style.gridTemplateColumns = `repeat(${best.columns}, ${tile}px)`;
  }

  function toggleFullScreen(tile) {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
    } else if (tile && tile.li.requestFullscreen) {
      tile.li.requestFullscreen().catch(() => {});
    }
  }

  // Shows the wall, or the chosen camera alone.
  function route() {
    const id = chosenId();
    if (id !== null && listed && !tiles.has(id)) {
      location.replace('#/');
      return;
    }
    const single = id !== null && tiles.has(id);
    wall.classList.toggle('single', single);
    backLink.hidden = !single;
    for (const tile of tiles.values()) tile.li.classList.toggle('chosen', single && tile.id === id);
    fit();
    play();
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
  window.addEventListener('resize', fit);
  document.addEventListener('fullscreenchange', () => {
    for (const tile of tiles.values()) tile.render();
  });
  // F puts the chosen camera, or the tile with the focus, on the whole screen and back;
  // Escape (which the browser takes first to leave full screen) or Backspace goes back to
  // the wall.
  document.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.target instanceof HTMLInputElement) return;
    if (e.key === 'f' || e.key === 'F') {
      const focused = document.activeElement && document.activeElement.closest('.tile');
      const id = chosenId();
      toggleFullScreen(id !== null ? tiles.get(id) : focused && tiles.get(focused.dataset.cameraId));
    } else if ((e.key === 'Escape' || e.key === 'Backspace') && chosenId() !== null) {
      location.hash = '#/';
    }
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
