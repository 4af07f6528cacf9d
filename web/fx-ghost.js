// The drawing of the words-at-the-caret overlay: the ghost (the words said so far on a small plate
// at the caret, redrawn in place on every partial), the shimmer while the polished text is on its
// way, the polish sweep, a sticker flying from the pill for each new word, and the flight of the
// finished words when no ghost was shown. Coordinates arrive in physical screen pixels and are
// turned into this page's pixels with the monitor the window covers.
'use strict';

(function () {
  const FLY_MS = 280;
  const GONE_MS = 700;
  const NEW_MS = 460;
  const WAND_MS = 520;
  const WAND_FLIES_MS = 300;
  const WAND_BURST_MS = 420;
  const CHIP_MS = 380;
  const CHIP_GAP = 70;
  const EASE = 'cubic-bezier(.3, 0, .2, 1)';
  // Hebrew and Arabic letters, their presentation forms included (FE70..FEFC; FEFF is the
  // byte-order mark, not a letter). The pill page uses the same range.
  const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC]/;

  const root = document.documentElement;
  let info = { offsetX: 0, offsetY: 0, scale: window.devicePixelRatio || 1 };
  let motion = 'system';
  let still = false;
  let ghostEl = null;
  let ghostWords = 0;
  let ghostState = { words: [], born: [], gone: [] };
  let saidBefore = [];
  let drawing = 0; // numbers the drawings, so a late check knows whether its ghost is still up

  const reducedQuery = window.matchMedia('(prefers-reduced-motion: reduce)');

  function setStill(value) {
    still = value;
    root.classList.toggle('pen-still', still);
  }

  function vexoGhostMotion(m) {
    motion = m || 'system';
    setStill(motion === 'on' ? true : motion === 'off' ? false : reducedQuery.matches);
  }
  reducedQuery.addEventListener('change', () => {
    if (motion === 'system') setStill(reducedQuery.matches);
  });
  vexoGhostMotion('system');

  function vexoGhostScreen(s) {
    const scale = Number(s && s.scale);
    info = { offsetX: Number(s && s.x) || 0, offsetY: Number(s && s.y) || 0, scale: scale || 1 };
  }

  // A screen point [x, y] (or x, y) in this page's pixels; NaN for anything that is not a number.
  function vexoGhostCss(point, maybeY) {
    const [sx, sy] = Array.isArray(point) ? point : [point, maybeY];
    const num = (v) => (typeof v === 'number' ? v : NaN);
    return { x: (num(sx) - info.offsetX) / info.scale, y: (num(sy) - info.offsetY) / info.scale };
  }

  const inPage = (p) => p.x >= 0 && p.x <= window.innerWidth && p.y >= 0 && p.y <= window.innerHeight;
  const isRtl = (text) => RTL.test(text);
  const later = (ms, fn) => window.setTimeout(fn, Math.max(0, ms));

  function make(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  // Restarts a class animation (the caret's pulse).
  function restartClass(el, name) {
    el.classList.remove(name);
    void el.offsetWidth;
    el.classList.add(name);
  }

  // ---- which words are new -----------------------------------------------------------------

  // Only the tail of a long dictation arrives, so the word count stops growing: the new words are
  // found after the last settled words of the previous drawing instead.
  function newWords(words, fallback) {
    const before = saidBefore;
    saidBefore = words.slice();
    if (before.length < 3) return Math.max(0, fallback);
    const key = before.slice(0, -1).slice(-3);
    for (let i = words.length - key.length; i >= 0; i--) {
      let same = true;
      for (let k = 0; k < key.length && same; k++) same = words[i + k] === key[k];
      if (same) return Math.max(0, words.length - (i + key.length) - 1);
    }
    return Math.max(0, fallback);
  }

  // Longest common subsequence of equal words; on a tie the previous word is stepped over first.
  function align(prev, next) {
    const n = prev.length;
    const m = next.length;
    const table = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        table[i][j] = prev[i] === next[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
      }
    }
    const prevToNext = new Array(n).fill(-1);
    const nextToPrev = new Array(m).fill(-1);
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (prev[i] === next[j]) {
        prevToNext[i] = j;
        nextToPrev[j] = i;
        i++;
        j++;
      } else if (table[i + 1][j] >= table[i][j + 1]) {
        i++;
      } else {
        j++;
      }
    }
    return { prevToNext, nextToPrev };
  }

  // ---- the row -----------------------------------------------------------------------------

  function dustFrom(word, layer) {
    const box = word.getBoundingClientRect();
    const host = layer.getBoundingClientRect();
    for (let k = 0; k < 6; k++) {
      const mote = make('i', 'g-dust');
      mote.style.left = `${(box.left - host.left + Math.random() * box.width).toFixed(1)}px`;
      mote.style.top = `${(box.top - host.top + Math.random() * box.height).toFixed(1)}px`;
      mote.style.setProperty('--dx', `${((Math.random() - 0.3) * 22).toFixed(1)}px`);
      mote.style.setProperty('--dy', `${(-8 - Math.random() * 16).toFixed(1)}px`);
      mote.style.animationDelay = `${Math.round(Math.random() * 120)}ms`;
      layer.appendChild(mote);
      later(700, () => mote.remove());
    }
  }

  // `fresh`: the first drawing of this ghost, whose words show at once.
  function ghostWordsInto(row, settled, forming, polished, fresh, t) {
    const prev = ghostState.words;
    const { prevToNext, nextToPrev } = align(prev, settled);

    // Where each previous word without a match was: right after the nearest kept word before it.
    const removedNow = [];
    let lastKept = -1;
    prev.forEach((word, i) => {
      if (prevToNext[i] >= 0) lastKept = prevToNext[i];
      else removedNow.push({ word, slot: lastKept + 1, at: t });
    });

    let sweep = null;
    if (polished) {
      const changed = [];
      nextToPrev.forEach((p, j) => p < 0 && changed.push(j));
      removedNow.forEach((g) => changed.push(g.slot));
      if (changed.length) sweep = { first: Math.min(...changed), last: Math.max(...changed) };
    }

    const born = settled.map((_, j) => {
      const p = nextToPrev[j];
      if (p >= 0) return ghostState.born[p];
      return fresh ? t - NEW_MS : t;
    });
    const gone = ghostState.gone.filter((g) => t - g.at < GONE_MS).concat(removedNow);

    row.textContent = '';
    const slotEls = settled.map(() => []);
    slotEls.push([]);
    const goneEl = (g) => {
      const now = removedNow.includes(g);
      if (still && sweep && now) return null;
      let cls = 'g-gone';
      if (still) cls += ' still';
      else if (sweep && now) cls += ' polish';
      const el = make('s', cls, `${g.word} `);
      const age = t - g.at;
      el.style.animationDelay = `${-age}ms`;
      later(GONE_MS - age, () => el.remove());
      return el;
    };
    const placeGone = (slot) => {
      for (const g of gone) {
        if (Math.min(g.slot, settled.length) !== slot) continue;
        const el = goneEl(g);
        if (!el) continue;
        row.appendChild(el);
        el.style.setProperty('--w', `${el.offsetWidth}px`);
        slotEls[slot].push(el);
        if (el.classList.contains('polish')) dustFrom(el, ghostEl);
      }
    };
    settled.forEach((word, j) => {
      placeGone(j);
      let el;
      const age = t - born[j];
      if (sweep && nextToPrev[j] < 0) {
        if (still) {
          el = make('span', 'g-new polish still', `${word} `);
        } else {
          el = make('span', 'g-new polish');
          [...word].forEach((letter, k) => {
            const l = make('span', 'g-l', letter);
            l.style.animationDelay = `${60 + Math.max(0, (j - sweep.first) * 40) + 14 * k}ms`;
            el.appendChild(l);
          });
          el.appendChild(document.createTextNode(' '));
        }
      } else if (!still && age < NEW_MS) {
        el = make('span', 'g-new', `${word} `);
        el.style.animationDelay = `${-age}ms`;
      } else {
        el = make('span', '', `${word} `);
      }
      row.appendChild(el);
      slotEls[j].push(el);
    });
    placeGone(settled.length);
    row.appendChild(make('span', 'g-now', forming));

    ghostState = { words: settled.slice(), born, gone };
    return sweep && { ...sweep, slotEls };
  }

  // ---- polish ------------------------------------------------------------------------------

  function wandOver(ghost, row, sweep, rtl) {
    const els = [];
    for (let s = sweep.first; s <= sweep.last && s < sweep.slotEls.length; s++) els.push(...sweep.slotEls[s]);
    const host = ghost.getBoundingClientRect();
    const view = row.getBoundingClientRect();
    let left = Infinity;
    let right = -Infinity;
    for (const el of els) {
      const r = el.getBoundingClientRect();
      left = Math.min(left, r.left);
      right = Math.max(right, r.right);
    }
    if (!Number.isFinite(left)) {
      left = view.left;
      right = view.right;
    }
    left = Math.max(left, view.left);
    right = Math.min(right, view.right);
    if (right - left < 8) right = left + 8;
    const bar = make('i', rtl ? 'g-wand rtl' : 'g-wand');
    bar.style.left = `${(left - host.left).toFixed(1)}px`;
    bar.style.width = `${(right - left).toFixed(1)}px`;
    ghost.appendChild(bar);
    later(still ? 700 : WAND_MS + 160, () => bar.remove());
    if (!still) {
      ghost.classList.add('polishing');
      later(WAND_MS + 260, () => ghost.classList.remove('polishing'));
    }
  }

  function wandAtCaret(ghost, rtl) {
    const caret = ghost.querySelector('.g-caret');
    const r = caret.getBoundingClientRect();
    const layer = make('div', 'caret-wand');
    layer.style.transform = `translate(${r.left.toFixed(1)}px, ${(r.top + r.height / 2).toFixed(1)}px)`;
    document.body.appendChild(layer);
    if (still) {
      layer.appendChild(make('i', 'cw-star'));
      later(700, () => layer.remove());
      return;
    }
    // The tip comes from up to 150 px before the caret; it is not drawn, only its arrival is.
    const tip = make('i', 'cw-tip');
    tip.style.setProperty('--from', `${rtl ? 150 : -150}px`);
    layer.appendChild(tip);
    later(WAND_FLIES_MS, () => {
      tip.remove();
      restartClass(caret, 'pulse');
      layer.appendChild(make('i', 'cw-star'));
      for (let k = 0; k < 12; k++) {
        const angle = (k / 12) * 2 * Math.PI + Math.random() * 0.4;
        const distance = 16 + Math.random() * 22;
        const spark = make('i', k % 3 === 0 ? 'cw-spark big' : 'cw-spark');
        spark.style.setProperty('--dx', `${(Math.cos(angle) * distance).toFixed(1)}px`);
        spark.style.setProperty('--dy', `${(Math.sin(angle) * distance - 6).toFixed(1)}px`);
        spark.style.animationDelay = `${Math.round(Math.random() * 50)}ms`;
        layer.appendChild(spark);
      }
      later(WAND_BURST_MS + 60, () => layer.remove());
    });
  }

  // ---- stickers ----------------------------------------------------------------------------

  function chipFrames(from, to, w, h) {
    const distance = Math.hypot(to.x - from.x, to.y - from.y);
    const rise = Math.min(110, 0.2 * distance);
    const frames = [];
    for (let k = 0; k <= 12; k++) {
      const t = k / 12;
      const x = from.x + (to.x - from.x) * t - w / 2;
      const y = from.y + (to.y - from.y) * t - 4 * t * (1 - t) * rise - h / 2;
      const scale = t < 0.2 ? 0.55 + 2.25 * t : t > 0.75 ? 1 - 1.6 * (t - 0.75) : 1;
      const turn = -6 * Math.sin(Math.PI * t);
      const opacity = t < 0.08 ? t / 0.08 : t > 0.9 ? Math.max(0, (1 - t) / 0.1) : 1;
      frames.push({
        offset: t,
        opacity,
        transform: `translate(${x.toFixed(1)}px, ${y.toFixed(1)}px) rotate(${turn.toFixed(2)}deg) scale(${scale.toFixed(3)})`,
      });
    }
    return frames;
  }

  function trailFrames(from, to) {
    const distance = Math.hypot(to.x - from.x, to.y - from.y);
    const rise = Math.min(110, 0.2 * distance);
    const frames = [];
    for (let k = 0; k <= 12; k++) {
      const t = k / 12;
      const x = from.x + (to.x - from.x) * t - 3;
      const y = from.y + (to.y - from.y) * t - 4 * t * (1 - t) * rise - 3;
      frames.push({ offset: t, transform: `translate(${x.toFixed(1)}px, ${y.toFixed(1)}px)` });
    }
    return frames;
  }

  const chipText = (word) => ([...word].length > 18 ? [...word].slice(0, 17).join('') + '…' : word);

  function stickers(ghost, row, words, n, from) {
    const fresh = [...row.querySelectorAll('.g-new')].slice(-n);
    const said = words.slice(-n);
    const caret = ghost.querySelector('.g-caret');
    const caretPoint = () => {
      const r = caret.getBoundingClientRect();
      return { x: r.left, y: r.top + r.height / 2 };
    };
    fresh.forEach((el) => el.classList.add('g-wait'));
    said.forEach((word, i) => {
      const target = fresh[i - (said.length - fresh.length)] || null;
      later(i * CHIP_GAP, () => {
        const box = target && target.isConnected ? target.getBoundingClientRect() : null;
        const to = box && box.width > 0 && box.height > 0 ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : caretPoint();
        const chip = make('div', 'g-chip', chipText(word));
        chip.dir = isRtl(word) ? 'rtl' : 'ltr';
        document.body.appendChild(chip);
        chip.animate(chipFrames(from, to, chip.offsetWidth, chip.offsetHeight), { duration: CHIP_MS, easing: EASE, fill: 'both' });
        const end = caretPoint();
        [0.42, 0.29, 0.16].forEach((opacity, k) => {
          later(45 * (k + 1), () => {
            const dot = make('i', 'g-trail');
            dot.style.opacity = String(opacity);
            document.body.appendChild(dot);
            dot.animate(trailFrames(from, end), { duration: CHIP_MS, easing: EASE, fill: 'both' });
            later(CHIP_MS, () => dot.remove());
          });
        });
        later(CHIP_MS, () => {
          chip.remove();
          if (target) {
            target.classList.remove('g-wait');
            target.classList.add('g-landed');
          }
          restartClass(caret, 'pulse');
        });
      });
    });
  }

  // ---- the ghost ---------------------------------------------------------------------------

  function fadeGhost() {
    ghostWords = 0;
    saidBefore = [];
    ghostState = { words: [], born: [], gone: [] };
    if (!ghostEl) return;
    const el = ghostEl;
    ghostEl = null;
    el.classList.add('gone');
    el.classList.remove('on');
    if (still) el.remove();
    else later(240, () => el.remove());
  }

  function vexoGhost(command) {
    const text = String((command && command.text) || '').trim();
    if (!text) {
      fadeGhost();
      return;
    }
    if (!Array.isArray(command.at)) return;
    const at = vexoGhostCss(command.at);
    if (!inPage(at)) return;

    if (!ghostEl) {
      ghostEl = make('div', 'ghost');
      ghostEl.appendChild(make('div', 'g-words'));
      ghostEl.appendChild(make('i', 'g-caret'));
      document.body.appendChild(ghostEl);
      const el = ghostEl;
      window.requestAnimationFrame(() => el.classList.add('on'));
    }
    const ghost = ghostEl;
    const row = ghost.querySelector('.g-words');
    const mine = ++drawing;

    const words = text.split(/\s+/);
    const forming = words[words.length - 1];
    const settled = words.slice(0, -1);
    const count = settled.length + 1;
    const first = ghostWords === 0;
    const added = newWords(words, count - ghostWords);
    ghostWords = count;
    ghost.classList.remove('awaiting');

    const polished = command.polished === true;
    const sweep = ghostWordsInto(row, settled, forming, polished, first, performance.now());

    const rtl = isRtl(text);
    ghost.dir = rtl ? 'rtl' : 'ltr';

    // Room beside the caret, 8 px inside the field (or the page).
    const box = Array.isArray(command.box) && command.box.length === 4 ? command.box : null;
    const corner = box && vexoGhostCss(box[0], box[1]);
    const far = box && vexoGhostCss(box[2], box[3]);
    const leftRoom = Math.min(at.x, corner && Number.isFinite(corner.x) ? at.x - corner.x : Infinity) - 8;
    const rightRoom = Math.min(window.innerWidth - at.x, far && Number.isFinite(far.x) ? far.x - at.x : Infinity) - 8;
    const hangsLeft = rtl && leftRoom >= 48;
    ghost.classList.toggle('sit', rtl && !hangsLeft);
    const room = Math.min(360, Math.max(48, hangsLeft ? leftRoom : rightRoom));
    ghost.style.maxWidth = `${room}px`;
    const clipTest = () => ghost.classList.toggle('clip', row.scrollWidth > room - 12);
    clipTest();
    if (polished) later(GONE_MS + 60, () => ghostEl === ghost && drawing === mine && clipTest());

    const width = ghost.getBoundingClientRect().width;
    const left = hangsLeft ? at.x - 1 - width : at.x + 1;
    ghost.style.transform = `translate(${left.toFixed(1)}px, ${(at.y - 11).toFixed(1)}px)`;

    if (sweep) wandOver(ghost, row, sweep, rtl);
    if (polished) wandAtCaret(ghost, rtl);
    if (Array.isArray(command.from) && added > 0 && !still) {
      stickers(ghost, row, words, Math.min(added, 3), vexoGhostCss(command.from));
    }
  }

  function vexoGhostAwaiting(command) {
    if (ghostEl) ghostEl.classList.toggle('awaiting', !!(command && command.on === true));
  }

  // ---- the flight of the finished words ----------------------------------------------------

  function vexoFlyFrames(from, to, w, h) {
    const distance = Math.hypot(to.x - from.x, to.y - from.y);
    const rise = Math.min(90, 0.18 * distance);
    const start = { x: from.x - w / 2, y: from.y - h / 2 };
    const end = { x: to.x, y: to.y - h / 2 };
    const frames = [];
    for (let k = 0; k <= 8; k++) {
      const t = k / 8;
      const x = start.x + (end.x - start.x) * t;
      const y = start.y + (end.y - start.y) * t - 4 * t * (1 - t) * rise;
      frames.push({
        offset: t,
        opacity: k === 0 || k === 8 ? 0 : 1,
        transform: `translate(${x.toFixed(1)}px, ${y.toFixed(1)}px) scale(${(1 - 0.45 * t).toFixed(3)})`,
      });
    }
    return frames;
  }

  function vexoFly(command) {
    if (still || !command || !Array.isArray(command.from) || !Array.isArray(command.to)) return;
    const to = vexoGhostCss(command.to);
    if (!inPage(to)) return;
    const from = vexoGhostCss(command.from);
    const plate = make('div', 'fly', String(command.text || ''));
    plate.dir = isRtl(plate.textContent) ? 'rtl' : 'ltr';
    document.body.appendChild(plate);
    plate.animate(vexoFlyFrames(from, to, plate.offsetWidth, plate.offsetHeight), {
      duration: FLY_MS,
      easing: EASE,
      fill: 'both',
    });
    later(FLY_MS, () => plate.remove());
  }

  Object.assign(window, {
    vexoGhostScreen,
    vexoGhostMotion,
    vexoGhost,
    vexoGhostAwaiting,
    vexoFly,
    vexoFlyFrames,
    vexoGhostEl: () => ghostEl,
    vexoGhostCss,
  });
})();
