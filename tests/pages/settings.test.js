// The settings page in the browser, against recorded command answers (or its own sample data when
// the bridge is missing): every section drawn, the saves and their previews, the account card,
// the keys chooser and recorder, history paging, search and delete, and the dictionary.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { launch, sharedBrowser, screenshot } = require('./lib/browser');

const browser = sharedBrowser(test);

const PREFS = { microphone: null, language: null, polish: true, sounds: true, history: true, volume: 70, pillTop: false, preview: true, motion: 'system', historyDays: 7, restingPill: true };
const STATE = { version: '1.0.5', os: 'windows', prefs: PREFS, microphones: ['Studio Mic', 'Laptop Mic'], autostart: true, autostartNote: null, history: 3, site: 'https://www.vexo.test', accessibility: true };
const CHOICES = {
  os: 'windows',
  hold: [['Ctrl+Super', ['Ctrl', 'Win']], ['RightCtrl', ['Right Ctrl']], ['Ctrl', ['Ctrl']], ['Ctrl+Shift+Space', ['Ctrl', 'Shift', 'Space']]],
  toggle: ['Ctrl', 'Alt', 'Space'],
  pasteLast: ['Ctrl', 'Alt', 'V'],
  toggleChoices: [['Ctrl+Alt+Space', ['Ctrl', 'Alt', 'Space']]],
  pasteChoices: [['Ctrl+Alt+V', ['Ctrl', 'Alt', 'V']]],
};
const row = (action, chord, caps, extra = {}) => ({ action, chord, caps, locked: false, off: null, ...extra });
const VIEW = { os: 'windows', pairs: true, rows: [row('dictate', 'Ctrl+Super', ['Ctrl', 'Win']), row('toggle', 'Ctrl+Alt+Space', ['Ctrl', 'Alt', 'Space']), row('pasteLast', 'Ctrl+Alt+V', ['Ctrl', 'Alt', 'V'])] };
const ACCOUNT = { signedIn: true, email: 'sam@example.com', plan: 'Free', words: { used: 640, limit: 2000, resetsAt: null }, off: null, limited: true, planId: 'free', status: null, renewsAt: null, ending: null, plansOpen: true, managed: null, announcement: null, offline: false };
const STATS = {
  today: 412,
  week: ['2026-12-07', '2026-12-08', '2026-12-09', '2026-12-10', '2026-12-11', '2026-12-12', '2026-12-13'].map((day, i) => ({ day, words: [320, 0, 780, 540, 1210, 260, 412][i] })),
  weekWords: 3522, lastWeekWords: 2890, total: 18640, streak: 3, bestDay: { day: '2026-12-11', words: 1210 }, activeDays: 21, sessionsToday: 9, firstUsedAt: null,
};
const WORDS = { polish: true, removeFillers: false, vocabulary: ['Kubernetes'] };

function answers(extra = {}) {
  return {
    settings_state: STATE, hotkeys_choices: CHOICES, hotkeys_view: VIEW, hotkeys_clashes: [], settings_account: ACCOUNT,
    stats_get: STATS, history_page: { items: [], next: null }, settings_words: WORDS, settings_set: null, pill_preview: null,
    ...extra,
  };
}

// Local storage is shared by every page of the browser: each test starts from none.
const FRESH = 'try { localStorage.clear(); } catch {}';

async function open(options = {}, where = browser) {
  const page = await where.open('settings.html', {
    label: 'settings', viewport: { width: 900, height: 660 }, ...options, answers: answers(options.answers), scripts: [FRESH, ...(options.scripts || [])],
  });
  await page.waitForFunction(() => document.getElementById('version').textContent !== '' || document.getElementById('note').textContent !== '');
  return page;
}
// The page clock belongs to the whole browser, so a test that stops it gets a browser of its own.
async function openWithClock(options) {
  const own = await launch();
  const page = await open({ ...options, clock: true }, own);
  page.done = () => own.close();
  return page;
}
const calls = (page, command) => page.evaluate((c) => window.__vexoFake.calls.filter((x) => x.command === c).map((x) => x.args), command);
const text = (page, selector) => page.locator(selector).innerText();
const noProblems = (page) => assert.deepEqual(page.problems, []);

