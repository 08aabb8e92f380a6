// The camera wall of kavra-view. It asks for the list of cameras, then follows its changes
// as Server-Sent Events (the whole list each time); each camera gets a tile that plays its
// stream with mpegts.js over a WebSocket. A tile whose camera left the list says "gone" for
// a moment and then leaves. The grid is sized so that a wall of up to a dozen cameras fits
// the window; only tiles on screen play, so a longer wall scrolled out of sight, or the
// other tiles while #/camera/ID shows one camera alone, fetch nothing.
//
// A camera that kavra-view records shows, alone, the timeline of its recordings
// (timeline.js) under its picture; #/camera/ID/at/T (T in RFC 3339) plays its recording
// from T over HTTP, with the moment shown over the picture, until "Live". A camera that
// left the LAN but has recordings stays on the wall as "left", to be looked back at.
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
  const SPAN_END_MS = 500;        // a recording this close to its span's end goes on to the next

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

  // A recording comes at the pace it was recorded, a few seconds ahead: the player must not
  // skip over what it holds as it does to stay live.
  const RECORDED_CONFIG = {
    enableWorker: false,
    enableStashBuffer: false,
    lazyLoad: false,
    autoCleanupSourceBuffer: true,
    liveBufferLatencyChasing: false,
  };

  const STATE_TEXT = {
    connecting: 'connecting',
    live: 'live',
    reconnecting: 'reconnecting',
    gone: 'gone',
    left: 'left',
    recorded: 'recorded',
    unsupported: 'cannot play here',
  };

  const wall = document.getElementById('wall');
  const statusLine = document.getElementById('status');
  const emptyNote = document.getElementById('empty');
  const backLink = document.getElementById('back');
  const footer = document.querySelector('.foot');
  const lookBack = document.getElementById('look-back');
  const canPlay = typeof mpegts !== 'undefined' && mpegts.isSupported();

  const tiles = new Map();  // camera id -> Tile
  // Tiles scrolled out of sight stop their players; where the browser cannot tell, all play.
  const sight = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(noteSight, {rootMargin: '0px'}) : null;
  let listed = false;       // a list has arrived: until then no id is unknown
  let linkLost = false;

  const timeline = typeof KavraTimeline === 'function' ? new KavraTimeline(lookBack, {
    play: (ms) => {
      const id = chosenId();
      if (id) location.replace('#/camera/' + encodeURIComponent(id) + '/at/' + new Date(ms).toISOString());
    },
    live: () => {
      const id = chosenId();
      if (id) location.replace('#/camera/' + encodeURIComponent(id));
    },
    changed: () => fit(),
  }) : null;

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
      this.recordedFrom = null; // the moment its recording plays from; null: live
      this.pictureFrom = null;  // the moment of the recording's first picture, once known
      this.startedAt = null;  // the player's time at the recording's first picture
      this.completed = false; // the recording has been read to its end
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
      // Over the picture, outside the link: the moment a recording shows.
      this.momentText = element('div', 'moment');
      this.momentText.hidden = true;
      this.li.append(this.link, this.momentText, this.fullButton);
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
      // A camera that left has no live stream; its recordings still play.
      if (camera.state === 'left' && this.recordedFrom === null) this.stop();
      // The camera came back upstream: its stream starts over, so start the player over
      // rather than wait for the old one to notice. A player that has shown nothing yet
      // (the camera's first connection, made for this very player) has no old stream, and
      // a recording's is not the camera's.
      if (wasReconnecting && camera.state !== 'reconnecting' && this.player && this.moving &&
          this.recordedFrom === null) {
        this.stop();
        this.start();
      }
      this.render();
    }

    state() {
      if (!canPlay) return 'unsupported';
      if (this.gone) return 'gone';
      if (this.recordedFrom !== null) return this.moving && !this.failed ? 'recorded' : 'connecting';
      if (this.camera.state === 'left') return 'left';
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
      const kind = this.recordedFrom !== null ? 'Recorded picture of ' : 'Live picture of ';
      this.video.setAttribute('aria-label', kind + name);
      this.showMoment();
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

    // The moment the recording shows now; null while live or before its first picture.
    moment() {
      if (this.recordedFrom === null || this.startedAt === null) return null;
      const played = Math.max(0, this.video.currentTime - this.startedAt) * 1000;
      const from = this.pictureFrom !== null ? this.pictureFrom : this.recordedFrom;
      // The recording runs on across its gaps, which the timeline knows.
      if (timeline && timeline.cameraId === this.id) return timeline.after(from, played);
      return from + played;
    }

    // The moment over the picture, and in data-moment (RFC 3339) for whoever reads the page.
    showMoment() {
      const moment = this.moment();
      this.momentText.hidden = moment === null;
      if (moment === null) {
        delete this.li.dataset.moment;
      } else {
        this.li.dataset.moment = new Date(moment).toISOString();
        this.momentText.textContent = KavraTimeline.dayAndClock(moment);
      }
    }

    // Plays the recording from `from` (ms), or live for null.
    want(from) {
      if (from === this.recordedFrom) return;
      this.stop();
      this.recordedFrom = from;
      this.pictureFrom = null;
      this.retryMs = RETRY_FIRST_MS;
      if (timeline && this.li.classList.contains('chosen')) timeline.showing(from);
      this.render();
    }

    start() {
      if (!canPlay || this.gone || this.player || this.retryTimer) return;
      const recorded = this.recordedFrom !== null;
      if (!recorded && this.camera.state === 'left') return;
      this.failed = false;
      this.moving = false;
      this.lastTime = -1;
      this.lastMove = performance.now();
      const source = recorded
        ? {type: 'mpegts', isLive: true, url: new URL('cameras/' + encodeURIComponent(this.id) +
            '/recorded.ts?start=' + new Date(this.recordedFrom).toISOString(), location.href).href}
        : {type: 'mpegts', isLive: true, url: webSocketUrl(this.camera.ws)};
      if (recorded) this.askPictureFrom(source.url);
      const player = mpegts.createPlayer(source, recorded ? RECORDED_CONFIG : PLAYER_CONFIG);
      player.on(mpegts.Events.ERROR, () => this.fail());
      // The camera's stream never ends: an end is a failure as much as an error is. A
      // recording's end is where it stops.
      player.on(mpegts.Events.LOADING_COMPLETE, () => {
        if (recorded) this.completed = true;
        else this.fail();
      });
      player.attachMediaElement(this.video);
      player.load();
      const playing = player.play();
      if (playing && playing.catch) playing.catch(() => {});
      this.player = player;
      this.render();
    }

    // A recording starts at the key frame at or before the moment asked for, up to a
    // key-frame interval earlier: the server's Recording-Start says which, and the moment
    // shown counts from it. Until it is known (or if it never is), from the moment asked.
    askPictureFrom(url) {
      const asked = this.recordedFrom;
      fetch(url, {method: 'HEAD', cache: 'no-store'}).then((response) => {
        const start = Date.parse(response.headers.get('Recording-Start') || '');
        if (response.ok && !Number.isNaN(start) && this.recordedFrom === asked) {
          this.pictureFrom = start;
          this.showMoment();
        }
      }).catch(() => {});
    }

    stop() {
      clearTimeout(this.retryTimer);
      this.retryTimer = 0;
      this.failed = false;
      this.moving = false;
      this.startedAt = null;
      this.completed = false;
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
        // The player's clock starts near, not at, zero: the recording starts at its first
        // picture.
        const buffered = this.video.buffered;
        if (this.recordedFrom !== null) this.startedAt = buffered.length ? Math.min(buffered.start(0), t) : 0;
        this.render();
      }
      if (this.recordedFrom !== null) {
        this.showMoment();
        if (timeline && this.li.classList.contains('chosen')) timeline.showing(this.moment());
        this.nextSpanAtItsEnd();
      }
    }

    // Each span is one connection of the camera, and a camera's timestamps start over when
    // it does: one player across two spans places the second's pictures at an absurd time
    // and shows none of them. So near a span's end the next span gets a player of its own.
    nextSpanAtItsEnd() {
      if (!timeline || timeline.cameraId !== this.id) return;
      const moment = this.moment();
      const from = this.pictureFrom !== null ? this.pictureFrom : this.recordedFrom;
      const after = moment === null ? null : timeline.spanAfter(from);
      if (after && moment >= after.end - SPAN_END_MS) {
        this.want(after.next);
        this.start();
      }
    }

    checkStall(now) {
      if (!this.player) return;
      // While the server says it is reconnecting upstream there is nothing to play; in a
      // hidden tab the browser may pause a silent video by itself. The first picture waits
      // for the camera's first key frame, which the viewer cannot give before the camera
      // sends it (seconds apart on some cameras).
      if (this.camera.state === 'reconnecting' || document.hidden || this.completed) this.lastMove = now;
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

  // #/camera/ID, or #/camera/ID/at/T: {id, at}, at in ms or null; null for the wall.
  function chosen() {
    const match = /^#\/camera\/([^/]+)(?:\/at\/([^/]+))?$/.exec(location.hash);
    if (!match) return null;
    try {
      const at = match[2] === undefined ? NaN : Date.parse(decodeURIComponent(match[2]));
      return {id: decodeURIComponent(match[1]), at: Number.isFinite(at) ? at : null};
    } catch (e) {
      return {id: '', at: null};
    }
  }

  function chosenId() {
    const choice = chosen();
    return choice ? choice.id : null;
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
    const below = single && !lookBack.hidden ? lookBack.offsetHeight + gap : 0;
    const height = window.innerHeight - top - bottom - footer.offsetHeight - below - 1;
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
    const choice = chosen();
    const id = choice ? choice.id : null;
    if (id !== null && listed && !tiles.has(id)) {
      location.replace('#/');
      return;
    }
    const single = id !== null && tiles.has(id);
    wall.classList.toggle('single', single);
    backLink.hidden = !single;
    for (const tile of tiles.values()) {
      tile.li.classList.toggle('chosen', single && tile.id === id);
      tile.want(single && tile.id === id ? choice.at : null);
    }
    if (timeline) {
      const camera = single ? tiles.get(id).camera : null;
      timeline.open(camera && (camera.recorded || camera.oldest) ? id : null);
    }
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
    // Alone with its timeline, a camera's keys move in its recordings; Enter on a button
    // or a link stays theirs.
    const onControl = e.target instanceof Element && e.target.closest('button, a');
    if (timeline && !lookBack.hidden && !(e.key === 'Enter' && onControl) && timeline.key(e)) {
      e.preventDefault();
      return;
    }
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
