// The look-back timeline of one camera, under its picture in #/camera/ID: the spans it has
// recorded in the last day (from cameras/ID/recordings) with the gaps between them, a line
// at now and a cursor at the moment shown. A click or a drag chooses a moment to play from;
// in clip mode a drag chooses a span to download (clip.ts). The arrows move the cursor,
// Enter plays from it, L goes back to live, + and - zoom between a day and an hour, [ and ]
// set a clip's ends at the cursor. It holds no player: wall.js plays what it asks for.
// Times are milliseconds since 1970 on the viewer's clock, which wrote the recordings.
'use strict';

(function () {
  const DAY_MS = 24 * 3600 * 1000;
  const HOUR_MS = 3600 * 1000;
  const REFRESH_MS = 10000;    // the spans are asked for again this often while shown
  const RETRY_MS = 3000;       // ...or this soon after a failure
  const STEPS_PER_VIEW = 60;   // an arrow moves the cursor by this part of what is shown
  const MIN_CLIP_MS = 1000;
  const TICK_STEPS_MS = [60e3, 5 * 60e3, 15 * 60e3, 30 * 60e3, HOUR_MS, 3 * HOUR_MS, 6 * HOUR_MS];
  const MAX_TICKS = 8;

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text) e.textContent = text;
    return e;
  }

  function button(className, text, title) {
    const b = element('button', className, text);
    b.type = 'button';
    if (title) b.title = title;
    return b;
  }

  // RFC 3339 in UTC, as the routes read and write it.
  function iso(ms) {
    return new Date(ms).toISOString();
  }

  function twoDigits(n) {
    return String(n).padStart(2, '0');
  }

  // The local clock's time, as a person reads it.
  function clockText(ms, seconds) {
    const d = new Date(ms);
    const hm = twoDigits(d.getHours()) + ':' + twoDigits(d.getMinutes());
    return seconds ? hm + ':' + twoDigits(d.getSeconds()) : hm;
  }

  function dayAndClock(ms) {
    const d = new Date(ms);
    return d.getFullYear() + '-' + twoDigits(d.getMonth() + 1) + '-' + twoDigits(d.getDate()) + ' ' +
        clockText(ms, true);
  }

  function clamp(value, low, high) {
    return Math.min(Math.max(value, low), high);
  }

  class Timeline {
    // `host` is the empty element it fills; play(ms) plays from a moment, live() returns to
    // live, changed() after the timeline's height may have changed.
    constructor(host, {play, live, changed}) {
      this.host = host;
      this.play = play;
      this.live = live;
      this.changed = changed;
      this.cameraId = null;
      this.spans = [];          // [{start, end}], in order
      this.serverNow = 0;       // the viewer's time when the spans were read...
      this.readAt = 0;          // ...and performance.now() then
      this.viewMs = DAY_MS;
      this.centre = null;       // the middle of what is shown when zoomed in; null: up to now
      this.cursor = null;       // the moment shown or chosen; null while live
      this.dragging = false;
      this.clipMode = false;
      this.clip = null;         // {start, end} once chosen
      this.anchor = 0;          // where a clip's drag began
      this.fetchTimer = 0;
      this.asked = 0;           // counts the requests, so that a late answer is dropped
      this.build();
      setInterval(() => this.render(), 1000);
    }

    build() {
      const tools = element('div', 'look-tools');
      this.liveButton = button('live-button', 'Live', 'Back to the live picture (L)');
      this.liveButton.addEventListener('click', () => this.live());
      const zoomOut = button('zoom', '\u2212', 'Show more time (\u2212)');
      zoomOut.setAttribute('aria-label', 'Show more time');
      zoomOut.addEventListener('click', () => this.zoom(2));
      this.zoomText = element('span', 'zoom-text');
      const zoomIn = button('zoom', '+', 'Show less time (+)');
      zoomIn.setAttribute('aria-label', 'Show less time');
      zoomIn.addEventListener('click', () => this.zoom(0.5));
      this.clipButton = button('clip-button', 'Choose a clip', 'Drag over the timeline to choose a clip');
      this.clipButton.addEventListener('click', () => this.setClipMode(!this.clipMode));
      this.clipLink = element('a', 'clip-link');
      this.clipLink.hidden = true;
      this.cursorText = element('span', 'cursor-text');
      tools.append(this.liveButton, zoomOut, this.zoomText, zoomIn, this.clipButton, this.clipLink, this.cursorText);

      this.bar = element('div', 'timeline');
      this.bar.tabIndex = 0;
      this.bar.setAttribute('role', 'slider');
      this.bar.setAttribute('aria-label', 'Recorded time: arrows move, Enter plays, L live');
      this.spanLayer = element('div', 'spans');
      this.clipBox = element('div', 'clip-box');
      this.nowLine = element('div', 'now-line');
      this.cursorLine = element('div', 'cursor-line');
      this.bar.append(this.spanLayer, this.clipBox, this.nowLine, this.cursorLine);
      this.scale = element('div', 'timeline-scale');
      this.note = element('p', 'look-note');
      this.host.replaceChildren(tools, this.bar, this.scale, this.note);

      this.bar.addEventListener('pointerdown', (e) => this.pointerDown(e));
      this.bar.addEventListener('pointermove', (e) => this.pointerMove(e));
      this.bar.addEventListener('pointerup', (e) => this.pointerUp(e));
      this.bar.addEventListener('pointercancel', () => this.pointerCancel());
      this.bar.addEventListener('wheel', (e) => {
        e.preventDefault();
        this.zoom(e.deltaY < 0 ? 0.5 : 2, this.timeAt(e.clientX));
      }, {passive: false});
    }

    // Shows `cameraId`'s recordings; null hides the timeline.
    open(cameraId) {
      if (cameraId === this.cameraId) return;
      clearTimeout(this.fetchTimer);
      this.cameraId = cameraId;
      this.spans = [];
      this.clip = null;
      this.viewMs = DAY_MS;
      this.centre = null;
      this.setClipMode(false);
      this.host.hidden = cameraId === null;
      if (cameraId !== null) this.fetch();
      this.render();
      this.changed();
    }

    fetch() {
      clearTimeout(this.fetchTimer);
      const id = this.cameraId;
      const asked = ++this.asked;
      fetch('cameras/' + encodeURIComponent(id) + '/recordings', {cache: 'no-store'})
        .then((response) => {
          if (response.status === 404) return {spans: [], to: null};
          return response.ok ? response.json() : Promise.reject(new Error(response.status));
        })
        .then((answer) => {
          if (asked !== this.asked) return;
          this.spans = (answer.spans || []).map((s) => ({start: Date.parse(s.start), end: Date.parse(s.end)}))
            .filter((s) => s.end > s.start);
          this.serverNow = answer.to ? Date.parse(answer.to) : Date.now();
          this.readAt = performance.now();
          this.failed = false;
          this.render();
          this.fetchTimer = setTimeout(() => this.fetch(), REFRESH_MS);
        })
        .catch(() => {
          if (asked !== this.asked) return;
          this.failed = true;
          this.render();
          this.fetchTimer = setTimeout(() => this.fetch(), RETRY_MS);
        });
    }

    now() {
      return this.readAt ? this.serverNow + (performance.now() - this.readAt) : Date.now();
    }

    // What is shown: [from, to).
    view() {
      const now = this.now();
      if (this.centre === null) return {from: now - this.viewMs, to: now};
      const to = clamp(this.centre + this.viewMs / 2, now - DAY_MS + this.viewMs, now);
      return {from: to - this.viewMs, to};
    }

    timeAt(clientX) {
      const box = this.bar.getBoundingClientRect();
      const {from, to} = this.view();
      const part = box.width > 0 ? clamp((clientX - box.left) / box.width, 0, 1) : 1;
      return Math.round(from + part * (to - from));
    }

    // Zooms by `factor` around `around` (the cursor, or now, by default).
    zoom(factor, around) {
      const now = this.now();
      this.viewMs = clamp(this.viewMs * factor, HOUR_MS, DAY_MS);
      const at = around !== undefined ? around : (this.cursor !== null ? this.cursor : now);
      this.centre = this.viewMs >= DAY_MS || at >= now - this.viewMs / 2 ? null : at;
      this.render();
    }

    setClipMode(on) {
      this.clipMode = on;
      this.clipButton.setAttribute('aria-pressed', String(on));
      this.clipButton.textContent = on ? 'Choosing a clip\u2026' : 'Choose a clip';
      this.host.classList.toggle('choosing', on);
    }

    // The moment `playedMs` of recording after `from`: the gaps hold no media, so what plays
    // after a span's end is its next span's start.
    after(from, playedMs) {
      let t = from;
      let left = playedMs;
      for (const s of this.spans) {
        if (s.end <= t) continue;
        t = Math.max(t, s.start);
        if (t + left <= s.end) return t + left;
        left -= s.end - t;
        t = s.end;
      }
      return t + left;
    }

    // The span after the one that holds `ms`: {end: that one's end, next: its start}; null
    // when there is none.
    spanAfter(ms) {
      const i = this.spans.findIndex((s) => ms < s.end);
      if (i < 0 || i + 1 >= this.spans.length) return null;
      return {end: this.spans[i].end, next: this.spans[i + 1].start};
    }

    // A moment chosen in a gap plays from the span after it; one after the last, live.
    choose(ms) {
      const next = this.spans.find((s) => ms < s.end);
      if (next) this.play(Math.max(ms, next.start));
      else this.live();
    }

    // The moment shown, as the player advances; null when live.
    showing(ms) {
      if (this.dragging) return;
      this.cursor = ms;
      this.render();
    }

    pointerDown(e) {
      if (e.button !== 0) return;
      this.bar.setPointerCapture(e.pointerId);
      this.dragging = true;
      const t = this.timeAt(e.clientX);
      if (this.clipMode) {
        this.anchor = t;
        this.clip = {start: t, end: t};
      } else {
        this.cursor = t;
      }
      this.render();
    }

    pointerMove(e) {
      if (!this.dragging) return;
      const t = this.timeAt(e.clientX);
      if (this.clipMode) this.clip = {start: Math.min(this.anchor, t), end: Math.max(this.anchor, t)};
      else this.cursor = t;
      this.render();
    }

    pointerUp(e) {
      if (!this.dragging) return;
      this.pointerMove(e);
      this.dragging = false;
      if (this.clipMode) {
        if (this.clip.end - this.clip.start < MIN_CLIP_MS) this.clip = null;
        this.render();
      } else {
        this.choose(this.cursor);
      }
    }

    pointerCancel() {
      this.dragging = false;
      this.render();
    }

    // The keys of the one-camera view; true when the key was the timeline's.
    key(e) {
      const {from, to} = this.view();
      const step = (to - from) / STEPS_PER_VIEW;
      const start = this.cursor !== null ? this.cursor : this.now();
      if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        const moved = start + (e.key === 'ArrowLeft' ? -step : step) * (e.shiftKey ? 10 : 1);
        this.cursor = Math.round(clamp(moved, this.now() - DAY_MS, this.now()));
        if (this.centre !== null || this.cursor < from) this.centre = this.cursor;
        this.dragging = false;
        this.render();
      } else if (e.key === 'Enter' && this.cursor !== null) {
        this.choose(this.cursor);
      } else if (e.key === 'l' || e.key === 'L') {
        this.live();
      } else if (e.key === '+' || e.key === '=') {
        this.zoom(0.5);
      } else if (e.key === '-' || e.key === '_') {
        this.zoom(2);
      } else if ((e.key === '[' || e.key === ']') && this.cursor !== null) {
        const clip = this.clip || {start: this.cursor, end: this.cursor};
        if (e.key === '[') clip.start = this.cursor;
        else clip.end = this.cursor;
        this.clip = clip.end - clip.start >= MIN_CLIP_MS ? clip : {start: this.cursor, end: this.cursor};
        this.render();
      } else {
        return false;
      }
      return true;
    }

    place(el, start, end, from, to) {
      const span = to - from;
      el.style.left = ((clamp(start, from, to) - from) / span * 100) + '%';
      el.style.width = ((clamp(end, from, to) - clamp(start, from, to)) / span * 100) + '%';
    }

    render() {
      if (this.cameraId === null) return;
      const now = this.now();
      const {from, to} = this.view();
      this.bar.dataset.from = iso(from);
      this.bar.dataset.to = iso(to);

      const shown = this.spans.filter((s) => s.end > from && s.start < to);
      while (this.spanLayer.children.length > shown.length) this.spanLayer.lastChild.remove();
      while (this.spanLayer.children.length < shown.length) this.spanLayer.append(element('div', 'span'));
      shown.forEach((s, i) => {
        const el = this.spanLayer.children[i];
        el.dataset.start = iso(s.start);
        el.dataset.end = iso(s.end);
        el.title = clockText(s.start, true) + ' \u2013 ' + clockText(s.end, true);
        this.place(el, s.start, s.end, from, to);
      });

      this.nowLine.hidden = now < from || now > to;
      this.nowLine.style.left = ((now - from) / (to - from) * 100) + '%';
      const cursorShown = this.cursor !== null && this.cursor >= from && this.cursor <= to;
      this.cursorLine.hidden = !cursorShown;
      if (cursorShown) this.cursorLine.style.left = ((this.cursor - from) / (to - from) * 100) + '%';
      this.bar.setAttribute('aria-valuetext', this.cursor === null ? 'live' : dayAndClock(this.cursor));

      this.clipBox.hidden = !this.clip;
      this.clipLink.hidden = !this.clip || this.clip.end - this.clip.start < MIN_CLIP_MS;
      if (this.clip) {
        this.place(this.clipBox, this.clip.start, this.clip.end, from, to);
        const query = '?start=' + encodeURIComponent(iso(this.clip.start)) +
            '&end=' + encodeURIComponent(iso(this.clip.end));
        this.clipLink.href = 'cameras/' + encodeURIComponent(this.cameraId) + '/clip.ts' + query;
        this.clipLink.download = this.cameraId + '.ts';
        this.clipLink.textContent = 'Download ' + clockText(this.clip.start, true) + '\u2013' +
            clockText(this.clip.end, true);
      }

      this.zoomText.textContent = this.viewMs >= HOUR_MS * 2 ? Math.round(this.viewMs / HOUR_MS) + ' h'
        : Math.round(this.viewMs / 60e3) + ' min';
      this.cursorText.textContent = this.cursor === null ? '' : dayAndClock(this.cursor);
      this.liveButton.setAttribute('aria-pressed', String(this.cursor === null));
      this.renderScale(from, to);
      this.note.textContent = this.failed ? 'Cannot read the recordings just now; trying again\u2026'
        : (this.spans.length ? '' : 'Nothing recorded of this camera in the last 24 hours.');
      this.note.hidden = !this.note.textContent;
    }

    renderScale(from, to) {
      const step = TICK_STEPS_MS.find((s) => (to - from) / s <= MAX_TICKS) || TICK_STEPS_MS[TICK_STEPS_MS.length - 1];
      // Ticks on the local clock's round times (a zone's offset is whole minutes).
      const offset = new Date(from).getTimezoneOffset() * 60e3;
      const ticks = [];
      for (let t = Math.ceil((from - offset) / step) * step + offset; t <= to; t += step) ticks.push(t);
      while (this.scale.children.length > ticks.length) this.scale.lastChild.remove();
      while (this.scale.children.length < ticks.length) this.scale.append(element('span', 'tick'));
      ticks.forEach((t, i) => {
        const el = this.scale.children[i];
        el.textContent = clockText(t, false);
        el.style.left = ((t - from) / (to - from) * 100) + '%';
      });
    }
  }

  Timeline.dayAndClock = dayAndClock;
  window.KavraTimeline = Timeline;
})();