test('every section is drawn from the answers, light and dark', async () => {
  for (const theme of ['light', 'dark']) {
    const page = await open({ query: `?theme=${theme}` });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    for (const section of ['home', 'general', 'keys', 'dictation', 'dictionary', 'history', 'appearance', 'about']) {
      await page.click(`#tab-${section}`);
      assert.equal(await page.locator(`#panel-${section}`).isVisible(), true);
      await screenshot(page, `settings-${section}-${theme}`);
    }
    // Every text of the page comes from its own table: no element shows a key in its place.
    const untranslated = await page.evaluate(() => [...document.querySelectorAll('[data-t]')].filter((n) => n.textContent === n.dataset.t).map((n) => n.dataset.t));
    assert.deepEqual(untranslated, []);
    assert.equal(await text(page, '#version'), 'Version 1.0.5');
    assert.equal(await page.locator('#microphone option').first().innerText(), 'System default (Studio Mic)');
    assert.equal(await page.locator('#language option').count(), 28);
    noProblems(page);
    await page.close();
  }
});

test('preview mode draws sample data without the bridge', async () => {
  const cases = [
    ['', '#account', /sam@example.com/],
    ['?sample=signed-out', '#account', /Not signed in/],
    ['?sample=error', '#account', /Your account could not be loaded\./],
    ['?sample=full', '#sideMe', /None left this week/],
  ];
  for (const [query, selector, expected] of cases) {
    const page = await browser.open('settings.html', { label: 'settings', bridge: false, query: `${query}#general`, viewport: { width: 900, height: 660 } });
    await page.waitForFunction((s) => document.querySelector(s).innerText.trim() !== '' && !document.querySelector('#account[aria-busy]'), selector);
    assert.match(await text(page, selector), expected, query);
    if (!query) {
      await page.click('#tab-home');
      assert.match(await text(page, '.tile.hero'), /1h 5min/);
      assert.match(await text(page, '.tile.hero'), /3,522 words spoken, not typed\. About a lunch break\./);
      await screenshot(page, 'settings-preview-home');
    }
    noProblems(page);
    await page.close();
  }
});

test('sections follow the fragment, the tabs and the keyboard', async () => {
  const page = await open({ query: '#keys' });
  assert.equal(await text(page, '#title'), 'Keys');
  await page.focus('#tab-keys');
  const steps = [['ArrowDown', 'Dictation'], ['ArrowUp', 'Keys'], ['End', 'About'], ['ArrowRight', 'Home'], ['ArrowLeft', 'About'], ['Home', 'Home']];
  for (const [key, title] of steps) {
    await page.keyboard.press(key);
    assert.equal(await text(page, '#title'), title, key);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-selected')), 'true');
  }
  await page.evaluate(() => window.vexoSettingsShow('history'));
  assert.equal(await text(page, '#title'), 'History');
  await page.evaluate(() => { location.hash = 'nothing'; });
  await page.waitForFunction(() => document.getElementById('title').textContent === 'Home');
  noProblems(page);
  await page.close();
});

test('saving: one set when the volume is let go, previews by change, rollback on refusal', async () => {
  const page = await open({ query: '#appearance' });
  await page.evaluate(() => {
    const v = document.getElementById('volume');
    for (const n of [60, 50, 40]) {
      v.value = n;
      v.dispatchEvent(new Event('input'));
    }
  });
  assert.equal((await calls(page, 'settings_set')).length, 0);
  assert.equal(await text(page, '#volumeOut'), '40%');
  await page.evaluate(() => document.getElementById('volume').dispatchEvent(new Event('change')));
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'pill_preview'));
  assert.equal((await calls(page, 'settings_set'))[0].prefs.volume, 40);
  assert.deepEqual(await calls(page, 'pill_preview'), [{ kind: 'sound' }]);

  // Sounds off asks no preview; the pill's place asks "position".
  await page.click('#sounds');
  await page.waitForFunction(() => window.__vexoFake.calls.filter((c) => c.command === 'settings_set').length === 2);
  await page.click('#pillPlace [data-v=top]');
  await page.waitForFunction(() => window.__vexoFake.calls.filter((c) => c.command === 'pill_preview').length === 2);
  assert.deepEqual((await calls(page, 'pill_preview')).map((a) => a.kind), ['sound', 'position']);
  assert.equal(await page.locator('#volume').isDisabled(), true);

  await page.evaluate(() => window.__vexoFake.reject('settings_set', 'the disk is full'));
  await page.click('#sounds');
  await page.waitForFunction(() => !document.getElementById('note').hidden);
  assert.equal(await text(page, '#note'), 'Sounds was not saved. the disk is full. Try again.');
  assert.equal(await page.locator('#sounds').getAttribute('aria-checked'), 'false');
  noProblems(page);
  await page.close();
});

