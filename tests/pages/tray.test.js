// The tray panel page in its 308 px window, against recorded tray states: every state drawn (text
// and enablement, not pixels), the redraw on `tray:state`, the actions it sends, its keys, the
// opening count behind the hint, its preview mode, and the height the program's size reporter
// sends as the content grows and shrinks. Each drawn state is saved as a screenshot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launch, screenshot } = require('./lib/browser');
const { manifest } = require('./lib/assets');

let browser;
test.before(async () => {
  browser = await launch();
});
test.after(async () => {
  await browser?.close();
});

const WINDOW = { width: 308, height: 440 };
const BASE = {
  signedIn: true, email: 'sam@example.com', plan: 'Free', off: null, listening: false, offline: false, saved: 0,
  words: { limit: 2000, used: 640 }, weekWords: 640, top: false, from: 'tray',
  keys: { dictate: ['Ctrl', 'Win'], toggle: ['Ctrl', 'Alt', 'Space'], pasteLast: ['Alt', 'Shift', 'V'], double: false },
};
const state = (changes = {}) => ({ ...BASE, ...changes });
const SIGNED_OUT = state({ signedIn: false, email: null, plan: null, words: null, weekWords: 0 });

// Local storage is shared by every page of the browser: each test starts from none.
const FRESH = 'try { localStorage.clear(); } catch {}';

// The card comes in scaled down a little (a busy machine can catch it so): what is measured and
// saved is the card at rest.
const atRest = (page) => page.evaluate(() => Promise.allSettled(document.querySelector('#card').getAnimations().map((a) => a.finished)));

async function openTray(tray, { query = '', scripts = [FRESH], rejections, bridge = true } = {}) {
  const page = await browser.open('tray.html', {
    label: 'tray', viewport: WINDOW, query, scripts, rejections, bridge,
    answers: rejections ? { tray_action: null, tray_size: null } : { tray_state: tray, tray_action: null, tray_size: null },
  });
  await page.waitForFunction(() => document.querySelector('#actions').children.length > 0);
  await atRest(page);
  return page;
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const shown = (page, selector) => page.locator(selector).isVisible();
// Each row: its `what`, label, key caps and whether it can be chosen; separators as "---".
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#actions > *')].map((n) => n.tagName === 'HR' ? '---'
  : [n.dataset.what, n.querySelector('.label').textContent, [...n.querySelectorAll('kbd')].map((k) => k.textContent).join('+'), n.disabled ? 'disabled' : 'on', n.className].join(' | ')));
const sent = (page, command = 'tray_action') => page.evaluate((c) => window.__vexoFake.calls.filter((x) => x.command === c).map((x) => x.args), command);
const noProblems = (page) => assert.deepEqual(page.problems, []);

