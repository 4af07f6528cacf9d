// The pill page. The native side drives it through `vexoDictation` (one state object per call)
// and `vexoLevel` (the microphone about 60 times a second); the page answers with the commands
// `dictation_action` and `dictation_hit`, never waiting for their answers.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const stage = $('stage');
  const pill = $('pill');
  const body = $('body');
  const halo = document.querySelector('.halo');
  const wave = $('wave');
  const meta = $('meta');
  const stopButton = $('stop');
  const wordsLine = $('words');
  const doneText = $('doneText');
  const errText = $('errText');
  const errAct = $('errAct');
  const rest = $('rest');
  const restGo = $('restGo');
  const restSay = $('restSay');
  const restX = $('restX');
  const layers = {};
  for (const el of document.querySelectorAll('[data-layer]')) layers[el.dataset.layer] = el;

  const chime = window.VexoChime || { warm() {}, open() {}, close() {}, tap() {}, hush() {}, lost() {}, enabled: false, volume: 70 };
  const mac = /^Mac/i.test(navigator.platform || '');
  // Hebrew and Arabic letters, their presentation forms included (FE70..FEFC; FEFF is the
  // byte-order mark, not a letter). The overlay's pages use the same range.
  const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC]/;

  // ---- the bridge --------------------------------------------------------------------------

  // bridge.js: the answers are never waited for.
  const invoke = (command, args) => window.vexoBridge.send(command, args);
  const send = (action) => invoke('dictation_action', { action });

  // ---- motion ------------------------------------------------------------------------------

  const reducedQuery = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const reduced = () => !!(reducedQuery && reducedQuery.matches);

  function spring(value, stiffness, damping) {
    return { v: value, t: value, vel: 0, k: stiffness, d: damping };
  }
  const width = spring(44, 900, 52);
  const scale = spring(0.9, 1100, 58);
  const alpha = spring(0, 3200, 110);
  const lift = spring(4, 1100, 60);
  const tone = spring(0, 260, 32);
  const layerAlpha = {};
  for (const name of Object.keys(layers)) layerAlpha[name] = spring(0, 600, 44);
  const springs = () => [width, scale, alpha, lift, tone, ...Object.values(layerAlpha)];

  function resting(s) {
    return Math.abs(s.vel) < 0.01 && Math.abs(s.v - s.t) < 0.01;
  }

  function advance(s, dt) {
    if (reduced()) {
      s.v = s.t;
      s.vel = 0;
      return;
    }
    let left = dt;
    while (left > 0) {
      const h = Math.min(1 / 240, left);
      s.vel += (-s.k * (s.v - s.t) - s.d * s.vel) * h;
      s.v += s.vel * h;
      left -= h;
    }
    if (resting(s)) {
      s.v = s.t;
      s.vel = 0;
    }
  }

  // ---- page state --------------------------------------------------------------------------

  let state = 'idle';
  let locked = false;
  let offline = false;
  let current = null; // the shown layer
  let openedAt = 0;
  let pendingTimer = null;
  let closeToken = 0;
  // The states the program has sent since the page loaded; a fold says how many it had seen, so
  // one that crossed a new hold's opening on its way is told apart.
  let statesSeen = 0;
  // A close is under way: the bar folds, and the page says it has gone once it has.
  let closing = false;
  // Counts the openings: the sound of one that was followed by another is not made.
  let openToken = 0;
  let pointerWanted = false;
  let restShowing = false;
  let restOpen = false;

  // Level figures.
  let level = 0;
  let peak = 0;
  let intensity = 0;
  let ceiling = -18;
  let lastLevelAt = 0;
  let inputs = new Array(12).fill(0);
  let smooth = 0;
  let quietSince = 0;
  let loud = 0;
  let voice = 0;
  let ripples = [];
  let lastRipple = -Infinity;
  const bars = new Array(24).fill(0);
  let timerText = '';

  // Debug figures.
  const frames = [];
  let levelEvents = [];
  let hud = null;
  window.vexoFrames = frames;
  window.vexoShownMs = 0;
  window.vexoSeenMs = 0;

  function resetLevels() {
    level = 0;
    peak = 0;
    intensity = 0;
    ceiling = -18;
    lastLevelAt = 0;
    inputs = new Array(12).fill(0);
    smooth = 0;
    quietSince = 0;
    loud = 0;
    voice = 0;
    ripples = [];
    lastRipple = -Infinity;
    bars.fill(0);
  }

  // ---- theme -------------------------------------------------------------------------------

  function applyTheme() {
    let choice = 'system';
    try {
      const kept = window.localStorage.getItem('vorlo.theme');
      if (kept === 'light' || kept === 'dark' || kept === 'system') choice = kept;
    } catch (e) {
      /* unreadable storage counts as "system" */
    }
    const dark =
      choice === 'dark' ||
      (choice === 'system' && !!window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    document.documentElement.classList.toggle('dark', dark);
  }

  // ---- announcements -----------------------------------------------------------------------

  function announce(text, urgent) {
    const region = $(urgent ? 'alert' : 'say');
    region.textContent = '';
    requestAnimationFrame(() => {
      region.textContent = text;
    });
  }

  // ---- the frame loop ----------------------------------------------------------------------

  let looping = false;
  let lastFrame = 0;
  // A frame this late (a busy machine) does not show the opening a few frames a second apart: the
  // opening jumps to where it is going.
  const LATE_MS = 100;
  // The opening under way, by its token (0: none): its sound waits until the bar stands open.
  let openingNow = 0;

  function kick() {
    if (looping) return;
    looping = true;
    lastFrame = performance.now();
    requestAnimationFrame(frame);
  }

  function frame(now) {
    now = performance.now();
    const late = now - lastFrame > LATE_MS;
    const dt = Math.min(0.05, Math.max(0.001, (now - lastFrame) / 1000));
    lastFrame = now;
    if (frames.length < 4000) frames.push(now);
    for (const s of springs()) advance(s, dt);
    if (openingNow) {
      const opening = [width, scale, alpha, lift];
      if (late)
        for (const s of opening) {
          s.v = s.t;
          s.vel = 0;
        }
      // Open to the eye: within a pixel of its width, its scale and its place.
      const near = (s, within) => Math.abs(s.v - s.t) <= within;
      if (near(width, 1) && near(scale, 0.01) && near(alpha, 0.02) && near(lift, 0.5)) openingStands(openingNow);
    }
    const waving = state === 'ready' || state === 'listening';
    if (waving) {
      stepWave(now, dt);
      drawWave();
    }
    if (state === 'listening') stepTimer(now, dt);
    paint();
    if (hud) drawHud(now);
    const moving = springs().some((s) => !resting(s));
    if (moving || waving) requestAnimationFrame(frame);
    else {
      looping = false;
      // Rectangles taken while the bar still moved were a little off: send them again at rest.
      sendHits();
    }
  }

  function paint() {
    // A row on its way out that the narrowing capsule no longer holds would show cut at both ends:
    // it is not drawn. Measured before anything is written, and only while such a row still shows.
    const drawnWidth = Math.round(width.v);
    const outgrown = {};
    for (const [name, el] of Object.entries(layers))
      if (name !== current && layerAlpha[name].v > 0) outgrown[name] = el.offsetWidth > drawnWidth;
    pill.style.opacity = String(Math.min(1, Math.max(0, alpha.v)));
    pill.style.transform = `translateY(${lift.v}px) scale(${scale.v})`;
    body.style.width = `${Math.round(width.v)}px`;
    halo.style.width = `${Math.round(width.v) + 12}px`;
    pill.style.setProperty('--tone', String(Math.min(1, Math.max(0, tone.v))));
    for (const [name, el] of Object.entries(layers)) {
      const a = outgrown[name] ? 0 : Math.min(1, Math.max(0, layerAlpha[name].v));
      el.style.opacity = String(a);
      el.style.transform = `translateX(-50%) translateY(${(1 - a) * 4}px)`;
    }
  }

  // ---- layers, pointer and hit rectangles --------------------------------------------------

  function fit() {
    if (!current) return;
    width.t = Math.max(44, Math.ceil(layers[current].offsetWidth));
    kick();
  }

  function showLayer(name) {
    current = name;
    for (const [n, el] of Object.entries(layers)) {
      el.classList.toggle('on', n === name);
      layerAlpha[n].t = n === name ? 1 : 0;
    }
    fit();
    updatePointer();
  }

  function hideLayers() {
    current = null;
    for (const [n, el] of Object.entries(layers)) {
      el.classList.remove('on');
      layerAlpha[n].t = 0;
    }
    updatePointer();
  }

  function actionButtons(root) {
    return [...root.querySelectorAll('[data-act]')].filter((b) => b.dataset.act && !b.closest('[hidden]'));
  }

  function updatePointer() {
    const wants =
      !!current && (actionButtons(layers[current]).length > 0 || (current === 'listen' && locked));
    if (restShowing || wants === pointerWanted) return;
    pointerWanted = wants;
    send(wants ? 'pointer_on' : 'pointer_off');
  }

  function collectHits() {
    const rects = [];
    for (const el of document.querySelectorAll('[data-hit]')) {
      if (el.closest('[hidden]')) continue;
      const layer = el.closest('[data-layer]');
      if (layer && !layer.classList.contains('on')) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) rects.push([r.left, r.top, r.width, r.height]);
    }
    return rects;
  }

  function sendHits() {
    invoke('dictation_hit', { rects: collectHits() });
  }

  function hitsNextFrame() {
    requestAnimationFrame(sendHits);
  }

  function setLocked(on) {
    locked = !!on;
    pill.classList.toggle('locked', locked);
    stopButton.hidden = !locked;
  }

  function clearPending() {
    clearTimeout(pendingTimer);
    pendingTimer = null;
  }

  // ---- opening, folding, closing -----------------------------------------------------------

  // The bar stands open (about 0.2 s after the keys went down): the opening's sound now. Making the audio engine (a new one after every
  // pause) holds the page a long moment, which no frame of the opening may wait for. An opening
  // already folded or cancelled by then makes no sound.
  function openingStands(opening) {
    openingNow = 0;
    setTimeout(() => {
      if (opening === openToken && (state === 'ready' || state === 'listening')) chime.open(0);
    }, 0);
  }

  // `restWidth`: the resting capsule's width when it was showing as this opening began (the bar
  // grows out of it), else 0.
  function open(asLocked, restWidth) {
    clearPending();
    closeToken++;
    closing = false;
    resetLevels();
    timerText = '';
    meta.textContent = '';
    meta.hidden = true;
    wordsLine.textContent = '';
    setTone('normal');
    pill.dataset.mode = '';
    pill.classList.remove('copied', 'asked', 'plain');
    setLocked(asLocked);
    const opening = ++openToken;
    width.v = 44;
    scale.v = 0.9;
    alpha.v = 0.7;
    lift.v = 4;
    for (const s of springs()) s.vel = 0;
    alpha.k = 3200;
    alpha.d = 110;
    if (restWidth) {
      // Its first frame is the resting capsule's size: never a dot narrower than it.
      scale.v = 0.4;
      width.v = Math.max(44, restWidth / scale.v);
      alpha.v = 1;
      lift.v = 0;
    }
    aim(1, 1, 0);
    openedAt = performance.now();
    window.vexoShownMs = openedAt;
    showLayer('listen');
    openingNow = opening;
    kick();
    // The bar is drawn in the frame after this opening: a task queued from that frame runs once it
    // has been painted, and reports when by the page's clock (the wall clock's milliseconds).
    requestAnimationFrame(() => {
      setTimeout(() => {
        window.vexoSeenMs = performance.now();
        invoke('dictation_action', { action: 'painted', at: performance.timeOrigin + window.vexoSeenMs });
      }, 0);
    });
    hitsNextFrame();
  }

  // Where the bar is going: its scale, opacity and downward shift.
  function aim(scaleTo, alphaTo, liftTo) {
    scale.t = scaleTo;
    alpha.t = alphaTo;
    lift.t = liftTo;
  }

  // The bar without a layer, 44 px wide.
  function empty() {
    clearPending();
    hideLayers();
    width.t = 44;
    kick();
    hitsNextFrame();
  }

  function foldToDot() {
    empty();
    aim(0.8, 1, 0);
  }

  function close() {
    openingNow = 0;
    empty();
    alpha.k = 2400;
    alpha.d = 96;
    tone.t = 0;
    aim(0.9, 0, 4);
    const token = ++closeToken;
    closing = true;
    setTimeout(() => {
      if (token !== closeToken) return;
      closing = false;
      state = 'idle';
      pill.dataset.state = state;
      invoke('dictation_action', { action: 'hidden', seen: statesSeen });
    }, reduced() ? 0 : 130);
  }

  // Brings the bar up for a row shown without an opening (a notice after the keys came up).
  function raise() {
    closeToken++;
    closing = false;
    alpha.k = 3200;
    alpha.d = 110;
    aim(1, 1, 0);
  }

  function setTone(name) {
    pill.dataset.tone = name;
    tone.t = name === 'warn' ? 1 : 0;
  }

  // ---- rows --------------------------------------------------------------------------------

  function outcome(s) {
    const how = s.how;
    let text;
    if (how === 'shown') text = 'Password box · type it yourself';
    else if (how === 'copied') text = `Copied · ${mac ? '⌘V' : 'Ctrl+V'} to paste`;
    else {
      const n = typeof s.words === 'number' && Number.isFinite(s.words) ? s.words : 0;
      text = n ? `Typed · ${n} ${n === 1 ? 'word' : 'words'}` : 'Typed';
    }
    if (how !== 'shown' && how !== 'copied') {
      // The words at the caret tell the rest.
      announce(text);
      close();
      return;
    }
    setState('done');
    pill.classList.toggle('copied', how === 'copied');
    pill.classList.remove('plain');
    raise();
    doneText.textContent = text;
    showLayer('done');
    announce(how === 'shown' && typeof s.line === 'string' && s.line ? s.line : text);
    hitsNextFrame();
    pendingTimer = setTimeout(close, how === 'shown' ? 6000 : 1800);
  }

  function note(s) {
    setState('done');
    pill.classList.remove('copied');
    pill.classList.toggle('plain', s.ok !== true);
    raise();
    doneText.textContent = typeof s.text === 'string' ? s.text : '';
    showLayer('done');
    announce(doneText.textContent);
    hitsNextFrame();
    clearPending();
    if (s.hold !== true) {
      const ms = typeof s.ms === 'number' && s.ms > 0 ? s.ms : 3200;
      pendingTimer = setTimeout(close, ms);
    }
  }

  function notice(s) {
    clearPending();
    setState('error');
    chime.tap();
    // The row's words come with the notice; a code with none of its own says its title.
    const given = (name) => (typeof s[name] === 'string' && s[name] ? s[name] : '');
    const title = given('title');
    const line = given('line') || title || 'Something stopped dictation';
    const act = given('act') || 'retry';
    const label = given('button') || 'Try again';
    setTone('warn');
    setLocked(false);
    errText.textContent = line;
    errAct.dataset.act = act;
    errAct.textContent = label;
    errAct.hidden = !label;
    raise();
    showLayer('error');
    const bodyText = typeof s.body === 'string' ? s.body : '';
    announce(`${title || line}. ${bodyText}`.trim(), true);
    hitsNextFrame();
  }

  function partial(s) {
    const text = typeof s.text === 'string' ? s.text : '';
    const words = text.trim().split(/\s+/).filter(Boolean).slice(-7).join(' ');
    wordsLine.textContent = words;
    wordsLine.dir = RTL.test(text) ? 'rtl' : 'ltr';
    hitsNextFrame();
  }

  function setState(name) {
    state = name;
    pill.dataset.state = name;
  }

  function render(name, s, restWidth) {
    switch (name) {
      case 'ready': {
        // Keys that go down while the last hold's bar still folds open it again from the width
        // it is drawn at, never from a dot.
        if (state !== 'idle' && !closing) return;
        const folding = closing && alpha.v > 0.05 ? width.v * scale.v : 0;
        setState('ready');
        // The audio engine is made with the opening's sound, after the bar's first frame.
        if ('sounds' in s) {
          chime.enabled = !!s.sounds;
          if ('volume' in s) chime.volume = s.volume;
        }
        open(s.locked, Math.max(restWidth, folding));
        return;
      }
      case 'retract':
        if (state !== 'ready') return;
        setState('idle');
        chime.hush();
        close();
        return;
      case 'press': {
        offline = !!s.offline;
        if ('sounds' in s) chime.enabled = !!s.sounds;
        if ('volume' in s) chime.volume = s.volume;
        const openedAtReady = state === 'ready';
        setState('listening');
        if (!openedAtReady) open(s.locked, restWidth);
        else setLocked(s.locked);
        announce(locked ? 'Listening, hands-free' : 'Listening');
        kick();
        return;
      }
      case 'locked':
        setLocked(true);
        fit();
        updatePointer();
        hitsNextFrame();
        announce('Hands-free. Press stop when you are done');
        return;
      case 'partial':
        partial(s);
        return;
      case 'typing':
        setState('writing');
        setLocked(false);
        chime.close(0);
        foldToDot();
        announce('Writing');
        return;
      case 'done':
        outcome(s);
        return;
      case 'cancel':
        setState('idle');
        if (s.kind === 'quiet') chime.hush();
        else {
          chime.tap();
          announce('Cancelled');
        }
        close();
        return;
      case 'error':
        notice(s);
        return;
      case 'offline':
        offline = !!s.on;
        return;
      case 'note':
        note(s);
        return;
      case 'hide':
        close();
        return;
      case 'asking':
      case 'mode':
        // A question mode of the card, which is never displayed.
        pill.dataset.mode = typeof s.mode === 'string' ? s.mode : typeof s.agent === 'string' ? s.agent : '';
        return;
      default:
    }
  }

  // ---- the listening bar: timer and waveform -----------------------------------------------

  function stepTimer(now, dt) {
    smooth += (level - smooth) * Math.min(1, dt * 3);
    if (smooth >= 0.02 && smooth <= 0.14) {
      if (!quietSince) quietSince = now;
    } else quietSince = 0;
    let text;
    let hint = false;
    if (offline) text = 'Offline · saving your words';
    else if (quietSince && now - quietSince > 1500 && now - openedAt > 1200) {
      text = 'Speak a little louder';
      hint = true;
    } else {
      const seconds = Math.max(0, Math.floor((now - openedAt) / 1000));
      text = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
    }
    if (text === timerText) return;
    timerText = text;
    meta.textContent = text;
    meta.hidden = !text;
    fit();
    if (hint) announce(text);
  }

  function vexoLevel(rms, pk, bands) {
    const now = performance.now();
    levelEvents.push(now);
    level = Math.min(1, Math.max(0, Number(rms) || 0));
    peak = Math.max(level, Math.min(1, Number(pk) || 0));
    const db = level > 0 ? level * 44 - 50 : -60;
    const since = lastLevelAt ? (now - lastLevelAt) / 1000 : 0;
    ceiling = Math.max(-30, db, ceiling - 3 * since);
    if (level <= 0.05) intensity = 0;
    else {
      const k = Math.min(1, Math.max(0, (db - (ceiling - 18)) / 18));
      intensity = Math.pow(k, 1.15);
    }
    if (Array.isArray(bands) && bands.length >= 24) {
      const pairs = [];
      for (let i = 0; i < 12; i++) pairs.push(((Number(bands[2 * i]) || 0) + (Number(bands[2 * i + 1]) || 0)) / 2);
      const top = Math.max(0.0001, ...pairs);
      for (let i = 0; i < 12; i++) inputs[i] = intensity * (0.15 + 0.85 * Math.pow(Math.max(0, pairs[i]) / top, 0.9));
    } else {
      for (let i = 0; i < 12; i++) inputs[i] = intensity * Math.exp(-0.18 * i);
    }
    lastLevelAt = now;
    if (state === 'ready' || state === 'listening') kick();
  }

  function approach(value, wanted, dt, rise, fall) {
    const tau = wanted > value ? rise : fall;
    return value + (wanted - value) * (1 - Math.exp(-dt / tau));
  }

  function stepWave(now, dt) {
    const fresh = lastLevelAt > 0 && now - lastLevelAt < 250;
    const speaking = fresh && level > 0.08;
    voice = approach(voice, speaking ? 1 : 0, dt, 0.08, 0.3);
    const before = loud;
    loud += (intensity - loud) * Math.min(1, dt * 12);
    if (loud - before > 0.12 && now - lastRipple >= 160 && !reduced()) {
      lastRipple = now;
      ripples.push({ at: now, strength: Math.min(1, 0.4 + intensity) });
      if (ripples.length > 4) ripples.shift();
    }
    ripples = ripples.filter((r) => now - r.at < 900);
    const t = now / 1000;
    for (let i = 0; i < 24; i++) {
      const m = Math.abs(i - 11.5) - 0.5;
      const j = Math.min(11, Math.round(m));
      const lo = Math.max(0, Math.min(11, j - 1));
      const hi = Math.max(0, Math.min(11, j + 1));
      const band = fresh ? 0.7 * inputs[j] + 0.3 * ((inputs[lo] + inputs[hi]) / 2) : 0;
      const breath = reduced() ? 0.14 : 0.1 + 0.14 * (0.5 + 0.5 * Math.sin(2 * Math.PI * 0.6 * t - 0.42 * i));
      let ripple = 0;
      for (const r of ripples) {
        const age = (now - r.at) / 1000;
        const d = m - (age / 0.4) * 13;
        ripple += r.strength * 0.35 * Math.exp(-age / 0.28) * Math.exp(-(d * d) / 2.5);
      }
      const shape = Math.pow(band, 0.75) * (1 - 0.3 * Math.pow(m / 12, 2));
      const wanted = breath * (1 - voice) + Math.max(0.6 * breath, shape) * voice + ripple * voice;
      bars[i] = approach(bars[i], wanted, dt, 0.04, 0.14);
    }
  }

  function cssColour(name) {
    const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return value ? `hsl(${value})` : '#000';
  }

  function roundedBar(ctx, x, y, w, h) {
    const r = Math.min(w, h) / 2;
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
    ctx.fill();
  }

  let inkColour = '';
  let honeyColour = '';

  function drawWave() {
    const ratio = window.devicePixelRatio || 1;
    const w = 176;
    const h = 32;
    if (wave.width !== Math.round(w * ratio)) {
      wave.width = Math.round(w * ratio);
      wave.height = Math.round(h * ratio);
    }
    const ctx = wave.getContext('2d');
    if (!ctx) return;
    if (!inkColour) {
      inkColour = cssColour('--pill-ink');
      honeyColour = cssColour('--honey');
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const n = Math.min(24, Math.floor((w - 12 + 3) / 7));
    const first = Math.floor((24 - n) / 2);
    const total = n * 4 + (n - 1) * 3;
    let x = (w - total) / 2;
    for (let i = first; i < first + n; i++) {
      let bh = Math.max(2, Math.min(h - 6, bars[i] * (h - 6)));
      bh = Math.max(4, Math.round(bh / 2) * 2);
      const y = (h - bh) / 2;
      ctx.fillStyle = inkColour;
      roundedBar(ctx, x - 1, y - 1, 6, bh + 2);
      ctx.fillStyle = honeyColour;
      roundedBar(ctx, x, y, 4, bh);
      x += 7;
    }
  }

  // ---- the resting pill --------------------------------------------------------------------

  const MAC_KEYS = { Ctrl: '⌃', Control: '⌃', Alt: '⌥', Option: '⌥', Cmd: '⌘', Super: '⌘', Win: '⌘', Shift: '⇧' };

  function showRest(keys) {
    const caps = (Array.isArray(keys) ? keys : [])
      .filter((k) => typeof k === 'string')
      .map((k) => k.replace(/[&<>]/g, ''))
      .map((k) => (mac && MAC_KEYS[k] ? MAC_KEYS[k] : k));
    restSay.textContent = '';
    const capsText = caps.join('+');
    let parts;
    if (caps.length === 0) parts = ['Click to talk'];
    else if (caps.length === 1 && (keys[0] === 'Ctrl' || keys[0] === 'Control')) parts = ['Tap ', null, ' twice to talk'];
    else parts = ['Hold ', null, ' to talk'];
    for (const part of parts) {
      if (part !== null) restSay.append(part);
      else {
        for (const cap of caps) {
          const kbd = document.createElement('kbd');
          kbd.textContent = cap;
          restSay.append(kbd);
        }
      }
    }
    const said = parts.map((p) => (p === null ? capsText : p)).join('');
    restGo.setAttribute('aria-label', `Start dictating. ${said}`);
    if (!restShowing) {
      restOpen = false;
      rest.classList.remove('open');
    }
    rest.hidden = false;
    restShowing = true;
    sizeRest();
  }

  // The key text widens to its measured width when the resting pill opens.
  function sizeRest() {
    restSay.style.width = restOpen ? `${restSay.scrollWidth}px` : '0px';
    restX.style.left = `${restGo.offsetWidth / 2 + 8}px`;
  }

  // Hides the resting pill; its capsule's width when it was showing, else 0.
  function hideRest() {
    if (!restShowing) return 0;
    const width = restGo.offsetWidth;
    rest.hidden = true;
    rest.classList.remove('open');
    restOpen = false;
    restShowing = false;
    return width;
  }

  function openRest() {
    if (!restShowing || restOpen) return;
    restOpen = true;
    rest.classList.add('open');
    sizeRest();
    send('rest_enter');
  }

  function foldRest() {
    restOpen = false;
    rest.classList.remove('open');
    sizeRest();
  }

  restGo.addEventListener('pointerenter', openRest);
  restGo.addEventListener('pointermove', openRest);
  restGo.addEventListener('focus', openRest);
  restX.addEventListener('click', (e) => {
    e.stopPropagation();
    foldRest();
    send('rest_leave');
  });
  restGo.addEventListener('click', (e) => {
    e.stopPropagation();
    hideRest();
    send('rest_click');
  });
  rest.addEventListener('contextmenu', () => send('rest_menu'));
  restGo.addEventListener('transitionend', sizeRest);

  // ---- clicks and keys ---------------------------------------------------------------------

  document.addEventListener('pointerdown', () => chime.warm(), { capture: true, passive: true });
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('[data-act]') : null;
    if (!button || !button.dataset.act) return;
    const act = button.dataset.act;
    if (act !== 'stop') close();
    send(act);
  });
  body.addEventListener('pointerenter', () => send('notice_hold'));
  body.addEventListener('pointerleave', () => send('notice_release'));
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (restShowing) {
      if (restOpen) {
        foldRest();
        send('rest_leave');
      }
      return;
    }
    if (state === 'idle') return;
    send(state === 'error' ? 'dismiss' : 'cancel');
  });

  // ---- debug -------------------------------------------------------------------------------

  function drawHud(now) {
    levelEvents = levelEvents.filter((t) => now - t < 1000);
    const fps = frames.filter((t) => now - t < 1000).length;
    hud.textContent = `${levelEvents.length} ev/s · ${fps} fps · level ${level.toFixed(2)}`;
  }

  function stats() {
    return {
      state,
      layer: current,
      level,
      peak,
      intensity,
      ceiling,
      width: width.v,
      bars: bars.slice(),
      timer: timerText,
    };
  }

  // ---- page globals ------------------------------------------------------------------------

  window.vexoDictation = function (s) {
    statesSeen++;
    applyTheme();
    if (!s || typeof s !== 'object') return;
    const name = s.state;
    if (name === 'rest') {
      setState('idle');
      showRest(s.keys);
      return;
    }
    if (name === 'rest_fold') {
      foldRest();
      return;
    }
    // Only the sounds hear of it: what the pill shows comes with the state that follows.
    if (name === 'sound_lost') {
      chime.lost();
      return;
    }
    const restWidth = name !== 'hide' ? hideRest() : 0;
    render(name, s, restWidth);
  };
  window.vexoLevel = vexoLevel;
  window.vexoDictationHits = sendHits;
  window.vexoStats = stats;
  window.vexoStatsListening = () => state === 'listening' ? stats() : null;
  window.vexoHud = function (on) {
    if (on && !hud) {
      hud = document.createElement('div');
      hud.className = 'hud';
      stage.append(hud);
      kick();
    } else if (!on && hud) {
      hud.remove();
      hud = null;
    }
  };
  // The transcript card is present but never displayed: these change it and nothing visible follows.
  const card = { mode: $('cardMode'), lines: $('cardLines'), end: $('cardEnd') };
  window.vexoCard = {
    show() {
      card.end.textContent = '';
    },
    words(text) {
      card.lines.textContent = typeof text === 'string' ? text : '';
    },
    mode(name) {
      card.mode.textContent = typeof name === 'string' ? name : '';
    },
    hide() {
      card.lines.textContent = '';
      card.mode.textContent = '';
    },
  };

  // Draws the listening bar once, all but invisible (the window shows nothing else then), and
  // calls `done` once the page is back as it was and drawn so: what the bar's first drawing makes
  // (the waveform's canvas, the timer's letters, their compositing) is made at the start, not at
  // the first hold. Only while the pill is idle; otherwise `done` at once.
  window.vexoWarm = (done) => {
    const afterFrame = (then) => requestAnimationFrame(() => setTimeout(then, 0));
    if (state !== 'idle' || current) {
      done();
      return;
    }
    const listen = layers.listen;
    pill.style.opacity = '0.004';
    listen.style.opacity = '1';
    body.style.width = `${Math.max(44, Math.ceil(listen.offsetWidth))}px`;
    drawWave();
    afterFrame(() => {
      if (state === 'idle' && !current) paint();
      afterFrame(done);
    });
  };

  send('rest_ready');
  applyTheme();
  // The folded pill painted once while hidden, so the first opening needs no layout work.
  paint();
  send('ready');
})();