test('a saved microphone that is not connected stays chosen, named as missing', async () => {
  const page = await open({ query: '#dictation', answers: { settings_state: { ...STATE, prefs: { ...PREFS, microphone: 'USB Headset' } } } });
  assert.equal(await page.locator('#microphone').inputValue(), 'USB Headset');
  assert.equal(await page.locator('#microphone option:checked').innerText(), 'USB Headset (not connected)');
  const empty = await open({ query: '#dictation', answers: { settings_state: { ...STATE, microphones: [] } } });
  assert.deepEqual(await empty.locator('#microphone option').allInnerTexts(), ['No microphone found']);
  await page.close();
  await empty.close();
});

test('home figures from the statistics', async () => {
  const cases = [
    { name: 'no statistics', stats: null, hero: ['0min', 'Your time back shows here after your first words.'], best: /0 words\s+Your best day shows here\./, next: /100 words to 100/ },
    { name: 'a week of words', stats: STATS, hero: ['1h 5min', '3,522 words spoken, not typed. About a lunch break.'], best: /1,210 words/, next: /6,360 words to 25,000/ },
    { name: 'an hour is worth 50', stats: STATS, worth: 50, hero: ['1h 5min', 'Worth about $54 of your time, at $50 an hour. About a lunch break.'] },
    { name: 'typing as fast as speaking', stats: STATS, wpm: 150, hero: ['0min'] },
  ];
  for (const c of cases) {
    const scripts = [`try { ${c.worth ? `localStorage.setItem('vorlo.hourWorth', '${c.worth}');` : ''} ${c.wpm ? `localStorage.setItem('vorlo.typingWpm', '${c.wpm}');` : ''} } catch {}`];
    const page = await open({ answers: { stats_get: c.stats }, scripts });
    await page.waitForFunction(() => window.__vexoFake.calls.some((x) => x.command === 'stats_get'));
    const hero = (await text(page, '.tile.hero')).replace(/\s+/g, ' ');
    for (const part of c.hero) assert.ok(hero.replace(/ /g, '').includes(part.replace(/ /g, '')), `${c.name}: ${hero}`);
    if (c.best) assert.match(await text(page, '.tile.best'), c.best, c.name);
    if (c.next) assert.match(await text(page, '.tile.next'), c.next, c.name);
    if (!c.stats) assert.match(await text(page, '.tile.week'), /Your first week\./);
    noProblems(page);
    await page.close();
  }
});