test('each tray state is drawn, light and dark', async () => {
  const cases = [
    ['signed-in', state(), {
      notice: null, tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free',
      rows: ['dictate | Start dictating | Ctrl+Alt+Space | on | row em', 'paste_last | Paste last dictation | Alt+Shift+V | on | row', '---',
        'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['signed-out', SIGNED_OUT, {
      notice: null, tile: null, saved: null, chip: null,
      rows: ['signin | Sign in to Vorlo |  | on | row em', '---', 'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['listening', state({ listening: true }), {
      notice: null, tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free',
      rows: ['dictate | Stop and type | Ctrl+Alt+Space | on | row em live', 'paste_last | Paste last dictation | Alt+Shift+V | on | row', '---',
        'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['offline', state({ offline: true, saved: 2 }), {
      notice: 'You are offline. 2 saved to send when you are back.', tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free',
      rows: ['dictate | Start dictating | Ctrl+Alt+Space | on | row em', 'paste_last | Paste last dictation | Alt+Shift+V | on | row', '---',
        'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['online-saved', state({ saved: 3 }), {
      notice: null, tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free',
      rows: ['dictate | Start dictating | Ctrl+Alt+Space | on | row em', 'paste_last | Paste last dictation | Alt+Shift+V | on | row',
        'send_saved | Send 3 saved |  | on | row', '---', 'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['offline-nothing-saved', state({ offline: true }), {
      notice: 'You are offline. Your words are kept until you are back.', tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free',
    }],
    ['self-off', state({ off: 'self_off' }), {
      notice: 'Dictation is off. Turn it on in Settings.', tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free', warn: true,
      rows: ['dictate | Start dictating | Ctrl+Alt+Space | disabled | row em', 'paste_last | Paste last dictation | Alt+Shift+V | on | row', '---',
        'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['org-off', state({ off: 'policy' }), {
      notice: 'Your organization turned dictation off.', tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free', warn: true, hint: null,
    }],
    ['out', state({ words: { limit: 2000, used: 2000 }, weekWords: 2000 }), {
      notice: 'You have used this week’s words. They come back next week, or upgrade to keep dictating now.See plans',
      tile: '2,000 of 2,000', saved: 'About 37 min saved', chip: 'Free',
      rows: ['dictate | Start dictating | Ctrl+Alt+Space | on | row', 'paste_last | Paste last dictation | Alt+Shift+V | on | row', '---',
        'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['pro', state({ plan: 'Pro', words: null, weekWords: 18640 }), {
      notice: null, tile: '18,640 words this week', saved: 'About 5.7 h saved', chip: 'Pro', chipHigh: true,
    }],
    ['from-pill', state({ from: 'pill', top: true }), {
      notice: null, tile: '640 of 2,000', saved: 'About 12 min saved', chip: 'Free',
      rows: ['dictate | Start dictating | Ctrl+Alt+Space | on | row em', 'paste_last | Paste last dictation | Alt+Shift+V | on | row', '---',
        'rest_hide | Hide the pill when not in use |  | on | row', 'settings | Settings |  | on | row', 'quit | Quit Vorlo |  | on | row'],
    }],
    ['first-words', state({ words: { limit: 2000, used: 0 }, weekWords: 0 }), {
      notice: null, tile: '0 of 2,000', saved: 'Say your first words', chip: 'Free',
    }],
  ];
  for (const theme of ['light', 'dark']) {
    for (const [name, tray, want] of cases) {
      const page = await openTray(tray, { query: `?theme=${theme}` });
      await page.evaluate(() => document.fonts.ready);
      const label = `${name} (${theme})`;
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark', label);
      assert.equal(await shown(page, '#notice') ? await text(page, '#notice') : null, want.notice, label);
      if (want.warn !== undefined) assert.equal(await page.evaluate(() => document.querySelector('#notice').classList.contains('warn')), want.warn, label);
      assert.equal(await shown(page, '#week') ? (await text(page, '.tile-num')).replace(/\s+/g, ' ').trim() : null, want.tile, label);
      assert.equal(await shown(page, '#week') ? await text(page, '#savedLine') : null, want.saved, label);
      assert.equal(await shown(page, '#plan') ? await text(page, '#plan') : null, want.chip, label);
      if (want.chipHigh) assert.equal(await page.evaluate(() => document.querySelector('#plan').classList.contains('hi')), true, label);
      if (want.rows) assert.deepEqual(await rows(page), want.rows, label);
      if (want.hint === null) assert.equal(await shown(page, '#hint'), false, label);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('top')), !!tray.top, label);
      // The card keeps to its 292 px inside the 308 px window.
      // Layout may land a hair off a whole pixel (sub-pixel rounding of the page's units).
      const cardWidth = await page.evaluate(() => document.querySelector('#card').getBoundingClientRect().width);
      assert.ok(Math.abs(cardWidth - 292) < 0.5, `${label}: card width ${cardWidth}`);
      noProblems(page);
      await screenshot(page, `tray-${name}-${theme}`);
      await page.close();
    }
  }
});

test('the week tile with a limit: the bar, the tooltip and the hidden label', async () => {
  const page = await openTray(state());
  assert.equal(await page.evaluate(() => document.querySelector('#fill').style.width), '32%');
  assert.equal(await page.getAttribute('#week', 'title'), '1,360 of 2,000 words left this week');
  assert.equal(await text(page, '#weekLabel'), '1,360 of 2,000 words left this week');
  assert.equal(await page.getAttribute('#name', 'title'), 'sam@example.com');
  // Without a limit: no bar, no tooltip.
  await page.evaluate((s) => window.__vexoFake.emit('tray:state', s), state({ words: { limit: null, used: 5 }, weekWords: 90 }));
  assert.equal(await text(page, '.tile-num b'), '90');
  assert.equal(await shown(page, '#bar'), false);
  assert.equal(await page.getAttribute('#week', 'title'), null);
  assert.equal(await text(page, '#weekLabel'), 'This week');
  // A typing speed of the person's own changes the time saved.
  await page.evaluate(() => localStorage.setItem('vorlo.typingWpm', '20'));
  await page.evaluate((s) => window.__vexoFake.emit('tray:state', s), state());
  assert.equal(await text(page, '#savedLine'), 'About 28 min saved');
  await page.close();
});

test('texts from the state are shown as text, never as markup', async () => {
  const page = await openTray(state({ plan: '<img src=x onerror="window.hit=1">Pro', keys: { ...BASE.keys, toggle: ['<b>Ctrl</b>'] } }));
  assert.equal(await text(page, '#plan'), '<img src=x onerror="window.hit=1">Pro');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#card img').length), 1);
  assert.equal(await page.evaluate(() => document.querySelector('[data-what=dictate] kbd').textContent), '<b>Ctrl</b>');
  assert.equal(await page.evaluate(() => window.hit), undefined);
  await page.close();
});

test('tray:state redraws the page, and a failing tray_state draws the signed-out look', async () => {
  const page = await openTray(SIGNED_OUT);
  assert.deepEqual((await rows(page)).map((r) => r.split(' | ')[0]), ['signin', '---', 'settings', 'quit']);
  await page.evaluate((s) => window.__vexoFake.emit('tray:state', s), state({ listening: true }));
  assert.equal(await text(page, '[data-what=dictate] .label'), 'Stop and type');
  // An event without a payload changes nothing.
  await page.evaluate(() => window.__vexoFake.emit('tray:state', null));
  assert.equal(await text(page, '[data-what=dictate] .label'), 'Stop and type');
  await page.close();

  const failing = await openTray(null, { rejections: { tray_state: 'the state could not be read' } });
  assert.deepEqual((await rows(failing)).map((r) => r.split(' | ')[0]), ['signin', '---', 'settings', 'quit']);
  assert.equal(await shown(failing, '#week'), false);
  await screenshot(failing, 'tray-state-failed');
  await failing.close();
});

test('every choice is sent as tray_action, Esc sends close, disabled rows send nothing', async () => {
  const page = await openTray(state({ saved: 2, from: 'pill', words: { limit: 2000, used: 2000 } }));
  for (const what of ['home', 'upgrade', 'dictate', 'paste_last', 'send_saved', 'rest_hide', 'settings', 'quit']) {
    await page.click(`[data-what=${what}]`);
  }
  await page.keyboard.press('Escape');
  assert.deepEqual((await sent(page)).map((a) => a.what), ['home', 'upgrade', 'dictate', 'paste_last', 'send_saved', 'rest_hide', 'settings', 'quit', 'close']);
  // An error of tray_action is ignored.
  assert.deepEqual(page.problems, []);
  await page.close();

  const off = await openTray(state({ off: 'policy' }));
  await off.click('[data-what=dictate]', { force: true });
  assert.deepEqual(await sent(off), []);
  // The page's own context menu never opens.
  assert.equal(await off.evaluate(() => document.querySelector('#card').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))), false);
  await off.close();
});

test('arrow keys walk the enabled choices in order and wrap around', async () => {
  const page = await openTray(state({ off: 'self_off', saved: 0 }));
  const focused = () => page.evaluate(() => document.activeElement?.dataset?.what ?? null);
  const order = [];
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('ArrowDown');
    order.push(await focused());
  }
  // The tile, then the rows; the disabled "dictate" is skipped.
  assert.deepEqual(order, ['home', 'paste_last', 'settings', 'quit', 'home']);
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'quit');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'quit');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await page.close();
});

