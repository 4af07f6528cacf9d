// The tray panel page: what dictation and the account are doing, the week's words and a short
// list of actions, drawn whole from the program's tray state. Outside the program (no IPC bridge)
// it draws sample states chosen by the query (`sample`, `theme`, `os`), and its actions do nothing.
'use strict';

(() => {
  // ---- Texts ---------------------------------------------------------------------------------

  const STRINGS = {
    signIn: (p) => `Sign in to ${p}`,
    stopAndType: 'Stop and type',
    startDictating: 'Start dictating',
    pasteLast: 'Paste last dictation',
    sendSaved: (n) => `Send ${n} saved`,
    hideRest: 'Hide the pill when not in use',
    settings: 'Settings',
    quit: (p) => `Quit ${p}`,
    ofLimit: (n) => `of ${n}`,
    wordsThisWeek: 'words this week',
    thisWeek: 'This week',
    left: (n, limit) => `${n} of ${limit} words left this week`,
    aboutSaved: (t) => `About ${t} saved`,
    firstWords: 'Say your first words',
    minutes: (m) => `${m} min`,
    hours: (h) => `${h} h`,
    selfOff: 'Dictation is off. Turn it on in Settings.',
    orgOff: 'Your organization turned dictation off.',
    offlineSaved: (n) => `You are offline. ${n} saved to send when you are back.`,
    offline: 'You are offline. Your words are kept until you are back.',
    out: 'You have used this week’s words. They come back next week, or upgrade to keep dictating now.',
    seePlans: 'See plans',
    hintDouble: 'Tap {} twice to talk.',
    hintHold: 'Hold {} and speak. Let go to type.',
  };

  // Line icons on a 24-unit square, stroked in the current colour.
  const ICONS = {
    key: 'M15 9a3 3 0 1 0-2.8 3L5 19.2V21h3v-2h2v-2h2l.8-.8A3 3 0 0 0 15 9zM16 8h.01',
    stop: 'M7 7h10v10H7z',
    mic: 'M12 3a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM6 11a6 6 0 0 0 12 0M12 17v4M9 21h6',
    clipboard: 'M9 4h6v3H9zM9 5.5H6v15h12v-15h-3M9 12h6M9 16h4',
    up: 'M12 19V5M6 11l6-6 6 6',
    eyeOff: 'M3 3l18 18M10.6 6.1A9.8 9.8 0 0 1 12 6c5 0 9 6 9 6a15 15 0 0 1-2.6 3.2M6.6 6.6C4.3 8.2 3 12 3 12s4 6 9 6a8.6 8.6 0 0 0 4.2-1.1M9.9 9.9a3 3 0 0 0 4.2 4.2',
    cog: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 0 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 0 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 0 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 0 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
    exit: 'M15 4h4a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-4M10 17l5-5-5-5M15 12H3',
  };

  // ---- The program, or the preview ----------------------------------------------------------

  const bridge = window.vexoBridge;
  const previewMode = !bridge.present;
  const query = new URLSearchParams(location.search);
  const store = {
    get(key) {
      try {
        return localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        localStorage.setItem(key, value);
      } catch {
        /* a storage that refuses writes only loses the count */
      }
    },
  };
  const product = () => document.title || 'Vorlo';

  // bridge.js; without events the page still redraws at each showing.
  const { invoke, listen } = bridge;

  const BASE_SAMPLE = {
    signedIn: true, email: 'sam@example.com', plan: 'Free', off: null, listening: false, offline: false, saved: 0,
    words: { used: 640, limit: 2000 }, weekWords: 640, top: false, from: 'tray',
    keys: { dictate: ['Ctrl', 'Win'], toggle: ['Ctrl', 'Alt', 'Space'], pasteLast: ['Alt', 'Shift', 'V'], double: false },
  };
  const SAMPLES = {
    'signed-in': {},
    'signed-out': { signedIn: false, email: null, words: null, weekWords: 0, plan: '' },
    listening: { listening: true },
    offline: { offline: true, saved: 2 },
    off: { off: 'self_off' },
    out: { words: { used: 2000, limit: 2000 }, weekWords: 2000 },
    pro: { plan: 'Pro', words: null, weekWords: 18640 },
  };
  const sample = (name) => ({ ...BASE_SAMPLE, ...(SAMPLES[name] || {}) });
  const SIGNED_OUT = sample('signed-out');

  // ---- Small helpers ------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const number = (n) => Number(n).toLocaleString();

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? '' : value);
    }
    node.append(...children);
    return node;
  }

  function icon(name) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'icon');
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    path.setAttribute('d', ICONS[name]);
    svg.append(path);
    return svg;
  }

  const onMac = () => (query.has('os') ? query.get('os') === 'mac' : /mac/i.test(navigator.platform || ''));
  const MAC_CAPS = { Ctrl: '⌃', Control: '⌃', Alt: '⌥', Option: '⌥', Cmd: '⌘', Super: '⌘', Win: '⌘', Shift: '⇧' };
  const capText = (text) => (onMac() && MAC_CAPS[text]) || String(text);
  const caps = (list) => el('span', { class: 'caps' }, ...(list || []).map((c) => el('kbd', { text: capText(c) })));

  function typingWpm() {
    const value = Number(store.get('vorlo.typingWpm'));
    return Number.isFinite(value) && value > 0 ? value : 40;
  }

  function timeSaved(spoken) {
    const m = Math.max(0, Math.round(spoken / typingWpm() - spoken / 150));
    return m >= 90 ? STRINGS.hours(Math.round(m / 6) / 10) : STRINGS.minutes(m);
  }

  const opened = () => parseInt(store.get('vorlo.trayOpened'), 10) || 0;

  // ---- Drawing --------------------------------------------------------------------------------

  function drawHead(s) {
    $('name').textContent = product();
    $('name').title = s.signedIn && s.email ? s.email : '';
    $('card').setAttribute('aria-label', product());
    const plan = s.signedIn ? (s.plan || '') : '';
    $('plan').textContent = plan;
    $('plan').hidden = !plan;
    $('plan').classList.toggle('hi', /pro|business/i.test(plan));
  }

  function drawWeek(s, w, spoken) {
    const tile = $('week');
    tile.hidden = !s.signedIn;
    $('spoken').textContent = number(spoken);
    $('of').textContent = w ? STRINGS.ofLimit(number(w.limit)) : STRINGS.wordsThisWeek;
    $('bar').hidden = !w;
    if (w) {
      const fill = Math.min(100, Math.max(0, Math.round((spoken / Number(w.limit)) * 100)));
      $('fill').style.width = `${fill}%`;
      const left = STRINGS.left(number(Math.max(0, Number(w.limit) - spoken)), number(w.limit));
      tile.title = left;
      $('weekLabel').textContent = left;
    } else {
      tile.removeAttribute('title');
      $('weekLabel').textContent = STRINGS.thisWeek;
    }
    $('savedLine').textContent = spoken !== 0 ? STRINGS.aboutSaved(timeSaved(spoken)) : STRINGS.firstWords;
  }

  function noticeText(s, out) {
    if (!s.signedIn) return null;
    if (s.off === 'self_off') return STRINGS.selfOff;
    if (s.off) return STRINGS.orgOff;
    if (s.offline && s.saved) return STRINGS.offlineSaved(number(s.saved));
    if (s.offline) return STRINGS.offline;
    if (out) return STRINGS.out;
    return null;
  }

  function drawNotice(s, out) {
    const notice = $('notice');
    const text = noticeText(s, out);
    notice.replaceChildren();
    notice.hidden = !text;
    notice.classList.toggle('warn', !!s.off);
    if (!text) return;
    notice.append(el('span', { text }));
    if (out && !s.off && !s.offline) {
      notice.append(el('button', { type: 'button', class: 'plans', 'data-what': 'upgrade' }, icon('up'), el('span', { text: STRINGS.seePlans })));
    }
  }

  function row({ what, iconName, label, keys, style = '', disabled = false }) {
    return el('button', { type: 'button', role: 'menuitem', class: `row ${style}`.trim(), 'data-what': what, disabled },
      icon(iconName), el('span', { class: 'label', text: label }), keys && keys.length ? caps(keys) : '');
  }

  function drawActions(s, out, can) {
    const keys = s.keys || {};
    const rows = [];
    if (!s.signedIn) rows.push(row({ what: 'signin', iconName: 'key', label: STRINGS.signIn(product()), style: 'em' }));
    if (s.signedIn && s.listening) {
      rows.push(row({ what: 'dictate', iconName: 'stop', label: STRINGS.stopAndType, keys: keys.toggle, style: 'em live' }));
    } else if (s.signedIn) {
      rows.push(row({ what: 'dictate', iconName: 'mic', label: STRINGS.startDictating, keys: keys.toggle, style: out ? '' : 'em', disabled: !can }));
    }
    if (s.signedIn) rows.push(row({ what: 'paste_last', iconName: 'clipboard', label: STRINGS.pasteLast, keys: keys.pasteLast }));
    if (s.signedIn && s.saved && !s.offline) rows.push(row({ what: 'send_saved', iconName: 'up', label: STRINGS.sendSaved(number(s.saved)) }));
    rows.push(el('hr', { class: 'sep', role: 'separator' }));
    if (s.from === 'pill') rows.push(row({ what: 'rest_hide', iconName: 'eyeOff', label: STRINGS.hideRest }));
    rows.push(row({ what: 'settings', iconName: 'cog', label: STRINGS.settings }));
    rows.push(row({ what: 'quit', iconName: 'exit', label: STRINGS.quit(product()) }));
    $('actions').replaceChildren(...rows);
  }

  function drawHint(s, can) {
    const hint = $('hint');
    const dictate = (s.keys && s.keys.dictate) || [];
    hint.replaceChildren();
    const show = opened() <= 8 && can && dictate.length > 0;
    hint.hidden = !show;
    if (!show) return;
    const [before, after] = (s.keys.double ? STRINGS.hintDouble : STRINGS.hintHold).split('{}');
    hint.append(before, caps(dictate), after);
  }

  function draw(s) {
    s = s || SIGNED_OUT;
    document.documentElement.classList.toggle('top', !!s.top);
    const w = s.words && s.words.limit !== undefined && s.words.limit !== null && Number(s.words.limit) !== 0 ? s.words : null;
    const spoken = w ? Number(w.used) || 0 : Number(s.weekWords) || 0;
    const out = !!w && spoken >= Number(w.limit);
    const can = !!s.signedIn && !s.off;
    drawHead(s);
    drawWeek(s, w, spoken);
    drawNotice(s, out);
    drawActions(s, out, can);
    drawHint(s, can);
  }

  function load() {
    if (previewMode) {
      draw(sample(query.get('sample') || 'signed-in'));
      return;
    }
    invoke('tray_state').then(draw, () => draw(SIGNED_OUT));
  }

  // ---- Input ----------------------------------------------------------------------------------

  function act(what) {
    if (previewMode) return;
    invoke('tray_action', { what }).catch(() => {});
  }

  const choices = () =>
    [...document.querySelectorAll('[data-what]')].filter((node) => !node.disabled && node.getClientRects().length > 0);

  function moveFocus(step) {
    const list = choices();
    if (!list.length) return;
    const at = list.indexOf(document.activeElement);
    const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
    list[next].focus();
  }

  function wireInput() {
    document.addEventListener('click', (event) => {
      const target = event.target.closest('[data-what]');
      if (target && !target.disabled) act(target.dataset.what);
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        moveFocus(event.key === 'ArrowDown' ? 1 : -1);
      } else if (event.key === 'Escape') {
        act('close');
      }
    });
    document.addEventListener('contextmenu', (event) => event.preventDefault());
  }

  // ---- Theme ----------------------------------------------------------------------------------

  const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
  function applyTheme() {
    const given = query.get('theme');
    const choice = ['light', 'dark', 'system'].includes(given) ? given
      : ['light', 'dark', 'system'].includes(store.get('vorlo.theme')) ? store.get('vorlo.theme') : 'system';
    const dark = choice === 'dark' || (choice === 'system' && darkQuery.matches);
    document.documentElement.classList.toggle('dark', dark);
  }

  // ---- Start ----------------------------------------------------------------------------------

  // The program calls this each time it shows the panel: the opening is counted, then redrawn.
  window.vexoTrayShown = () => {
    store.set('vorlo.trayOpened', String(opened() + 1));
    load();
  };

  applyTheme();
  darkQuery.addEventListener('change', applyTheme);
  window.addEventListener('storage', applyTheme);
  wireInput();
  listen('tray:state', (payload) => {
    if (payload) draw(payload);
  });
  load();
})();