test('the account card and its one action', async () => {
  const cases = [
    { name: 'signed out', account: { signedIn: false }, shows: /Not signed in/, action: null },
    { name: 'free, plans not open', account: { ...ACCOUNT, plansOpen: false }, shows: /Plans open soon\.$/m, action: null },
    { name: 'free', account: ACCOUNT, shows: /2,000 words every week\./, action: ['Upgrade', true], meter: ['640', 'of 2,000 words'] },
    { name: 'no weekly limit', account: { ...ACCOUNT, plan: 'Team', planId: 'team', limited: false, words: { used: 5000 } }, shows: /Unlimited[\s\S]*No weekly limit on your account\./, action: ['Manage plan', false], meter: ['5,000', 'words this week'] },
    // A limit in the words of an account without a weekly limit is not drawn.
    { name: 'no weekly limit, words with a limit', account: { ...ACCOUNT, plan: 'Free', planId: 'free', limited: false, words: { used: 5000, limit: 2000 } }, shows: /^(?![\s\S]*2,000)[\s\S]*Unlimited[\s\S]*No weekly limit on your account\./, action: ['Manage plan', false], meter: ['5,000', 'words this week'] },
    { name: 'past due', account: { ...ACCOUNT, status: 'past_due' }, shows: /Your last payment failed/, action: ['Update card', true] },
    { name: 'organisation off', account: { ...ACCOUNT, off: 'policy' }, shows: /Your organization turned it off/, action: ['Upgrade', true] },
  ];
  for (const c of cases) {
    const page = await open({ query: '#general', answers: { settings_account: c.account } });
    await page.waitForFunction(() => !document.getElementById('account').hasAttribute('aria-busy') && document.getElementById('account').innerText.trim());
    assert.match(await text(page, '#account'), c.shows, c.name);
    const action = page.locator('#planAction');
    if (!c.action) assert.equal(await action.count(), 0, c.name);
    else {
      assert.equal(await action.innerText(), c.action[0], c.name);
      assert.equal(await action.evaluate((b) => b.classList.contains('primary')), c.action[1], c.name);
    }
    if (c.meter) {
      assert.deepEqual([await text(page, '#meNum'), await text(page, '#meOf')], c.meter, c.name);
      assert.equal(await page.locator('#meBar').isHidden(), c.meter[1] === 'words this week', c.name);
    }
    noProblems(page);
    await page.close();
  }
  // Upgrade asks for checkout of the pro plan.
  const page = await open({ query: '#general', answers: { plan_checkout: null } });
  await page.click('#planAction');
  await page.waitForFunction(() => window.__vexoFake.calls.some((x) => x.command === 'plan_checkout'));
  assert.deepEqual(await calls(page, 'plan_checkout'), [{ plan: 'pro' }]);
  await page.close();
});

test('the sign-in button waits until the program reports the attempt over', async () => {
  const page = await open({ query: '#general', answers: { settings_account: { signedIn: false }, settings_sign_in: null } });
  await page.click('#signIn');
  const waiting = async (why) => {
    assert.equal(await page.locator('#signIn').isDisabled(), true, why);
    assert.equal(await text(page, '#signIn'), 'Waiting for your browser', why);
  };
  await waiting('clicked');
  // The window gets the focus back while the browser is still open: the statistics are read
  // again (the meter drawn anew), as they are when new statistics arrive.
  const before = (await calls(page, 'stats_get')).length;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction((n) => window.__vexoFake.calls.filter((x) => x.command === 'stats_get').length > n, before);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  await waiting('after the focus came back');
  await page.evaluate((s) => window.__vexoFake.emit('stats:changed', s), { ...STATS, today: 413 });
  await waiting('after the card was drawn again');
  assert.equal((await calls(page, 'settings_sign_in')).length, 1);
  // The sign-in was refused: the program reloads the page, the same signed-out account comes back.
  await page.evaluate(() => window.vexoSettingsChanged());
  await page.waitForFunction(() => !document.getElementById('signIn').disabled);
  assert.equal(await text(page, '#signIn'), 'Sign in');
  // A sign-in the program would not start ends at once.
  await page.evaluate(() => window.__vexoFake.reject('settings_sign_in', 'no'));
  await page.click('#signIn');
  await page.waitForFunction(() => !document.getElementById('signIn').disabled);
  noProblems(page);
  await page.close();
});