test('the hint comes with the first eight openings, and back when storage is cleared', async () => {
  const page = await openTray(state({ keys: { ...BASE.keys, double: true } }), { scripts: [FRESH] });
  const hint = async () => (await shown(page, '#hint')) ? (await text(page, '#hint')) : null;
  for (let opening = 1; opening <= 8; opening++) {
    await page.evaluate(() => window.vexoTrayShown());
    await page.waitForFunction((n) => localStorage.getItem('vorlo.trayOpened') === String(n), opening);
    await page.waitForFunction(() => !document.querySelector('#hint').hidden);
    assert.equal(await hint(), 'Tap CtrlWin twice to talk.');
  }
  await screenshot(page, 'tray-hint');
  await page.evaluate(() => window.vexoTrayShown());
  await page.waitForFunction(() => document.querySelector('#hint').hidden);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorlo.trayOpened')), '9');
  await page.evaluate(() => localStorage.clear());
  await page.evaluate(() => window.vexoTrayShown());
  await page.waitForFunction(() => !document.querySelector('#hint').hidden);
  // Each showing loads the state again.
  assert.equal((await sent(page, 'tray_state')).length, 11);
  // An unreadable count is a count of 0; the holding form of the hint.
  await page.evaluate(() => localStorage.setItem('vorlo.trayOpened', 'many'));
  await page.evaluate((s) => window.__vexoFake.emit('tray:state', s), state());
  assert.equal(await hint(), 'Hold CtrlWin and speak. Let go to type.');
  await page.close();
});

