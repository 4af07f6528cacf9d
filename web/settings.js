// The settings page: a sidebar of eight sections, each drawn from the program's answers to page
// commands. Outside the program (no IPC bridge) it draws itself from built-in sample data.
'use strict';

(() => {
  // ---- Texts ---------------------------------------------------------------------------------

  const plural = (one, many) => (n) => (n === 1 ? one : many.replace('{}', n));
  const STRINGS = {
    product: 'Vorlo',
    home: 'Home',
    homeLede: 'What your voice gave you back.',
    gainWeek: 'Time you got back this week',
    gainNone: 'Your time back shows here after your first words.',
    gainWords: (n) => `${n} words spoken, not typed`,
    gainWorth: (v, rate) => `Worth about ${v} of your time, at ${rate} an hour.`,
    gainWorthAsk: 'Set what an hour is worth',
    gainWorthSet: 'Change the rate',
    gainWorthLabel: 'An hour of mine is worth',
    gainWorthDone: 'Done',
    gainBasisLine: (n) => `Typing at ${n} words a minute`,
    gainWpmLabel: 'I type about (words a minute)',
    gainAllLine: (v) => `${v} back in all`,
    like5: 'About a short walk.',
    like20: 'About a coffee break.',
    like45: 'About a lunch break.',
    like90: 'About a film.',
    like240: 'About half a working day.',
    like480: 'About a full working day.',
    likeDays: (n) => `About ${n} working days.`,
    stToday: 'Words today',
    stTodayNone: 'Hold your key and say something.',
    stSessions: plural('1 dictation', '{} dictations'),
    stStreak: 'Streak',
    stDay: (n) => (n === 1 ? 'day' : 'days'),
    stStreakStart: 'Dictate today to start one.',
    stStreakKeep: 'Dictate today to keep it going.',
    stStreakOn: 'Kept going today.',
    stWeek: 'This week',
    stWeekWords: (n) => `${n} words`,
    stWeekUp: (n) => `${n}% more than last week`,
    stWeekDown: (n) => `${n}% less than last week`,
    stWeekFirst: 'Your first week.',
    stMin: 'min',
    stHours: 'h',
    stBest: 'Best day',
    stBestToday: 'Today is your best day yet.',
    stBestNone: 'Your best day shows here.',
    stWords: 'words',
    stNext: 'Next milestone',
    stNextLeft: (left, goal) => `${left} words to ${goal}`,
    general: 'General',
    keys: 'Keys',
    dictation: 'Dictation',
    dictionary: 'Dictionary',
    history: 'History',
    appearance: 'Appearance',
    about: 'About',
    dictionaryLede: 'Names and terms it should spell your way, on every computer you use.',
    historyLede: 'Your dictations, to find and copy again.',
    cancelKey: 'Cancel',
    cancelKeyD: 'Stops listening. Nothing is typed.',
    tryIt: 'Try it',
    tryHold: (caps) => `Click here, then hold ${caps} and speak.`,
    tryTap: 'Click here, then tap Ctrl twice and speak.',
    add: 'Add',
    wordPh: 'Add a name or term',
    wordRemove: (w) => `Remove ${w}`,
    wordHas: 'That one is already here.',
    wordsEmptyT: 'Nothing yet. Add the people, products and terms you say often.',
    histHead: (n) => (n === 0 ? 'Dictations' : n === 1 ? '1 dictation' : `${n} dictations`),
    microphoneD: 'Where your voice comes from.',
    generalLede: 'Your account, your plan and how the app starts.',
    keysLede: 'Hold a key, speak, let go. Your words are typed where you are.',
    dictationLede: 'What you speak and how it is written.',
    appearanceLede: 'How the app looks and sounds.',
    aboutLede: 'Your version and where to find out more.',
    planFree: (limit, date) => (date ? `${limit} words every week. Starts again ${date}.` : `${limit} words every week.`),
    planUsedUp: (date) => (date ? `You have used this week's words. They start again ${date}.` : "You have used this week's words."),
    planVexo: 'No weekly limit on your account.',
    planOpen: 'Unlimited',
    planPaid: 'Your words come back on the 1st of each month.',
    upgrade: 'Upgrade',
    manageBilling: 'Manage billing',
    updateCard: 'Update card',
    plansSoon: 'Plans open soon.',
    planPastDue: 'Your last payment failed. Update your card to keep your plan.',
    planEnding: (d) => `Your plan runs until ${d}.`,
    planRenews: (d) => `Words come back on the 1st of each month. Renews ${d}.`,
    opening: 'Opening…',
    dismiss: 'Dismiss',
    usageOf: (n) => `of ${n} words`,
    usageOut: 'None left this week',
    usageWeek: 'words this week',
    usageOpen: 'Your words this week. Opens General.',
    usageSaved: (m) => (m < 1 ? 'Under a minute saved' : m < 90 ? `About ${m} min saved` : `About ${Math.round((m / 60) * 10) / 10} h saved`),
    usageStart: 'Say your first words to start.',
    usageHow: 'Against typing the same words at 40 words a minute.',
    wMinimise: 'Minimise',
    wMaximise: 'Maximise',
    wRestore: 'Restore down',
    wClose: 'Close',
    autostart: 'Start at login',
    autostartD: 'Ready in the tray when you sign in to this computer.',
    autostartMac: 'Open at login',
    autostartMacD: 'Ready in the menu bar when you log in to this Mac.',
    privacyFact: 'Private by design',
    privacyFactD: 'Your voice is not stored. Your history stays on this computer, encrypted.',
    holdKey: 'Dictation key',
    holdKeyD: 'Hold, speak, let go. Tap twice to stay on.',
    holdKeyDbl: 'Tap twice to talk, tap again to type.',
    change: 'Change',
    done: 'Close',
    recordOwn: 'Record your own',
    holdKeyLocked: 'Your organization set this key.',
    toggleKey: 'Start and stop',
    toggleKeyD: 'Press once to start listening, again to type.',
    recording: 'Press your keys…',
    resetDefault: 'Reset to default',
    useThese: 'Use these',
    keySet: 'Set. Try them now.',
    undo: 'Undo',
    dblCtrl: 'Double-tap Ctrl',
    dblCtrlD: 'Tap twice to talk, tap again to type',
    powertoys: 'PowerToys Find My Mouse also uses double Ctrl; turn one off.',
    keyBack: 'Back to the usual keys.',
    keyCheckFail: 'Those keys could not be checked. Try again.',
    keyRecordFail: 'The keys could not be recorded. Try again.',
    keyTaken: 'Those keys could not be taken: another app is using them. Quit that app, or choose other keys.',
    pasteKey: 'Paste last dictation',
    pasteKeyD: 'Puts your last words in again, where you are.',
    language: 'Language',
    languageD: 'What you speak. Automatic works for most people.',
    polish: 'Polish my words',
    polishD: 'Adds punctuation and tidies your sentences. Off types exactly what you said.',
    fillers: 'Remove filler words',
    fillersD: 'Leaves out the ums, uhs and false starts.',
    saved: 'Saved',
    cloudOff: 'Sign in to change this.',
    wFillers: 'Filler words',
    wVocab: 'Your names and terms',
    microphone: 'Microphone',
    micDefault: (name) => `System default (${name})`,
    micNone: 'No microphone found',
    micMissing: (name) => `${name} (not connected)`,
    historyKeep: 'Keep my dictations',
    historyKeepD: 'Encrypted on this computer only, so you can copy one again.',
    today: 'Today',
    yesterday: 'Yesterday',
    historyDays: 'Keep them for',
    historyDaysD: 'Older ones are removed by themselves.',
    days1: '1 day',
    days7: '7 days',
    days30: '30 days',
    histFind: 'Search your dictations',
    histMore: 'Show more',
    histNoMatch: 'Nothing matches.',
    histFound: plural('1 found', '{} found'),
    historyClear: 'Clear history',
    historyClearSure: 'Click again to clear every dictation',
    historyOffEmpty: 'Nothing is kept. Turn this on to paste a dictation again.',
    historyEmpty: 'Your dictations show here.',
    copy: 'Copy',
    copied: 'Copied',
    notCopied: 'That could not be copied. Try again.',
    more: 'More',
    del: 'Delete',
    deleted: 'Deleted',
    notDeleted: (why) => `That dictation was not deleted. ${why}`,
    ax: 'Typing into other apps',
    axD: (p) => `macOS asks you to allow ${p} in Privacy & Security, Accessibility.`,
    axGo: 'Open System Settings',
    theme: 'Theme',
    themeSystem: 'System',
    themeLight: 'Light',
    themeDark: 'Dark',
    sounds: 'Sounds',
    soundsD: 'A soft sound when listening starts and stops.',
    pillPlace: 'Where the pill shows',
    pillPlaceD: 'On the screen you type on.',
    pillBottom: 'Bottom',
    pillTop: 'Top',
    volume: 'Volume',
    volumeD: 'How loud the start and stop sounds are.',
    restPill: 'Show the pill when not in use',
    restPillD: 'A tiny pill rests where the pill shows, as a reminder. Click it to start; it hides over full-screen apps.',
    wRestPill: 'The resting pill',
    preview: 'Show words as you speak',
    previewD: 'Your words appear where you are typing while you talk, then are typed for real when you let go.',
    waylandNote: 'This desktop does not let apps notice keys held on their own, so the hold key has a letter added. You can also set a shortcut in your desktop\'s keyboard settings.',
    axOk: 'Allowed',
    axNo: 'Not allowed yet',
    wVolume: 'The volume',
    wPill: 'Where the pill shows',
    wPreview: 'Show words as you speak',
    motion: 'Reduce motion',
    motionD: 'Words fade in place, not fly.',
    motionSystem: 'System',
    motionOnly: 'On',
    motionOffOnly: 'Off',
    motionSysNow: (v) => `System: ${v}`,
    wMotion: 'Reduce motion',
    updatesD: 'Up to date',
    updatesGo: 'Check for updates',
    updatesChecking: 'Checking for updates',
    linkSite: 'Website',
    linkPrivacy: 'Privacy',
    linkTerms: 'Terms',
    linkContact: 'Contact',
    version: (v) => `Version ${v}`,
    signedOut: 'Not signed in',
    signedOutD: 'Sign in to dictate. Your browser opens; come back here when it says you are done.',
    signIn: 'Sign in',
    signInWaiting: 'Waiting for your browser',
    signOut: 'Sign out',
    manage: 'Manage plan',
    plan: (label) => `${label} plan`,
    signedIn: 'Signed in',
    thisRunOnly: 'Signed in until you quit: the keyring is not available, so this sign-in is not kept.',
    offSelf: 'Dictation is off. You turned it off in your account.',
    offOrg: 'Dictation is off. Your organization turned it off. Ask your admin.',
    acFail: 'Your account could not be loaded.',
    acFailWhy: (p) => `${p} could not be reached, so your plan is not shown. Dictation still works once you are online.`,
    retry: 'Try again',
    readFail: (why) => `Your settings could not be read. ${why} Close this window and open it again from the tray.`,
    notSaved: (what, why) => `${what} was not saved. ${why} Try again.`,
    keysNotKept: (why) => `Those keys were not kept. ${why}`,
    autoNotChanged: (why) => `Start at login was not changed. ${why}`,
    updateFail: (why) => `Could not check for updates. ${why}`,
    openFail: (why) => `That could not be opened. ${why}`,
    stopped: 'Something on this computer stopped the change.',
    justNow: 'Just now',
    minAgo: (m) => `${m} min ago`,
    hAgo: (h) => `${h} h ago`,
    wMicrophone: 'The microphone',
    wLanguage: 'The language',
    wPolish: 'Polish',
    wSounds: 'Sounds',
    wHistory: 'History',
  };

  function t(key, ...args) {
    if (!Object.prototype.hasOwnProperty.call(STRINGS, key)) return key;
    const entry = STRINGS[key];
    return typeof entry === 'function' ? entry(...args) : entry;
  }

  // The sentence of an error: the error's own text when it is a short text, else `stopped`.
  function sentence(error) {
    if (typeof error !== 'string') return t('stopped');
    const text = error.trim();
    if (!text || text.length >= 300) return t('stopped');
    return /[.!?]$/.test(text) ? text : `${text}.`;
  }

  const $ = (id) => document.getElementById(id);
  const el = (tag, props = {}, ...children) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) node.append(c);
    return node;
  };
  // replaceChildren without the holes that optional parts leave (null, false).
  const put = (node, ...kids) => node.replaceChildren(...kids.flat().filter((k) => k !== null && k !== undefined && k !== false));
  const store = {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        if (value === null) window.localStorage.removeItem(key);
        else window.localStorage.setItem(key, String(value));
      } catch {
        /* storage refused: the choice lives for this page only */
      }
    },
    number(key) {
      const n = Number(this.get(key));
      return this.get(key) !== null && Number.isFinite(n) && n > 0 ? n : null;
    },
  };

  // ---- The bridge, or the preview mode's sample answers ---------------------------------------

  const query = new URLSearchParams(location.search);
  const bridge = window.vexoBridge;
  const previewMode = !bridge.present;
  const sample = query.get('sample') || 'signed-in';
  const sampleOs = query.get('os') === 'mac' ? 'macos' : query.get('os') === 'linux' ? 'linux' : 'windows';

  function sampleAnswer(command) {
    const now = Date.now();
    const min = 60000;
    const dictations = [
      [4 * min, 'Send the draft to Priya before lunch and ask about the numbers.'],
      [38 * min, 'Remind me to book the train for Thursday.'],
      [3 * 60 * min, 'The meeting moves to half past three.'],
      [26 * 60 * min, 'Thanks for the notes, they helped a lot.'],
      [30 * 60 * min, 'Let us keep the first version and test it with five people.'],
      [50 * 60 * min, 'Pick up the parcel at the post office.'],
      [72 * 60 * min, 'The invoice is attached; the total is due at the end of the month.'],
    ].map(([ago, text], i) => ({ id: String(i + 1), text, at: now - ago, words: text.split(/\s+/).length }));
    const days = [320, 0, 780, 540, 1210, 260, 412];
    const dayKey = (back) => {
      const d = new Date(now - back * 86400000);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    };
    const choices = {
      os: sampleOs,
      hold: [['Ctrl+Super', ['Ctrl', 'Win']], ['RightCtrl', ['Right Ctrl']], ['Ctrl', ['Ctrl']], ['Ctrl+Shift+Space', ['Ctrl', 'Shift', 'Space']]],
      toggle: ['Ctrl', 'Alt', 'Space'],
      pasteLast: ['Ctrl', 'Alt', 'V'],
      toggleChoices: [['Ctrl+Alt+Space', ['Ctrl', 'Alt', 'Space']], ['Ctrl+Shift+D', ['Ctrl', 'Shift', 'D']]],
      pasteChoices: [['Ctrl+Alt+V', ['Ctrl', 'Alt', 'V']], ['Ctrl+Shift+V', ['Ctrl', 'Shift', 'V']]],
    };
    const view = {
      os: sampleOs,
      pairs: sampleOs === 'windows',
      rows: [
        { action: 'dictate', chord: 'Ctrl+Super', caps: ['Ctrl', 'Win'], locked: false, off: null },
        { action: 'toggle', chord: 'Ctrl+Alt+Space', caps: ['Ctrl', 'Alt', 'Space'], locked: false, off: null },
        { action: 'pasteLast', chord: 'Ctrl+Alt+V', caps: ['Ctrl', 'Alt', 'V'], locked: false, off: null },
      ],
    };
    switch (command) {
      case 'settings_state':
        return {
          version: '1.0.0',
          os: sampleOs,
          prefs: { microphone: null, language: null, polish: true, sounds: true, history: true, volume: 70, pillTop: false, preview: true, motion: 'system', historyDays: 7, restingPill: true },
          microphones: ['Studio Microphone', 'Laptop Microphone'],
          autostart: true,
          autostartNote: null,
          history: dictations,
          site: 'https://www.vexo.test',
          accessibility: true,
        };
      case 'settings_account':
        if (sample === 'signed-out') return { signedIn: false };
        if (sample === 'error') throw 'Vorlo could not be reached';
        if (sample === 'loading') return new Promise(() => {});
        return {
          signedIn: true, email: 'sam@example.com', plan: 'Free', planId: 'free', limited: true,
          words: { used: sample === 'full' ? 2000 : 640, limit: 2000, resetsAt: now + 3 * 86400000 },
          off: null, status: null, renewsAt: null, ending: null, plansOpen: true, managed: null, announcement: null, offline: false,
        };
      case 'hotkeys_choices':
        return choices;
      case 'hotkeys_view':
      case 'hotkeys_set':
        return view;
      case 'settings_check_update':
        return 'You have the latest version.';
      case 'stats_get':
        return {
          today: 412,
          week: days.map((words, i) => ({ day: dayKey(6 - i), words })),
          weekWords: 3522, lastWeekWords: 2890, total: 18640, streak: 3,
          bestDay: { day: dayKey(2), words: 1210 }, activeDays: 21, sessionsToday: 9, firstUsedAt: now - 30 * 86400000,
        };
      case 'history_page':
        return { items: dictations, next: null };
      default:
        return null;
    }
  }

  function invoke(command, args) {
    if (!previewMode) return bridge.invoke(command, args);
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          Promise.resolve(sampleAnswer(command)).then(resolve, reject);
        } catch (error) {
          reject(error);
        }
      }, 30);
    });
  }

  // Without events the page still works from its own reads.
  const listen = bridge.listen;

  const windowCommand = (name) => invoke(`plugin:window|${name}`, { label: 'settings' }).catch(() => null);

  // ---- Page state -------------------------------------------------------------------------------

  const SECTIONS = ['home', 'general', 'keys', 'dictation', 'dictionary', 'history', 'appearance', 'about'];
  const ICONS = {
    home: 'M4 11l8-7 8 7v9h-5v-6H9v6H4z',
    general: 'M12 12a4 4 0 100-8 4 4 0 000 8zM4 21c0-4 4-6 8-6s8 2 8 6',
    keys: 'M3 7h18v11H3zM7 11h1M11 11h1M15 11h1M7 14h10',
    dictation: 'M12 3a3 3 0 013 3v5a3 3 0 01-6 0V6a3 3 0 013-3zM6 11a6 6 0 0012 0M12 17v4',
    dictionary: 'M5 4h10a3 3 0 013 3v13H8a3 3 0 01-3-3zM5 17a3 3 0 013-3h10',
    history: 'M4 12a8 8 0 102.3-5.7M4 4v3h3M12 8v4l3 2',
    appearance: 'M12 3a9 9 0 100 18zM12 3a9 9 0 010 18',
    about: 'M12 3a9 9 0 100 18 9 9 0 000-18zM12 11v5M12 8h.01',
  };
  const LANGUAGES = [
    ['', 'Automatic'], ['en', 'English'], ['en-GB', 'English (UK)'], ['es', 'Español'], ['fr', 'Français'],
    ['de', 'Deutsch'], ['it', 'Italiano'], ['pt', 'Português'], ['pt-BR', 'Português (Brasil)'], ['nl', 'Nederlands'],
    ['sv', 'Svenska'], ['pl', 'Polski'], ['tr', 'Türkçe'], ['ru', 'Русский'], ['uk', 'Українська'], ['ar', 'العربية'],
    ['he', 'עברית'], ['fa', 'فارسی'], ['hi', 'हिन्दी'], ['bn', 'বাংলা'], ['ur', 'اردو'], ['ta', 'தமிழ்'], ['te', 'తెలుగు'],
    ['id', 'Bahasa Indonesia'], ['ja', '日本語'], ['ko', '한국어'], ['zh', '中文'], ['sw', 'Kiswahili'],
  ];
  const MILESTONES = [100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000];
  const STALE_MS = 600000;

  let state = null;
  let prefs = null;
  let choices = null;
  let view = null;
  let clashes = [];
  let stats = null;
  let account = null;
  let accountFailed = false;
  let accountLoading = false;
  let accountAt = 0;
  let accountSeen = null;
  let accountDue = false;
  let signInPending = false; // a browser sign-in was asked for here and its outcome has not come back
  let words = null; // the word settings, or null when they could not be read
  let themeChoice = 'system';
  let current = 'home';

  const history = { rows: [], next: null, search: '', busy: false, turn: 0, deleting: new Set(), open: new Set(), menuRow: null };
  const keysUi = { selected: 'dictate', open: false, recorder: null, noteTimer: 0 };
  let meShown = null;

  // ---- Numbers and dates ------------------------------------------------------------------------

  const locale = navigator.language || 'en-US';
  const grouped = (n) => Number(n).toLocaleString(locale);
  function short(n) {
    if (n < 100000) return grouped(n);
    try {
      return new Intl.NumberFormat(locale, { notation: 'compact', maximumFractionDigits: 1 }).format(n);
    } catch {
      return grouped(n);
    }
  }
  const num = (n) => (n >= 1000000 ? short(n) : grouped(n));
  function money(v) {
    try {
      return new Intl.NumberFormat(locale, { style: 'currency', currency: 'USD', maximumFractionDigits: 0, minimumFractionDigits: 0 }).format(v);
    } catch {
      return `$${Math.round(v)}`;
    }
  }
  function like(m) {
    if (m >= 960) return t('likeDays', Math.round(m / 480));
    for (const [limit, key] of [[480, 'like480'], [240, 'like240'], [90, 'like90'], [45, 'like45'], [20, 'like20'], [5, 'like5']]) {
      if (m >= limit) return t(key);
    }
    return '';
  }
  function span(m) {
    const node = el('span', { class: 'span' });
    if (m < 60) {
      node.append(String(m), el('small', { text: t('stMin') }));
    } else {
      node.append(String(Math.floor(m / 60)), el('small', { text: t('stHours') }));
      if (m % 60) node.append(` ${m % 60}`, el('small', { text: t('stMin') }));
    }
    return node;
  }
  const typingWpm = () => {
    const n = store.number('vorlo.typingWpm');
    return n === null ? 40 : Math.min(150, Math.max(10, n));
  };
  const minutesBack = (w, wpm = typingWpm()) => Math.max(0, Math.round(w / wpm - w / 150));
  function dayDate(key) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key || '');
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12) : null;
  }
  function dayName(key, long) {
    const d = dayDate(key);
    if (!d) return key;
    try {
      return long
        ? d.toLocaleDateString(locale, { weekday: 'long', month: 'short', day: 'numeric' })
        : d.toLocaleDateString(locale, { weekday: 'narrow' });
    } catch {
      return key;
    }
  }
  const shortDate = (ms) => new Date(ms).toLocaleDateString(locale, { weekday: 'short', day: 'numeric', month: 'short' });

  // ---- Note line and theme ----------------------------------------------------------------------

  function note(text, bad) {
    const line = $('note');
    line.textContent = text || '';
    line.hidden = !text;
    line.classList.toggle('bad', !!bad);
  }

  const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
  const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
  function applyTheme() {
    const dark = themeChoice === 'dark' || (themeChoice === 'system' && darkQuery.matches);
    document.documentElement.classList.toggle('dark', dark);
  }
  function chooseTheme(choice) {
    themeChoice = choice;
    store.set('vorlo.theme', choice);
    const root = document.documentElement;
    root.classList.add('theming');
    setTimeout(() => root.classList.remove('theming'), 360);
    applyTheme();
    draw();
  }

  // ---- Sections and navigation ------------------------------------------------------------------

  function buildTabs() {
    const tabs = $('tabs');
    for (const name of SECTIONS) {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      svg.setAttribute('viewBox', '0 0 24 24');
      svg.setAttribute('aria-hidden', 'true');
      const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      path.setAttribute('d', ICONS[name]);
      svg.append(path);
      const tab = el('button', {
        type: 'button', role: 'tab', id: `tab-${name}`, 'aria-controls': `panel-${name}`, title: t(name), 'data-section': name,
        onclick: () => show(name, false),
      }, svg, el('span', { text: t(name) }));
      tab.addEventListener('keydown', (e) => {
        const at = SECTIONS.indexOf(name);
        const to = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: SECTIONS.length - 1 }[e.key];
        if (to === undefined) return;
        e.preventDefault();
        show(SECTIONS[(to + SECTIONS.length) % SECTIONS.length], true);
      });
      tabs.append(tab);
    }
  }

  function show(name, focus) {
    if (!SECTIONS.includes(name)) name = 'home';
    current = name;
    for (const s of SECTIONS) {
      const tab = $(`tab-${s}`);
      tab.setAttribute('aria-selected', String(s === name));
      tab.tabIndex = s === name ? 0 : -1;
      $(`panel-${s}`).hidden = s !== name;
    }
    $('title').textContent = t(name);
    $('lede').textContent = t(`${name}Lede`);
    $('pane').scrollTop = 0;
    closeMenu();
    if (focus) $(`tab-${name}`).focus();
  }

  // ---- Loading and saving -----------------------------------------------------------------------

  // The program shows the window once the page has drawn the settings and the account it read:
  // its first frame is the person's own settings, never an empty window or the defaults. What
  // drawing them set moving (a switch sliding on) comes to rest first; then two animation frames:
  // the second runs once the first, which drew the rest, is painted.
  let drawnSaid = false;
  async function sayDrawn() {
    if (drawnSaid || previewMode) return;
    drawnSaid = true;
    try {
      const ending = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    } catch {}
    requestAnimationFrame(() => requestAnimationFrame(() => invoke('settings_ready').catch(() => {})));
  }

  async function load() {
    try {
      const [s, c, v] = await Promise.all([invoke('settings_state'), invoke('hotkeys_choices'), invoke('hotkeys_view')]);
      state = s;
      choices = c;
      view = v;
      prefs = { ...s.prefs };
      note('');
      draw();
      loadHistory(false);
      loadStats();
    } catch (error) {
      note(t('readFail', sentence(error)), true);
    }
    await loadAccount(accountAt > 0);
    sayDrawn();
  }

  function previewKind(before, after) {
    if (before.pillTop !== after.pillTop) return 'position';
    if ((before.sounds !== after.sounds || before.volume !== after.volume) && after.sounds) return 'sound';
    if (before.preview !== after.preview) return 'words';
    if (before.motion !== after.motion) return 'motion';
    return null;
  }

  async function save(change, what) {
    const kept = prefs;
    prefs = { ...prefs, ...change };
    draw();
    try {
      await invoke('settings_set', { prefs });
      note('');
      const kind = previewKind(kept, prefs);
      if (kind) invoke('pill_preview', { kind }).catch(() => {});
      return true;
    } catch (error) {
      prefs = kept;
      draw();
      note(t('notSaved', t(what), sentence(error)), true);
      return false;
    }
  }

  // ---- Drawing ------------------------------------------------------------------------------------

  function setSwitch(id, on, disabled) {
    const sw = $(id);
    sw.setAttribute('aria-checked', String(!!on));
    sw.disabled = !!disabled;
  }
  function setSeg(id, value, disabled) {
    for (const b of $(id).querySelectorAll('[role=radio]')) {
      const on = b.dataset.v === String(value);
      b.setAttribute('aria-checked', String(on));
      b.tabIndex = on ? 0 : -1;
      b.disabled = !!disabled;
    }
  }

  function draw() {
    drawHome();
    if (!state || !prefs) return;
    const os = state.os;
    const mac = os === 'macos';
    $('autostartT').textContent = t(mac ? 'autostartMac' : 'autostart');
    $('autostartD').textContent = t(mac ? 'autostartMacD' : 'autostartD');
    setSwitch('autostart', state.autostart);

    const language = $('language');
    put(language, ...LANGUAGES.map(([v, label]) => el('option', { value: v, text: label })));
    language.value = LANGUAGES.some(([v]) => v && v === prefs.language) ? prefs.language : '';

    const mics = Array.isArray(state.microphones) ? state.microphones : [];
    const micOptions = [el('option', { value: '', text: mics.length ? t('micDefault', mics[0]) : t('micNone') })];
    for (const name of mics) micOptions.push(el('option', { value: name, text: name }));
    // A saved microphone that is not plugged in stays chosen, named as missing.
    if (prefs.microphone && !mics.includes(prefs.microphone)) {
      micOptions.push(el('option', { value: prefs.microphone, text: t('micMissing', prefs.microphone) }));
    }
    const mic = $('microphone');
    put(mic, ...micOptions);
    mic.value = prefs.microphone || '';

    setSwitch('polish', prefs.polish);
    $('axRow').hidden = !mac;
    $('axD').textContent = t('axD', t('product'));
    $('axState').textContent = t(state.accessibility ? 'axOk' : 'axNo');
    $('waylandNote').hidden = !(os === 'linux' && view && view.pairs === false);

    setSeg('theme', themeChoice);
    setSwitch('sounds', prefs.sounds);
    const volume = $('volume');
    if (document.activeElement !== volume || !volume.dataset.moving) volume.value = prefs.volume;
    volume.disabled = !prefs.sounds;
    drawVolume(Number(volume.value));
    setSeg('pillPlace', prefs.pillTop ? 'top' : 'bottom');
    setSwitch('restPill', prefs.restingPill !== false);
    setSwitch('preview', prefs.preview !== false);
    const motion = prefs.motion || 'system';
    setSeg('motion', motion);
    $('motionD').textContent = motion === 'system' ? `${t('motionD')} ${t('motionSysNow', motionQuery.matches ? 'on' : 'off')}.` : t('motionD');

    $('version').textContent = t('version', state.version);
    drawKeys();
    drawHistory();
    drawWords();
  }

  function drawVolume(v) {
    $('volumeOut').textContent = `${v}%`;
    $('volume').style.setProperty('--fill', `${v}%`);
  }

  // ---- Home ----------------------------------------------------------------------------------------

  const EMPTY_STATS = { today: 0, week: [], weekWords: 0, lastWeekWords: 0, total: 0, streak: 0, bestDay: null, activeDays: 0, sessionsToday: 0, firstUsedAt: null };
  const homeUi = { editor: null };

  function tile(cls, heading, figure, ...lines) {
    return el('div', { class: `tile ${cls}` }, el('h3', { text: heading }), el('div', { class: 'big' }, figure), ...lines);
  }

  function drawHome() {
    const s = stats || EMPTY_STATS;
    const week = (s.week || []).slice(-7);
    const top = Math.max(1, ...week.map((d) => d.words));
    const change = s.lastWeekWords > 0 ? Math.round(((s.weekWords - s.lastWeekWords) / s.lastWeekWords) * 100) : null;
    const weekLine = change === null ? t('stWeekFirst') : change >= 0 ? t('stWeekUp', change) : t('stWeekDown', -change);
    const weekMin = minutesBack(s.weekWords);
    const allMin = minutesBack(s.total);
    const streakLine = s.streak === 0 ? t('stStreakStart') : s.today > 0 ? t('stStreakOn') : t('stStreakKeep');
    const best = s.bestDay && s.bestDay.words > 0 ? s.bestDay : null;
    const bestIsToday = best && week.length && best.day === week[week.length - 1].day;
    const goal = MILESTONES.find((m) => m > s.total) || 1000000;
    const previous = [...MILESTONES].reverse().find((m) => m <= s.total) || 0;
    const progress = Math.min(100, Math.max(0, Math.round(((s.total - previous) / Math.max(1, goal - previous)) * 100)));
    const worth = store.number('vorlo.hourWorth');
    let main;
    if (s.weekWords === 0) main = t('gainNone');
    else if (worth) main = `${t('gainWorth', money((weekMin / 60) * worth), money(worth))} ${like(weekMin)}`;
    else main = `${t('gainWords', num(s.weekWords))}. ${like(weekMin)}`;

    const bars = el('div', { class: 'bars', role: 'img', 'aria-label': t('stWeekWords', num(s.weekWords)) },
      week.map((d, i) => el('div', { class: 'bar', title: `${dayName(d.day, true)}: ${num(d.words)}` },
        (() => {
          const b = el('i', { class: `${d.words > 0 ? 'on' : ''} ${i === week.length - 1 ? 'today' : ''}` });
          b.style.height = `${Math.max(5, Math.round((d.words / top) * 100))}%`;
          return b;
        })(),
        el('small', { text: dayName(d.day, false) }))));
    const allLine = allMin >= 60 ? `${Math.round((allMin / 60) * 10) / 10} ${t('stHours')}` : `${allMin} ${t('stMin')}`;
    const bar = el('div', { class: 'progress' }, el('i'));
    bar.firstChild.style.width = `${progress}%`;

    put($('homeGrid'), 
      tile('hero wide', t('gainWeek'), span(weekMin), el('p', { class: 'main', text: main }), worthLine()),
      tile('streak', t('stStreak'), el('span', {}, num(s.streak), el('small', { text: ` ${t('stDay', s.streak)}` })), el('p', { text: streakLine })),
      el('div', { class: 'tile week wide' }, el('h3', { text: `${t('stWeek')} · ${t('stWeekWords', num(s.weekWords))}` }), bars, el('p', { text: weekLine })),
      tile('today', t('stToday'), num(s.today), el('p', { text: s.today > 0 ? t('stSessions', s.sessionsToday) : t('stTodayNone') })),
      tile('best', t('stBest'), el('span', {}, best ? num(best.words) : '0', el('small', { text: ` ${t('stWords')}` })),
        el('p', { text: !best ? t('stBestNone') : bestIsToday ? t('stBestToday') : dayName(best.day, true) })),
      tile('next wide', t('stNext'), el('span', {}, num(goal), el('small', { text: ` ${t('stWords')}` })), bar,
        el('p', {}, el('b', { text: t('stNextLeft', num(goal - s.total), num(goal)) }), ` · ${t('gainAllLine', allLine)}`)),
    );
    if (homeUi.focus) {
      const field = $('homeEditor');
      if (field) {
        field.focus();
        if (homeUi.focus === 'select') field.select();
      }
      homeUi.focus = null;
    }
  }

  function worthLine() {
    const worth = store.number('vorlo.hourWorth');
    if (homeUi.editor === 'worth' || homeUi.editor === 'wpm') {
      const isWorth = homeUi.editor === 'worth';
      const field = el('input', {
        id: 'homeEditor', type: 'number', step: '5', min: isWorth ? '0' : '10', max: isWorth ? '100000' : '150',
        placeholder: isWorth ? '50' : null, value: isWorth ? (worth ? String(worth) : '') : String(typingWpm()),
        'aria-label': t(isWorth ? 'gainWorthLabel' : 'gainWpmLabel'),
      });
      const finish = () => {
        const n = Number(field.value);
        if (isWorth) {
          const v = Math.max(0, Math.min(100000, Number.isFinite(n) ? n : 0));
          store.set('vorlo.hourWorth', v > 0 ? v : null);
        } else {
          store.set('vorlo.typingWpm', Math.max(10, Math.min(150, field.value !== '' && Number.isFinite(n) ? n : 40)));
        }
        homeUi.editor = null;
        drawHome();
      };
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') finish();
        if (e.key === 'Escape') {
          e.stopPropagation();
          homeUi.editor = null;
          drawHome();
        }
      });
      return el('div', { class: 'editor' }, el('label', { for: 'homeEditor', text: t(isWorth ? 'gainWorthLabel' : 'gainWpmLabel') }), field,
        el('button', { type: 'button', text: t('gainWorthDone'), onclick: finish }));
    }
    const open = (which) => () => {
      homeUi.editor = which;
      homeUi.focus = which === 'wpm' ? 'select' : 'focus';
      drawHome();
    };
    return el('p', { class: 'worth' },
      el('button', { type: 'button', class: 'link', text: t('gainBasisLine', typingWpm()), onclick: open('wpm') }), ' · ',
      el('button', { type: 'button', class: 'link', text: t(worth ? 'gainWorthSet' : 'gainWorthAsk'), onclick: open('worth') }));
  }

  async function loadStats() {
    try {
      stats = await invoke('stats_get');
    } catch {
      stats = null;
    }
    drawHome();
    // Only the meter shows the statistics: the account card drawn anew as the window takes the
    // focus would swallow the click that gave it the focus (its button replaced under the pointer).
    if (account || accountFailed) drawMeter();
  }

  // ---- Account card and usage meter ------------------------------------------------------------

  async function loadAccount(quiet) {
    if (!quiet) {
      accountLoading = true;
      drawAccount();
    }
    try {
      const answer = await invoke('settings_account');
      accountAt = Date.now();
      accountLoading = false;
      const text = JSON.stringify(answer);
      if (quiet && text === accountSeen) return;
      accountSeen = text;
      account = answer;
      accountFailed = false;
      drawAccount();
    } catch {
      if (quiet) return;
      accountLoading = false;
      accountSeen = null;
      account = null;
      accountFailed = true;
      drawAccount();
    }
  }

  const countOnly = (a) => a && a.limited === false && a.words !== null && a.words !== undefined;
  // The week's words with their limit; none for an account without a weekly limit, whatever
  // limit its words carry.
  function weekWords(a) {
    const w = a && a.words;
    return !countOnly(a) && w && typeof w === 'object' && Number(w.limit) > 0 ? w : null;
  }

  function planAction(a) {
    const free = !countOnly(a) && (a.planId ? a.planId === 'free' : /free/i.test(a.plan || ''));
    const canBuy = a.plansOpen !== false;
    if (a.status === 'past_due') return { key: 'updateCard', primary: true, run: () => planLink('plan_portal') };
    if (free) return canBuy ? { key: 'upgrade', primary: true, run: () => planLink('plan_checkout', { plan: 'pro' }) } : null;
    if (a.managed) return { key: 'manageBilling', primary: false, run: () => planLink('plan_portal') };
    return {
      key: 'manage', primary: false,
      run: () => {
        accountDue = true;
        invoke('settings_open', { what: 'account' }).catch((error) => note(t('openFail', sentence(error)), true));
      },
    };
  }

  function planLink(command, args) {
    const button = $('planAction');
    const label = button.textContent;
    button.disabled = true;
    button.textContent = t('opening');
    invoke(command, args).then(() => {
      accountDue = true;
      note('');
    }, (error) => note(sentence(error), true));
    setTimeout(() => {
      button.textContent = label;
      button.disabled = false;
    }, 1500);
  }

  function planLine(a) {
    const w = weekWords(a);
    const free = !countOnly(a) && (a.planId ? a.planId === 'free' : /free/i.test(a.plan || ''));
    if (a.status === 'past_due') return el('p', { class: 'bad', role: 'alert', text: t('planPastDue') });
    let text = null;
    if (w) {
      const used = Math.min(w.used, w.limit);
      const reset = w.resetsAt ? shortDate(w.resetsAt) : null;
      text = w.limit - used > 0 ? t('planFree', grouped(w.limit), reset) : t('planUsedUp', reset);
      if (free && a.plansOpen === false) text += ` ${t('plansSoon')}`;
    } else if (countOnly(a)) text = t('planVexo');
    else if (a.ending && a.renewsAt) text = t('planEnding', shortDate(a.renewsAt));
    else if (a.renewsAt) text = t('planRenews', shortDate(a.renewsAt));
    else if (a.plan) text = t('planPaid');
    return text ? el('p', { class: 'planline', text }) : null;
  }

  // The button waits for as long as the sign-in it started: a second attempt would make the
  // program refuse the first browser's answer as an old one. Redrawing the card, or the window
  // getting the focus back, keeps it waiting; the attempt ends when the program reloads the page
  // (it does after every answer of the sign-in) or when the program would not start it.
  function signInButton() {
    const button = el('button', { type: 'button', class: 'primary', id: 'signIn' });
    showSignIn(button);
    button.addEventListener('click', () => {
      signInPending = true;
      showSignIn(button);
      invoke('settings_sign_in').catch(() => endSignIn());
    });
    return button;
  }
  function showSignIn(button) {
    button.textContent = t(signInPending ? 'signInWaiting' : 'signIn');
    button.disabled = signInPending;
  }
  function endSignIn() {
    signInPending = false;
    const button = $('signIn');
    if (button) showSignIn(button);
  }

  function drawAccount() {
    const card = $('account');
    const a = account;
    const announce = a && typeof a.announcement === 'string' ? a.announcement.trim() : '';
    $('announce').hidden = !(announce && announce !== store.get('vorlo.announce'));
    $('announceText').textContent = announce;
    if (accountLoading) {
      card.setAttribute('aria-busy', 'true');
      put(card, el('div', { class: 'skeleton' }, el('i', { class: 'av' }), el('i'), el('i')));
      drawMeter();
      return;
    }
    card.removeAttribute('aria-busy');
    if (accountFailed) {
      put(card, el('div', { role: 'alert', class: 'fail' }, el('b', { text: t('acFail') }), el('p', { text: t('acFailWhy', t('product')) }),
        el('button', { type: 'button', text: t('retry'), onclick: () => loadAccount(false) })));
    } else if (!a || !a.signedIn) {
      put(card, el('div', { class: 'who' }, el('span', { class: 'avatar', text: '?' }),
        el('div', {}, el('b', { text: t('signedOut') }), el('p', { text: t('signedOutD') }))), signInButton());
    } else {
      const action = planAction(a);
      const initial = (a.email || t('product')).charAt(0).toUpperCase();
      const chip = countOnly(a) ? t('planOpen') : a.plan ? t('plan', a.plan) : null;
      put(card, 
        el('div', { class: 'who' }, el('span', { class: 'avatar', text: initial }),
          el('div', {}, el('b', { text: a.email || t('signedIn') }), chip ? el('span', { class: 'chip', text: chip }) : null)),
        el('div', { class: 'acts' },
          action ? el('button', { type: 'button', id: 'planAction', class: action.primary ? 'primary' : '', text: t(action.key), onclick: action.run }) : null,
          el('button', { type: 'button', class: 'quiet', text: t('signOut'), onclick: () => invoke('settings_sign_out').catch(() => {}) })),
        planLine(a),
        a.off ? el('p', { class: 'off', text: t(a.off === 'self_off' ? 'offSelf' : 'offOrg') }) : null,
        a.thisRunOnly ? el('p', { class: 'off', id: 'thisRunOnly', text: t('thisRunOnly') }) : null,
      );
    }
    drawMeter();
  }

  function drawMeter() {
    const me = $('sideMe');
    const a = account;
    const w = a && a.signedIn && !accountLoading ? weekWords(a) : null;
    const counted = a && a.signedIn && countOnly(a) ? Math.max(Number(a.words && a.words.used) || 0, (stats && stats.weekWords) || 0) : null;
    if (!w && counted === null) {
      me.hidden = true;
      meShown = null;
      return;
    }
    me.hidden = false;
    const spoken = w ? w.used : counted || 0;
    const savedMin = Math.round(spoken / 40 - spoken / 150);
    const savedLine = spoken > 0 ? t('usageSaved', savedMin) : t('usageStart');
    me.title = spoken > 0 ? t('usageHow') : t('usageOpen');
    const shown = w ? w.used : counted;
    $('meBar').hidden = !w;
    if (w) {
      const used = Math.min(w.used, w.limit);
      $('meOf').textContent = t('usageOf', grouped(w.limit));
      $('meBar').setAttribute('aria-valuemin', '0');
      $('meBar').setAttribute('aria-valuemax', String(w.limit));
      $('meBar').setAttribute('aria-valuenow', String(used));
      $('meFill').style.width = `${Math.round((used / w.limit) * 100)}%`;
      $('meSaved').textContent = w.limit - used > 0 ? savedLine : t('usageOut');
    } else {
      $('meOf').textContent = t('usageWeek');
      $('meSaved').textContent = savedLine;
    }
    $('meSaved').classList.toggle('bolt', $('meSaved').textContent === savedLine && spoken > 0);
    const number = $('meNum');
    number.title = grouped(shown);
    const reduced = motionQuery.matches || (prefs && prefs.motion === 'on');
    if (meShown !== null && shown > meShown && !reduced) countUp(number, meShown, shown);
    else number.textContent = short(shown);
    meShown = shown;
  }

  function countUp(node, from, to) {
    node.classList.remove('bump');
    void node.offsetWidth;
    node.classList.add('bump');
    const start = performance.now();
    const step = (now) => {
      const p = Math.min(1, (now - start) / 600);
      const eased = 1 - Math.pow(1 - p, 3);
      node.textContent = short(Math.round(from + (to - from) * eased));
      if (p < 1) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }

  // ---- Keys ----------------------------------------------------------------------------------------

  const ACTIONS = ['dictate', 'toggle', 'pasteLast'];
  const rowOf = (action) => view && Array.isArray(view.rows) ? view.rows.find((r) => r.action === action) : null;
  const slotKey = (action) => (action === 'dictate' ? 'vorlo.keySlot' : `vorlo.keySlot.${action}`);
  const capsOf = (caps) => (Array.isArray(caps) ? caps : []);
  const kbds = (caps, dbl) => [...capsOf(caps).map((c) => el('kbd', { text: c })), dbl ? el('span', { class: 'times', text: '×2' }) : null];

  function currentRow() {
    return rowOf(keysUi.selected) || rowOf('dictate') || (view && view.rows && view.rows[0]) || null;
  }
  function presets() {
    if (!choices) return [];
    const list = keysUi.selected === 'dictate' ? choices.hold : keysUi.selected === 'toggle' ? choices.toggleChoices : choices.pasteChoices;
    if (Array.isArray(list) && list.length) return list;
    const row = currentRow();
    return row ? [[row.chord, row.caps]] : [];
  }

  function drawKeys() {
    const dictate = rowOf('dictate');
    const locked = !!(dictate && dictate.locked);
    $('dictateD').textContent = t(locked ? 'holdKeyLocked' : dictate && dictate.chord === 'Ctrl' ? 'holdKeyDbl' : 'holdKeyD');
    put($('caps-dictate'), ...kbds(dictate && dictate.caps, dictate && dictate.chord === 'Ctrl'));
    $('chg-dictate').hidden = locked;
    if (locked && keysUi.open && keysUi.selected === 'dictate') closeChooser(false);
    for (const action of ['toggle', 'pasteLast']) {
      const row = rowOf(action);
      put($(`caps-${action}`), ...kbds(row ? row.caps : choices && choices[action]));
      $(`chg-${action}`).hidden = !row;
    }
    for (const action of ACTIONS) {
      const button = $(`chg-${action}`);
      const open = keysUi.open && keysUi.selected === action;
      button.textContent = t(open ? 'done' : 'change');
      button.setAttribute('aria-expanded', String(open));
    }
    const try_ = $('tryBox');
    try_.placeholder = dictate && dictate.chord === 'Ctrl' ? t('tryTap') : t('tryHold', capsOf(dictate && dictate.caps).join(' + '));
    drawCards();
  }

  function drawCards() {
    const row = currentRow();
    const list = presets().map(([chord, caps]) => ({ chord, caps }));
    const chord = row ? row.chord : null;
    if (chord && list.length && !list.some((p) => p.chord === chord)) {
      const stored = Number(store.get(slotKey(keysUi.selected)));
      const at = Math.min(Number.isInteger(stored) && stored >= 0 ? stored : 0, list.length - 1);
      list[at] = { chord, caps: row.caps };
    }
    const locked = !!(row && row.locked);
    const cards = list.map((p, i) => {
      const checked = p.chord === chord;
      if (checked && keysUi.recorder) {
        const seen = keysUi.recorder.caps.length ? keysUi.recorder.caps.map((c) => el('kbd', { class: 'lit', text: c })) : [el('kbd', { class: 'dashed', text: '…' })];
        return el('div', { class: 'keycard waiting', role: 'radio', 'aria-checked': 'true', tabIndex: 0 }, el('span', { class: 'caps' }, seen), el('span', { text: t('recording') }));
      }
      const dbl = keysUi.selected === 'dictate' && p.chord === 'Ctrl';
      const card = el('button', {
        type: 'button', class: 'keycard', role: 'radio', 'aria-checked': String(checked), tabIndex: checked ? 0 : -1, disabled: locked, 'data-chord': p.chord, 'data-index': String(i),
        onclick: () => chooseCard(p.chord, card),
      }, el('span', { class: 'caps' }, kbds(p.caps, dbl)),
      dbl ? el('b', { text: t('dblCtrl') }) : null,
      dbl ? el('small', { text: t('dblCtrlD') }) : null,
      dbl && clashes.includes('powertoys') ? el('small', { class: 'warn', text: t('powertoys') }) : null);
      return card;
    });
    put($('cards'), ...cards);
  }

  function keyNote(text, kind, extra = {}) {
    const line = $('keyNote');
    clearTimeout(keysUi.noteTimer);
    if (!text) {
      line.hidden = true;
      put(line);
      return;
    }
    line.hidden = false;
    line.className = kind;
    put(line, el('span', { text }));
    if (extra.suggestion && extra.suggestion.length) {
      line.append(' ', el('button', {
        type: 'button', class: 'link', text: t('useThese'),
        onclick: () => {
          stopRecording(true);
          setKeys(extra.suggestion.join('+'), false);
        },
      }), `: ${extra.suggestion.join(' + ')}`);
    }
    if (extra.undo) line.append(' ', el('button', { type: 'button', class: 'link', id: 'keyUndo', text: t('undo'), onclick: () => setKeys(extra.undo, true) }));
    if (kind === 'ok') keysUi.noteTimer = setTimeout(() => keyNote(''), extra.undo ? 5000 : 3000);
  }

  async function setKeys(chord, undoing) {
    const action = keysUi.selected;
    const before = rowOf(action);
    const earlier = before ? before.chord : null;
    try {
      view = await invoke('hotkeys_set', { action, chord });
      const row = rowOf(action);
      if (row && row.chord !== chord) {
        keyNote(row.off || t('keyTaken'), 'bad');
      } else {
        const undo = !undoing && earlier && earlier !== chord ? earlier : null;
        keyNote(t(undoing ? 'keyBack' : 'keySet'), 'ok', { undo });
        closeChooser(false);
      }
    } catch (error) {
      keyNote(t('keysNotKept', sentence(error)), 'bad');
    }
    keysUi.recorder = null;
    drawKeys();
  }

  async function commitKeys(chord) {
    const action = keysUi.selected;
    let answer;
    try {
      answer = await invoke('hotkeys_check', { action, chord });
    } catch {
      answer = { ok: false, reason: t('keyCheckFail') };
    }
    if (!answer || !answer.ok) {
      keyNote((answer && answer.reason) || t('keyCheckFail'), 'bad', { suggestion: answer && answer.suggestion });
      return false;
    }
    await setKeys(chord, false);
    const row = rowOf(action);
    if (answer.warning && row && row.chord === chord) keyNote(answer.warning, 'warn');
    return true;
  }

  async function chooseCard(chord, card) {
    if (card.disabled || card.getAttribute('aria-checked') === 'true') return;
    stopRecording(true);
    for (const c of $('cards').querySelectorAll('[role=radio]')) c.setAttribute('aria-checked', String(c === card));
    keyNote('');
    if (!(await commitKeys(chord))) drawCards();
  }

  function openChooser(action) {
    if (keysUi.open && keysUi.selected === action) {
      closeChooser(false);
      return;
    }
    stopRecording(true);
    if (keysUi.selected !== action) keyNote('');
    keysUi.selected = action;
    const row = $(`row-${action}`);
    row.after($('keyChooser'));
    $('keyChooser').after($('keyNote'));
    $('cards').setAttribute('aria-label', row.querySelector('b').textContent);
    keysUi.open = true;
    $('keyChooser').hidden = false;
    drawKeys();
  }

  function closeChooser(focusBack) {
    keysUi.open = false;
    $('keyChooser').hidden = true;
    drawKeys();
    if (focusBack) $(`chg-${keysUi.selected}`).focus();
  }

  async function startRecording() {
    const list = presets();
    const row = currentRow();
    const at = row ? list.findIndex(([c]) => c === row.chord) : -1;
    store.set(slotKey(keysUi.selected), at >= 0 ? at : 0);
    keysUi.recorder = { caps: [] };
    drawCards();
    try {
      await invoke('hotkeys_record', { on: true, action: keysUi.selected });
    } catch {
      keysUi.recorder = null;
      drawCards();
      keyNote(t('keyRecordFail'), 'bad');
    }
  }

  function stopRecording(tell) {
    if (!keysUi.recorder) return;
    keysUi.recorder = null;
    if (tell) invoke('hotkeys_record', { on: false }).catch(() => {});
    drawCards();
  }

  async function onRecStep(step) {
    if (!keysUi.recorder || !step) return;
    if (step.step === 'live') {
      keysUi.recorder.caps = capsOf(step.caps);
      drawCards();
    } else if (step.step === 'commit') {
      keysUi.recorder.caps = capsOf(step.caps);
      drawCards();
      if (!(await commitKeys(step.chord))) {
        keysUi.recorder = { caps: [] };
        drawCards();
        invoke('hotkeys_record', { on: true, action: keysUi.selected }).catch(() => {
          keysUi.recorder = null;
          drawCards();
        });
      }
    } else if (step.step === 'clear') {
      keysUi.recorder = null;
      resetKeys();
    } else {
      keysUi.recorder = null;
      drawCards();
    }
  }

  async function resetKeys() {
    stopRecording(true);
    try {
      view = await invoke('hotkeys_reset', { action: keysUi.selected });
      keyNote(t('keyBack'), 'ok');
      closeChooser(false);
    } catch (error) {
      keyNote(t('keysNotKept', sentence(error)), 'bad');
    }
    drawKeys();
  }

  function wireKeys() {
    for (const action of ACTIONS) $(`chg-${action}`).addEventListener('click', () => openChooser(action));
    $('recordOwn').addEventListener('click', () => {
      keyNote('');
      if (keysUi.recorder) stopRecording(true);
      else startRecording();
    });
    $('resetDefault').addEventListener('click', () => resetKeys());
    const pageKey = (e, down) => {
      if (!keysUi.recorder) return;
      if (e.key === 'Escape') {
        if (down) {
          stopRecording(true);
          keyNote('');
        }
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      if (view && view.pairs === false) {
        const code = e.key === ' ' ? 'Space' : e.key.length === 1 ? e.key : e.code;
        invoke('hotkeys_page_key', { code, down }).catch(() => {});
      }
    };
    window.addEventListener('keydown', (e) => pageKey(e, true), true);
    window.addEventListener('keyup', (e) => pageKey(e, false), true);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && keysUi.open && !keysUi.recorder) closeChooser(true);
    });
    document.addEventListener('pointerdown', (e) => {
      if (!keysUi.open) return;
      if (e.target.closest('#keyChooser, .chg, #keyNote')) return;
      stopRecording(true);
      closeChooser(false);
    });
  }

  // ---- History ----------------------------------------------------------------------------------

  const historyOn = () => !!(state && prefs && prefs.history);
  const keptNumber = () => (Array.isArray(state && state.history) ? state.history.length : Number((state && state.history) || 0));

  async function loadHistory(more) {
    if (!state || !prefs || !prefs.history) {
      history.rows = [];
      history.next = null;
      return;
    }
    const turn = ++history.turn;
    history.busy = true;
    drawHistory();
    const args = more && history.next !== null ? { limit: 20, before: history.next } : { limit: 10 };
    if (history.search) args.query = history.search;
    let answer = null;
    try {
      answer = await invoke('history_page', args);
      if (!answer || !Array.isArray(answer.items)) throw new Error('no items');
    } catch {
      answer = null;
    }
    if (turn !== history.turn) return;
    if (answer) {
      history.rows = more ? history.rows.concat(answer.items) : answer.items;
      history.next = answer.next === null || answer.next === undefined ? null : answer.next;
    } else if (!more && Array.isArray(state.history)) {
      const needle = history.search.toLowerCase();
      history.rows = state.history.filter((r) => String(r.text).toLowerCase().includes(needle));
      history.next = null;
    }
    history.busy = false;
    drawHistory();
  }

  function startOfDay(ms) {
    const d = new Date(ms);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  }
  function dayHeading(at) {
    const n = Math.round((startOfDay(Date.now()) - startOfDay(at)) / 86400000);
    if (n <= 0) return t('today');
    if (n === 1) return t('yesterday');
    return new Date(at).toLocaleDateString(locale, { weekday: 'long', month: 'short', day: 'numeric' });
  }
  function timeLabel(at) {
    const m = Math.max(0, Math.round((Date.now() - at) / 60000));
    if (Date.now() - at < 3600000) return m < 1 ? t('justNow') : m < 60 ? t('minAgo', m) : t('hAgo', Math.round(m / 60));
    return new Date(at).toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  }

  function drawHistory() {
    if (!state || !prefs) return;
    const on = historyOn();
    const rows = on ? history.rows.filter((r) => !history.deleting.has(r.at)) : [];
    const count = Math.max(0, Math.max(keptNumber(), history.search ? 0 : rows.length) - history.deleting.size);
    $('histHead').textContent = history.search ? t('histFound', rows.length) : t('histHead', on ? count : 0);
    const find = $('histFind');
    find.placeholder = t('histFind');
    find.hidden = !(on && (history.search || count >= 6));
    const list = $('histList');
    const items = [];
    if (!on) items.push(el('p', { class: 'hint', text: t('historyOffEmpty') }));
    else if (!rows.length) items.push(el('p', { class: 'hint', text: t(history.search ? 'histNoMatch' : 'historyEmpty') }));
    let lastDay = null;
    for (const r of rows) {
      const day = startOfDay(r.at);
      if (day !== lastDay) items.push(el('h4', { class: 'day', text: dayHeading(r.at) }));
      lastDay = day;
      const opened = history.open.has(r.at);
      const more = el('button', { type: 'button', class: 'more', title: t('more'), 'aria-label': t('more'), 'aria-haspopup': 'menu', text: '⋯' });
      more.addEventListener('click', (e) => {
        e.stopPropagation();
        toggleMenu(r, more);
      });
      const text = el('span', { class: `text ${opened ? 'open' : ''}`, dir: 'auto', text: r.text });
      text.addEventListener('click', () => {
        if (String(window.getSelection() || '')) return;
        if (opened) history.open.delete(r.at);
        else history.open.add(r.at);
        drawHistory();
      });
      items.push(el('div', { class: 'hrow', 'data-at': String(r.at) }, text, el('time', { text: timeLabel(r.at) }), more));
    }
    put(list, ...items);
    const moreButton = $('histMore');
    moreButton.hidden = !(on && history.next !== null);
    moreButton.disabled = history.busy;
    const clear = $('historyClear');
    clear.hidden = !(rows.length && !history.search);
    if (clear.hidden) disarmClear();
    setSwitch('historyKeep', prefs.history);
    $('daysRow').hidden = !on;
    setSeg('historyDays', [1, 7, 30].includes(prefs.historyDays) ? prefs.historyDays : 7);
  }

  function toggleMenu(row, button) {
    const menu = $('rowMenu');
    if (!menu.hidden && history.menuRow === row) {
      closeMenu();
      return;
    }
    history.menuRow = row;
    history.menuButton = button;
    menu.hidden = false;
    const b = button.getBoundingClientRect();
    const m = menu.getBoundingClientRect();
    const rtl = getComputedStyle(button.closest('.hrow').querySelector('.text')).direction === 'rtl';
    let left = rtl ? b.left : b.right - m.width;
    left = Math.max(8, Math.min(window.innerWidth - m.width - 8, left));
    const below = window.innerHeight - b.bottom;
    const top = below < m.height + 6 + 8 ? b.top - m.height - 6 : b.bottom + 6;
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    $('menuCopy').focus();
  }
  function closeMenu(focusBack) {
    const menu = $('rowMenu');
    if (menu.hidden) return;
    menu.hidden = true;
    if (focusBack && history.menuButton) history.menuButton.focus();
    history.menuRow = null;
  }

  // The toast: one at a time; showing a new one settles the old one, so its waiting work goes on.
  const toastUi = { timer: 0, settle: null, cancel: null };
  function toast(text, { onSettle, onUndo } = {}) {
    settleToast();
    $('toastText').textContent = text;
    $('toastUndo').hidden = !onUndo;
    $('toast').hidden = false;
    toastUi.settle = onSettle || null;
    toastUi.cancel = onUndo || null;
    toastUi.timer = setTimeout(settleToast, onUndo ? 5000 : 1600);
  }
  function settleToast() {
    clearTimeout(toastUi.timer);
    $('toast').hidden = true;
    const settle = toastUi.settle;
    toastUi.settle = null;
    toastUi.cancel = null;
    if (settle) settle();
  }
  function undoToast() {
    clearTimeout(toastUi.timer);
    $('toast').hidden = true;
    const cancel = toastUi.cancel;
    toastUi.settle = null;
    toastUi.cancel = null;
    if (cancel) cancel();
  }

  function deleteRow(row) {
    const node = document.querySelector(`.hrow[data-at="${row.at}"]`);
    if (node) node.classList.add('leaving');
    history.deleting.add(row.at);
    setTimeout(drawHistory, 200);
    toast(t('deleted'), {
      onUndo: () => {
        history.deleting.delete(row.at);
        drawHistory();
      },
      onSettle: async () => {
        try {
          await invoke('history_delete', { at: row.at });
          history.rows = history.rows.filter((r) => r.at !== row.at);
          if (Array.isArray(state.history)) state.history = state.history.filter((r) => r.at !== row.at);
          else state.history = Math.max(0, Number(state.history || 0) - 1);
        } catch (error) {
          note(t('notDeleted', sentence(error)), true);
        }
        history.deleting.delete(row.at);
        drawHistory();
      },
    });
  }

  // Clearing every dictation cannot be undone, so the first click only asks.
  const clearUi = { armed: false, timer: 0 };
  function disarmClear() {
    clearTimeout(clearUi.timer);
    clearUi.armed = false;
    $('historyClear').textContent = t('historyClear');
  }

  function wireHistory() {
    let searchTimer = 0;
    $('histFind').addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        history.search = $('histFind').value.trim();
        loadHistory(false);
      }, 180);
    });
    $('histMore').addEventListener('click', () => loadHistory(true));
    $('historyClear').addEventListener('click', async () => {
      if (!clearUi.armed) {
        clearUi.armed = true;
        $('historyClear').textContent = t('historyClearSure');
        clearUi.timer = setTimeout(disarmClear, 4000);
        return;
      }
      disarmClear();
      await invoke('settings_clear_history').catch(() => {});
      state.history = 0;
      history.rows = [];
      history.next = null;
      drawHistory();
    });
    $('historyKeep').addEventListener('click', async () => {
      if (!(await save({ history: !prefs.history }, 'wHistory'))) return;
      if (!prefs.history) {
        state.history = 0;
        history.rows = [];
        history.next = null;
        drawHistory();
      } else loadHistory(false);
    });
    wireSeg('historyDays', async (v) => {
      if (await save({ historyDays: Number(v) }, 'wHistory')) loadHistory(false);
    });
    $('menuCopy').addEventListener('click', async () => {
      const row = history.menuRow;
      closeMenu();
      if (!row) return;
      try {
        await invoke('settings_copy', { text: row.text });
        toast(t('copied'));
      } catch {
        note(t('notCopied'), true);
      }
    });
    $('menuDel').addEventListener('click', () => {
      const row = history.menuRow;
      closeMenu();
      if (row) deleteRow(row);
    });
    $('rowMenu').addEventListener('keydown', (e) => {
      const items = [$('menuCopy'), $('menuDel')];
      const at = items.indexOf(document.activeElement);
      if (e.key === 'Escape') {
        e.stopPropagation();
        closeMenu(true);
      } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length].focus();
      } else if (e.key === 'Tab') closeMenu();
    });
    document.addEventListener('pointerdown', (e) => {
      if (!e.target.closest('#rowMenu, .more')) closeMenu();
    });
    window.addEventListener('resize', () => closeMenu());
    for (const panel of document.querySelectorAll('.panel')) panel.addEventListener('scroll', () => closeMenu(), { passive: true });
    $('toastUndo').addEventListener('click', undoToast);
    window.addEventListener('pagehide', settleToast);
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) settleToast();
    });
  }

  // ---- Dictionary -------------------------------------------------------------------------------

  function drawWords() {
    const none = words === null;
    setSwitch('fillers', !none && words.removeFillers, none);
    const input = $('wordIn');
    input.disabled = none;
    $('wordAdd').disabled = none;
    input.placeholder = t(none ? 'cloudOff' : 'wordPh');
    const terms = none || !Array.isArray(words.vocabulary) ? [] : words.vocabulary;
    put($('words'), ...terms.map((term) => el('span', { class: 'chip' }, el('span', { dir: 'auto', text: term }),
      el('button', { type: 'button', 'aria-label': t('wordRemove', term), title: t('wordRemove', term), text: '×', onclick: () => saveCloud({ vocabulary: terms.filter((x) => x !== term) }, 'wVocab') }))));
    $('wordsEmpty').textContent = none ? t('cloudOff') : terms.length ? '' : t('wordsEmptyT');
  }

  async function saveCloud(change, subject) {
    if (words === null) return false;
    const kept = words;
    words = { ...words, ...change };
    drawWords();
    try {
      const answer = await invoke('settings_words_set', { settings: words });
      words = answer === null || answer === undefined ? null : answer;
      note('');
      drawWords();
      return true;
    } catch (error) {
      words = kept;
      drawWords();
      note(t('notSaved', t(subject), sentence(error)), true);
      return false;
    }
  }

  let wordNoteTimer = 0;
  function wordNote(text, bad) {
    const line = $('wordNote');
    line.textContent = text;
    line.classList.toggle('bad', !!bad);
    clearTimeout(wordNoteTimer);
    wordNoteTimer = setTimeout(() => {
      line.textContent = '';
    }, 2500);
  }

  function wireWords() {
    $('wordForm').addEventListener('submit', async (e) => {
      e.preventDefault();
      const input = $('wordIn');
      const term = input.value.trim();
      if (!term || words === null) return;
      const terms = Array.isArray(words.vocabulary) ? words.vocabulary : [];
      if (terms.some((x) => String(x).toLowerCase() === term.toLowerCase())) {
        wordNote(t('wordHas'), true);
        return;
      }
      if (await saveCloud({ vocabulary: [...terms, term] }, 'wVocab')) {
        input.value = '';
        wordNote(t('saved'), false);
      }
      input.focus();
    });
    $('fillers').addEventListener('click', () => saveCloud({ removeFillers: !(words && words.removeFillers) }, 'wFillers'));
  }

  async function readWords() {
    if (previewMode) {
      words = { polish: true, removeFillers: true, vocabulary: ['Priya Raman', 'Kubernetes'] };
      drawWords();
      return;
    }
    try {
      const answer = await invoke('settings_words');
      words = answer === null || answer === undefined ? null : answer;
    } catch {
      words = null;
    }
    drawWords();
  }

  // ---- Controls -----------------------------------------------------------------------------------

  function wireSeg(id, choose) {
    const group = $(id);
    const radios = () => [...group.querySelectorAll('[role=radio]')].filter((b) => !b.disabled);
    group.addEventListener('click', (e) => {
      const b = e.target.closest('[role=radio]');
      if (b && !b.disabled && b.getAttribute('aria-checked') !== 'true') choose(b.dataset.v);
    });
    group.addEventListener('keydown', (e) => {
      const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
      if (!step) return;
      e.preventDefault();
      const list = radios();
      const at = list.indexOf(document.activeElement);
      const next = list[(at + step + list.length) % list.length];
      if (!next) return;
      next.focus();
      choose(next.dataset.v);
      const again = [...group.querySelectorAll('[role=radio]')].find((b) => b.dataset.v === next.dataset.v);
      if (again) again.focus();
    });
  }

  function wireControls() {
    $('language').addEventListener('change', (e) => save({ language: e.target.value || null }, 'wLanguage'));
    $('microphone').addEventListener('change', (e) => save({ microphone: e.target.value || null }, 'wMicrophone'));
    $('polish').addEventListener('click', async () => {
      if (!(await save({ polish: !prefs.polish }, 'wPolish'))) return;
      if (words !== null && words.polish !== prefs.polish) saveCloud({ polish: prefs.polish }, 'wPolish');
    });
    wireSeg('theme', chooseTheme);
    $('sounds').addEventListener('click', () => save({ sounds: !prefs.sounds }, 'wSounds'));
    const volume = $('volume');
    volume.addEventListener('input', () => {
      volume.dataset.moving = '1';
      drawVolume(Number(volume.value));
    });
    volume.addEventListener('change', () => {
      delete volume.dataset.moving;
      save({ volume: Number(volume.value) }, 'wVolume');
    });
    wireSeg('pillPlace', (v) => save({ pillTop: v === 'top' }, 'wPill'));
    $('restPill').addEventListener('click', () => save({ restingPill: prefs.restingPill === false }, 'wRestPill'));
    $('preview').addEventListener('click', () => save({ preview: prefs.preview === false }, 'wPreview'));
    wireSeg('motion', (v) => save({ motion: v }, 'wMotion'));
    $('autostart').addEventListener('click', async () => {
      try {
        state.autostart = !!(await invoke('settings_autostart', { on: !state.autostart }));
        note('');
      } catch (error) {
        note(t('autoNotChanged', sentence(error)), true);
      }
      draw();
    });
    $('axGo').addEventListener('click', () => invoke('settings_open', { what: 'accessibility' }).catch((error) => note(t('openFail', sentence(error)), true)));
    $('updatesGo').addEventListener('click', async () => {
      const button = $('updatesGo');
      button.disabled = true;
      $('updateNote').textContent = t('updatesChecking');
      try {
        $('updateNote').textContent = await invoke('settings_check_update');
      } catch (error) {
        $('updateNote').textContent = t('updateFail', sentence(error));
      }
      button.disabled = false;
    });
    for (const link of document.querySelectorAll('[data-open]')) {
      link.addEventListener('click', () => invoke('settings_open', { what: link.dataset.open }).catch((error) => note(t('openFail', sentence(error)), true)));
    }
    $('announceDismiss').addEventListener('click', () => {
      store.set('vorlo.announce', $('announceText').textContent);
      $('announce').hidden = true;
    });
    $('sideMe').addEventListener('click', () => show('general', false));
  }

  function wireWindow() {
    const maxed = async () => {
      const on = query.get('maxed') === '1' || (await windowCommand('is_maximized')) === true;
      document.documentElement.classList.toggle('maxed', on);
      const label = t(on ? 'wRestore' : 'wMaximise');
      $('wMax').title = label;
      $('wMax').setAttribute('aria-label', label);
    };
    for (const [id, key, command] of [['wMin', 'wMinimise', 'minimize'], ['wMax', 'wMaximise', 'toggle_maximize'], ['wClose', 'wClose', 'close']]) {
      const b = $(id);
      b.title = t(key);
      b.setAttribute('aria-label', t(key));
      b.addEventListener('click', async () => {
        await windowCommand(command);
        if (id === 'wMax') maxed();
      });
    }
    const strip = $('strip');
    strip.addEventListener('mousedown', (e) => {
      if (e.button === 0 && !e.target.closest('button') && e.detail === 1) windowCommand('start_dragging');
    });
    strip.addEventListener('dblclick', (e) => {
      if (!e.target.closest('button')) windowCommand('toggle_maximize').then(maxed);
    });
    let resizeTimer = 0;
    window.addEventListener('resize', () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(maxed, 60);
    });
    maxed();
  }

  function onFocus() {
    if (!state) return;
    loadStats();
    if (accountAt > 0 && (accountDue || Date.now() - accountAt > STALE_MS)) {
      accountDue = false;
      loadAccount(true);
    }
  }

  // ---- Start-up -----------------------------------------------------------------------------------

  function start() {
    for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
    themeChoice = ['system', 'light', 'dark'].includes(query.get('theme')) ? query.get('theme')
      : ['system', 'light', 'dark'].includes(store.get('vorlo.theme')) ? store.get('vorlo.theme') : 'system';
    applyTheme();
    darkQuery.addEventListener('change', () => {
      applyTheme();
      draw();
    });
    motionQuery.addEventListener('change', draw);
    if (/mac/i.test(navigator.platform) || query.get('os') === 'mac') document.documentElement.classList.add('mac');
    wireWindow();
    buildTabs();
    show(decodeURIComponent(location.hash.slice(1)), false);
    window.addEventListener('hashchange', () => show(decodeURIComponent(location.hash.slice(1)), false));
    wireControls();
    wireKeys();
    wireHistory();
    wireWords();
    document.addEventListener('contextmenu', (e) => {
      if (!e.target.closest('input, textarea')) e.preventDefault();
    });
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', () => {
      stopRecording(true);
      closeMenu();
    });
    listen('hotkeys:rec', onRecStep);
    listen('hotkeys:view', (v) => {
      if (v && typeof v === 'object') {
        view = v;
        drawKeys();
      }
    });
    // A microphone plugged in or out while the window is open: the list follows.
    listen('microphones:changed', (names) => {
      if (!state || !Array.isArray(names)) return;
      state.microphones = names.filter((n) => typeof n === 'string');
      draw();
    });
    listen('stats:changed', (s) => {
      if (!s || typeof s !== 'object') return;
      stats = s;
      drawHome();
      if (account || accountFailed) drawMeter();
      if (state && typeof state.history === 'number' && prefs && prefs.history) state.history += 1;
      if (!history.search) loadHistory(false);
    });
    readWords();
    if (!previewMode) {
      invoke('hotkeys_clashes').then((list) => {
        clashes = Array.isArray(list) ? list : [];
        drawCards();
      }, () => {});
    }
    drawHome();
    load();
  }

  window.vexoSettingsShow = (section) => show(section, false);
  window.vexoSettingsChanged = () => {
    endSignIn();
    load();
  };

  start();
})();