// The first click on a window that was not focused: its press gives the window the focus, whose
// statistics arrive before the button is let go. The button under the pointer stays the same one,
// and the click signs in.
test('the click that gives the window the focus signs in', async () => {
  const page = await open({ query: '#general', answers: { settings_account: { signedIn: false }, settings_sign_in: null } });
  await page.waitForSelector('#signIn');
  const box = await page.locator('#signIn').boundingBox();
  await page.evaluate(() => { document.getElementById('signIn').dataset.pressed = 'yes'; });
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const before = (await calls(page, 'stats_get')).length;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction((n) => window.__vexoFake.calls.filter((x) => x.command === 'stats_get').length > n, before);
  await page.evaluate((s) => window.__vexoFake.emit('stats:changed', s), { ...STATS, today: 413 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  assert.equal(await page.evaluate(() => document.getElementById('signIn').dataset.pressed), 'yes');
  await page.mouse.up();
  await page.waitForFunction(() => window.__vexoFake.calls.some((x) => x.command === 'settings_sign_in'));
  assert.equal(await text(page, '#signIn'), 'Waiting for your browser');
  noProblems(page);
  await page.close();
});

test('keys: a preset is checked then set, recorded keys replace the chosen card, undo restores', async () => {
  const page = await openWithClock({ query: '#keys' });
  await page.evaluate(() => {
    const rows = (chord, caps) => ({ os: 'windows', pairs: true, rows: [{ action: 'dictate', chord, caps, locked: false, off: null }] });
    window.__vexoFake.answer('hotkeys_check', () => ({ ok: true, reason: null, suggestion: [], warning: null }));
    window.__vexoFake.answer('hotkeys_set', (a) => rows(a.chord, a.chord.split('+')));
    window.__vexoFake.answer('hotkeys_record', null);
  });
  await page.click('#chg-dictate');
  assert.equal(await text(page, '#chg-dictate'), 'Close');
  await page.click('.keycard[data-chord="RightCtrl"]');
  await page.waitForFunction(() => document.getElementById('keyNote').innerText.includes('Set. Try them now.'));
  const sent = await page.evaluate(() => window.__vexoFake.calls.filter((c) => c.command.startsWith('hotkeys_') && c.command !== 'hotkeys_clashes' && c.command !== 'hotkeys_view' && c.command !== 'hotkeys_choices'));
  assert.deepEqual(sent.map((c) => [c.command, c.args.chord]), [['hotkeys_check', 'RightCtrl'], ['hotkeys_set', 'RightCtrl']]);

  // Undo within 5 s puts the earlier keys back and offers no further undo.
  await page.click('#keyUndo');
  await page.waitForFunction(() => document.getElementById('keyNote').innerText.includes('Back to the usual keys.'));
  assert.equal((await calls(page, 'hotkeys_set')).at(-1).chord, 'Ctrl+Super');
  assert.equal(await page.locator('#keyUndo').count(), 0);
  await page.clock.runFor(3100);
  assert.equal(await page.locator('#keyNote').isHidden(), true);

  // Recording onto the third card: the recorded keys are drawn in its place.
  await page.click('#chg-dictate');
  await page.click('.keycard[data-chord="Ctrl"]');
  await page.waitForFunction(() => document.getElementById('keyNote').innerText.includes('Set.'));
  await page.click('#chg-dictate');
  await page.click('#recordOwn');
  await page.waitForFunction(() => document.querySelector('.keycard.waiting'));
  await page.evaluate(() => window.__vexoFake.emit('hotkeys:rec', { step: 'live', chord: 'Ctrl+Alt', caps: ['Ctrl', 'Alt'] }));
  assert.deepEqual(await page.locator('.keycard.waiting kbd').allInnerTexts(), ['Ctrl', 'Alt']);
  await page.evaluate(() => window.__vexoFake.emit('hotkeys:rec', { step: 'commit', chord: 'Ctrl+Alt+K', caps: ['Ctrl', 'Alt', 'K'] }));
  await page.waitForFunction(() => (window.__vexoFake.calls.filter((c) => c.command === 'hotkeys_set').at(-1) || {}).args?.chord === 'Ctrl+Alt+K');
  await page.click('#chg-dictate');
  assert.equal(await page.locator('.keycard').nth(2).getAttribute('data-chord'), 'Ctrl+Alt+K');
  await screenshot(page, 'settings-keys-chooser');
  noProblems(page);
  await page.done();
});

test('keys: a refused check offers the suggestion, and a taken chord shows why', async () => {
  const page = await open({ query: '#keys' });
  await page.evaluate(() => {
    window.__vexoFake.answer('hotkeys_check', (a) => (a.chord === 'RightCtrl' ? { ok: false, reason: 'That key alone is too easy to press.', suggestion: ['Ctrl', 'Shift', 'D'], warning: null } : { ok: true, suggestion: [] }));
    window.__vexoFake.answer('hotkeys_set', (a) => ({ os: 'windows', pairs: true, rows: [{ action: 'dictate', chord: a.chord === 'Ctrl' ? 'Ctrl+Super' : a.chord, caps: [a.chord], locked: false, off: a.chord === 'Ctrl' ? 'Another app holds Ctrl.' : null }] }));
  });
  await page.click('#chg-dictate');
  await page.click('.keycard[data-chord="RightCtrl"]');
  await page.waitForFunction(() => document.getElementById('keyNote').classList.contains('bad'));
  assert.match(await text(page, '#keyNote'), /That key alone is too easy to press\. Use these: Ctrl \+ Shift \+ D/);
  assert.equal(await page.locator('.keycard[data-chord="Ctrl+Super"]').getAttribute('aria-checked'), 'true');
  await page.click('#keyNote .link');
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'hotkeys_set'));
  assert.deepEqual((await calls(page, 'hotkeys_set')).map((a) => a.chord), ['Ctrl+Shift+D']);
  assert.equal((await calls(page, 'hotkeys_check')).length, 1);

  await page.click('#chg-dictate');
  await page.click('.keycard[data-chord="Ctrl"]');
  await page.waitForFunction(() => document.getElementById('keyNote').innerText.includes('Another app holds Ctrl.'));
  assert.equal(await page.locator('#keyChooser').isVisible(), true);
  noProblems(page);
  await page.close();
});