test('key caps on a Mac', async () => {
  const page = await openTray(state(), { query: '?os=mac' });
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-what=dictate] kbd')].map((k) => k.textContent).join(' ')), '⌃ ⌥ Space');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#hint kbd')].map((k) => k.textContent).join(' ')), '⌃ ⌘');
  await page.close();
});

test('outside the program the page draws the sample the query names and sends nothing', async () => {
  for (const [sample, first] of [['signed-in', 'dictate'], ['signed-out', 'signin'], ['listening', 'dictate'], ['pro', 'dictate'], ['nonsense', 'dictate']]) {
    const page = await browser.open('tray.html', { label: 'tray', viewport: WINDOW, bridge: false, query: `?sample=${sample}` });
    await page.waitForFunction(() => document.querySelector('#actions').children.length > 0);
    await atRest(page);
    assert.equal(await page.evaluate(() => document.querySelector('#actions [data-what]').dataset.what), first, sample);
    await page.click('[data-what=settings]');
    noProblems(page);
    await screenshot(page, `tray-preview-${sample}`);
    await page.close();
  }
});

test('the size reporter the program injects sends the body height, shrinking as well as growing', async () => {
  const page = await openTray(state());
  assert.equal(await page.evaluate((script) => {
    (0, eval)(script);
    return window.__vexoFake.calls.filter((c) => c.command === 'tray_size').length;
  }, manifest.trayShown), 1);
  const heights = () => sent(page, 'tray_size').then((calls) => calls.map((c) => c.height));
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'tray_size'));
  const [first] = await heights();
  const body = await page.evaluate(() => document.body.getBoundingClientRect().height);
  assert.equal(first, body);
  assert.ok(first < 440, `the content (${first}) is shorter than the window`);
  // More rows: taller; then the signed-out look: shorter than both. (The observer also reports
  // once as it starts watching, with the same height.)
  const last = () => page.evaluate(() => window.__vexoFake.calls.filter((c) => c.command === 'tray_size').at(-1).args.height);
  await page.evaluate((s) => window.__vexoFake.emit('tray:state', s), state({ saved: 2, from: 'pill', off: 'self_off' }));
  await page.waitForFunction((h) => window.__vexoFake.calls.filter((c) => c.command === 'tray_size').at(-1).args.height > h, first);
  const grown = await last();
  await page.evaluate((s) => window.__vexoFake.emit('tray:state', s), SIGNED_OUT);
  await page.waitForFunction((h) => window.__vexoFake.calls.filter((c) => c.command === 'tray_size').at(-1).args.height < h, first);
  assert.equal(await last(), await page.evaluate(() => document.body.getBoundingClientRect().height));
  assert.ok(grown > first);
  // Shown again: the page's hook runs, the reporter is not installed twice (installing reports
  // at once, from inside the script).
  const reportsWhileRunning = await page.evaluate((script) => {
    const count = () => window.__vexoFake.calls.filter((c) => c.command === 'tray_size').length;
    const before = count();
    (0, eval)(script);
    return count() - before;
  }, manifest.trayShown);
  assert.equal(reportsWhileRunning, 0);
  await page.waitForFunction(() => window.__vexoFake.calls.filter((c) => c.command === 'tray_state').length >= 2);
  await page.close();
});