test('history: days, paging, search and delete with undo', async () => {
  const now = Date.now();
  const start = new Date(now);
  const midnight = new Date(start.getFullYear(), start.getMonth(), start.getDate()).getTime();
  const first = [
    { id: 'a', text: 'just said', at: now - 20000, words: 2 },
    { id: 'b', text: 'late last night', at: midnight - 3600000, words: 3 },
    { id: 'c', text: 'two days back', at: midnight - 30 * 3600000, words: 3 },
  ];
  const older = Array.from({ length: 3 }, (_, i) => ({ id: `o${i}`, text: `older ${i}`, at: midnight - (50 + i) * 3600000, words: 2 }));
  const page = await open({ query: '#history', answers: { settings_state: { ...STATE, history: 6 }, history_page: { items: first, next: first[2].at }, history_delete: null } });
  await page.waitForFunction(() => document.querySelectorAll('.hrow').length === 3);
  const days = await page.locator('.day').allInnerTexts();
  assert.deepEqual(days.slice(0, 2).map((d) => d.toUpperCase()), ['TODAY', 'YESTERDAY']);
  assert.equal(days.length, 3);
  assert.equal(await page.locator('.hrow time').first().innerText(), 'Just now');
  assert.equal(await text(page, '#histHead'), '6 dictations');
  assert.equal(await page.locator('#histFind').isVisible(), true);

  await page.evaluate((items) => window.__vexoFake.answer('history_page', { items, next: null }), older);
  await page.click('#histMore');
  await page.waitForFunction(() => document.querySelectorAll('.hrow').length === 6);
  assert.deepEqual(await calls(page, 'history_page'), [{ limit: 10 }, { limit: 20, before: first[2].at }]);
  assert.equal(await page.locator('#histMore').isHidden(), true);

  await page.evaluate(() => window.__vexoFake.answer('history_page', { items: [], next: null }));
  await page.fill('#histFind', '  nothing like it ');
  await page.waitForFunction(() => document.getElementById('histList').innerText.includes('Nothing matches.'));
  assert.deepEqual((await calls(page, 'history_page')).at(-1), { limit: 10, query: 'nothing like it' });
  assert.equal(await text(page, '#histHead'), '0 found');
  assert.equal(await page.locator('#historyClear').isHidden(), true);
  await screenshot(page, 'settings-history-search');
  noProblems(page);
  await page.close();
});

test('history: a delete waits for its undo time, undo sends nothing, a second delete settles the first', async () => {
  const items = [1, 2, 3].map((i) => ({ id: String(i), text: `dictation ${i}`, at: 1000 * i, words: 2 }));
  const page = await openWithClock({ query: '#history', answers: { settings_state: { ...STATE, history: 3 }, history_page: { items, next: null }, history_delete: null } });
  await page.waitForFunction(() => document.querySelectorAll('.hrow').length === 3);
  const remove = async (n) => {
    await page.locator('.hrow .more').nth(n).click();
    await page.click('#menuDel');
  };
  await remove(0);
  await page.clock.runFor(250);
  assert.equal(await page.locator('.hrow').count(), 2);
  assert.equal(await text(page, '#histHead'), '2 dictations');
  await page.click('#toastUndo');
  await page.clock.runFor(6000);
  assert.equal(await page.locator('.hrow').count(), 3);
  assert.deepEqual(await calls(page, 'history_delete'), []);

  await remove(0);
  await page.clock.runFor(250);
  await remove(0);
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'history_delete'));
  assert.deepEqual(await calls(page, 'history_delete'), [{ at: 1000 }]);
  await page.clock.runFor(5100);
  await page.waitForFunction(() => window.__vexoFake.calls.filter((c) => c.command === 'history_delete').length === 2);
  assert.deepEqual(await calls(page, 'history_delete'), [{ at: 1000 }, { at: 2000 }]);

  // Clearing asks once more before it acts.
  await page.click('#historyClear');
  assert.deepEqual(await calls(page, 'settings_clear_history'), []);
  await page.evaluate(() => window.__vexoFake.answer('settings_clear_history', null));
  await page.click('#historyClear');
  await page.waitForFunction(() => document.getElementById('histList').innerText.includes('Your dictations show here.'));
  noProblems(page);
  await page.done();
});

test('dictionary: adds send the whole value, a duplicate sends nothing, signed out disables it', async () => {
  const page = await open({ query: '#dictionary' });
  await page.evaluate(() => window.__vexoFake.answer('settings_words_set', (a) => a.settings));
  await page.waitForFunction(() => document.querySelectorAll('#words .chip').length === 1);
  await page.fill('#wordIn', '  Priya Raman ');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#words .chip').length === 2);
  assert.deepEqual(await calls(page, 'settings_words_set'), [{ settings: { polish: true, removeFillers: false, vocabulary: ['Kubernetes', 'Priya Raman'] } }]);
  assert.equal(await page.locator('#wordIn').inputValue(), '');
  assert.equal(await text(page, '#wordNote'), 'Saved');

  await page.fill('#wordIn', 'kubernetes');
  await page.keyboard.press('Enter');
  assert.equal(await text(page, '#wordNote'), 'That one is already here.');
  assert.equal((await calls(page, 'settings_words_set')).length, 1);
  assert.equal(await page.locator('#wordIn').getAttribute('maxlength'), '60');

  await page.click('#tab-dictation');
  await page.click('#fillers');
  await page.waitForFunction(() => window.__vexoFake.calls.filter((c) => c.command === 'settings_words_set').length === 2);
  assert.equal((await calls(page, 'settings_words_set'))[1].settings.removeFillers, true);
  noProblems(page);
  await page.close();

  const signedOut = await browser.open('settings.html', { label: 'settings', query: '#dictionary', answers: answers(), rejections: { settings_words: 'signed out' } });
  await signedOut.waitForFunction(() => document.getElementById('wordsEmpty').textContent === 'Sign in to change this.');
  assert.equal(await signedOut.locator('#wordIn').isDisabled(), true);
  assert.equal(await signedOut.locator('#wordAdd').isDisabled(), true);
  await screenshot(signedOut, 'settings-dictionary-signed-out');
  await signedOut.close();
});

test('a failed load says so and still reads the account', async () => {
  const page = await browser.open('settings.html', { label: 'settings', answers: answers(), rejections: { settings_state: 'the preferences file is damaged' } });
  await page.waitForFunction(() => !document.getElementById('note').hidden);
  assert.equal(await text(page, '#note'), 'Your settings could not be read. the preferences file is damaged. Close this window and open it again from the tray.');
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'settings_account'));
  await page.close();
});
