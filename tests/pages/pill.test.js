// The pill page in its 420 x 196 window under the product's policy, with a fake bridge and the
// page clock: every state it draws (text and boxes, not pixels), the levels, the buttons, the
// keys, reduced motion and right-to-left words. Each drawn state is saved as a screenshot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { manifest } = require('./lib/assets');
const { sharedBrowser, screenshot } = require('./lib/browser');
const { rtlCases } = require('./lib/rtl');

const browser = sharedBrowser(test);

const WINDOW = { width: 420, height: 196 };
// The capsule's centre: horizontally centred, 36 px above the window's bottom edge.
const CENTRE = { x: 210, y: 160 };

async function openPill({ reducedMotion = false, scripts = [] } = {}) {
  const page = await browser.open('dictation.html', {
    label: 'dictation',
    clock: true,
    viewport: WINDOW,
    scripts,
    answers: { dictation_action: null, dictation_hit: null },
  });
  if (reducedMotion) await page.emulateMedia({ reducedMotion: 'reduce' });
  return page;
}

// As the pill surface does, a notice goes out with its code's words from the program's table.
const withWords = (s) => (s.state === 'error' ? { ...manifest.noticeWords[s.code], ...s } : s);
const send = (page, state) => page.evaluate((s) => window.vexoDictation(s), withWords(state));
const run = (page, ms) => page.clock.runFor(ms);
const actions = (page) =>
  page.evaluate(() => window.__vexoFake.calls.filter((c) => c.command === 'dictation_action').map((c) => c.args.action));
const lastHits = (page) =>
  page.evaluate(() => {
    const hits = window.__vexoFake.calls.filter((c) => c.command === 'dictation_hit');
    return hits.length ? hits[hits.length - 1].args.rects : null;
  });
const box = (page, selector) =>
  page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, cx: r.x + r.width / 2, cy: r.y + r.height / 2 };
  }, selector);
const text = (page, selector) => page.evaluate((sel) => document.querySelector(sel).textContent, selector);
const shown = (page) => page.evaluate(() => [...document.querySelectorAll('.layer.on')].map((l) => l.dataset.layer));
const opacity = (page) => page.evaluate(() => Number(getComputedStyle(document.getElementById('pill')).opacity));
const stats = (page) => page.evaluate(() => window.vexoStats());
const near = (a, b, within = 0.6) => Math.abs(a - b) <= within;

// Sends "ready" and reads the capsule's width over the opening's next 20 frames (16 ms apart).
async function readyWidths(page) {
  await send(page, { state: 'ready', sounds: false });
  const widths = [];
  for (let frame = 0; frame < 20; frame++) {
    await run(page, 16);
    widths.push((await box(page, '#body')).width);
  }
  return widths;
}

async function listening(page, extra = {}) {
  await send(page, { state: 'ready', sounds: false });
  await send(page, { state: 'press', sounds: false, volume: 70, ...extra });
  await run(page, 1000);
}

test('start-up asks for the resting pill, then reports ready, and shows nothing', async () => {
  const page = await openPill();
  assert.deepEqual(await actions(page), ['rest_ready', 'ready']);
  assert.equal(await opacity(page), 0);
  assert.equal(await page.evaluate(() => document.getElementById('rest').hidden), true);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('listening: the bar opens at ready with the waveform and the timer', async () => {
  const page = await openPill();
  await send(page, { state: 'ready', sounds: false });
  await run(page, 20);
  assert.ok((await actions(page)).includes('painted'));
  // The report says when the bar was drawn, by the page's clock (the wall clock's milliseconds),
  // never later than now.
  const drawn = await page.evaluate(() => ({
    at: window.__vexoFake.calls.find((c) => c.command === 'dictation_action' && c.args.action === 'painted').args.at,
    origin: performance.timeOrigin,
    now: performance.timeOrigin + performance.now(),
  }));
  assert.equal(typeof drawn.at, 'number');
  assert.ok(drawn.at >= drawn.origin && drawn.at <= drawn.now, JSON.stringify(drawn));
  await send(page, { state: 'press', sounds: false, volume: 70 });
  await run(page, 2100);
  assert.deepEqual(await shown(page), ['listen']);
  assert.equal((await stats(page)).state, 'listening');
  assert.equal(await opacity(page), 1);
  const capsule = await box(page, '#body');
  assert.ok(near(capsule.cx, CENTRE.x) && near(capsule.cy, CENTRE.y), JSON.stringify(capsule));
  assert.equal(capsule.height, 44);
  const wave = await box(page, '#wave');
  assert.deepEqual([wave.width, wave.height], [176, 32]);
  assert.ok(wave.x > capsule.x && wave.x + wave.width < capsule.x + capsule.width, 'the waveform fits in the bar');
  assert.equal(await text(page, '#meta'), '0:02');
  assert.equal(await page.evaluate(() => document.getElementById('stop').hidden), true);
  assert.equal(await text(page, '#say'), 'Listening');
  await screenshot(page, 'pill-listening');

  await send(page, { state: 'locked' });
  await run(page, 600);
  const stop = await box(page, '#stop');
  assert.deepEqual([stop.width, stop.height], [28, 28]);
  assert.ok(stop.x + stop.width <= (await box(page, '#body')).x + (await box(page, '#body')).width, 'the bar widened');
  assert.deepEqual(await lastHits(page), [[stop.x, stop.y, stop.width, stop.height]]);
  assert.ok((await actions(page)).includes('pointer_on'));
  assert.equal(await text(page, '#say'), 'Hands-free. Press stop when you are done');
  await screenshot(page, 'pill-hands-free');

  await send(page, { state: 'offline', on: true });
  await run(page, 50);
  assert.equal(await text(page, '#meta'), 'Offline · saving your words');
  await screenshot(page, 'pill-offline');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a quiet voice is asked to speak up; a press without ready opens the bar itself', async () => {
  const page = await openPill();
  await send(page, { state: 'press', sounds: false });
  for (let i = 0; i < 180; i++) {
    await page.evaluate(() => window.vexoLevel(0.08, 0.1));
    await run(page, 16);
  }
  assert.equal(await text(page, '#meta'), 'Speak a little louder');
  assert.deepEqual(await shown(page), ['listen']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('ready only from idle; retract only after a ready', async () => {
  const page = await openPill();
  await send(page, { state: 'retract' });
  assert.equal((await stats(page)).state, 'idle');
  await send(page, { state: 'ready' });
  await send(page, { state: 'ready' });
  await run(page, 300);
  await send(page, { state: 'retract' });
  await run(page, 400);
  assert.equal(await opacity(page), 0);
  const seen = await actions(page);
  assert.equal(seen.filter((a) => a === 'painted').length, 1, 'the second ready did not open again');
  assert.equal(seen[seen.length - 1], 'hidden');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// Keys that go down while the last hold's bar folds after its words were typed (a person
// dictating again at once): the bar opens again from where it is drawn, never a dot or nothing,
// and the fold never says the pill has gone. Each fold says how many states it had seen, so the
// program can tell a fold that crossed a new hold's bar on its way.
test('a ready during the fold opens the bar again from its drawn width', async () => {
  const page = await openPill();
  await listening(page);
  await send(page, { state: 'typing' });
  await run(page, 300);
  await send(page, { state: 'done', how: 'typed', words: 2 });
  await run(page, 40);
  const folding = (await box(page, '#body')).width;
  const widths = await readyWidths(page);
  await screenshot(page, 'pill-ready-during-the-fold');
  assert.equal((await stats(page)).state, 'ready');
  assert.ok(await opacity(page) > 0.9, 'the bar is drawn');
  assert.ok(Math.min(...widths) >= Math.floor(folding) - 1, `from ${folding} px: ${widths.join(' ')}`);
  assert.ok(!(await actions(page)).includes('hidden'), 'the fold said the pill had gone');

  await send(page, { state: 'retract' });
  await run(page, 400);
  const folds = await page.evaluate(() =>
    window.__vexoFake.calls.filter((c) => c.command === 'dictation_action' && c.args.action === 'hidden'));
  assert.equal(folds.length, 1);
  assert.equal(folds[0].args.seen, 6, 'ready, press, typing, done, ready, retract');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// A note that comes while the bar folds brings it up again and stands as any note does: a tap of
// the keys over it (ready, then retract) neither opens the bar through it nor takes it away.
test('a note raised over a fold stays through a tap of the keys', async () => {
  const page = await openPill();
  await listening(page);
  await send(page, { state: 'done', how: 'typed', words: 2 });
  await run(page, 40);
  await send(page, { state: 'note', text: 'Not pasted', hold: true });
  await run(page, 300);
  await send(page, { state: 'ready', sounds: false });
  await run(page, 100);
  await send(page, { state: 'retract' });
  await run(page, 400);
  await screenshot(page, 'pill-note-over-a-fold-after-a-tap');
  assert.equal((await stats(page)).state, 'done');
  assert.deepEqual(await shown(page), ['done']);
  assert.equal(await text(page, '#doneText'), 'Not pasted');
  assert.ok(await opacity(page) > 0.9, 'the note is drawn');
  assert.equal((await actions(page)).filter((a) => a === 'painted').length, 1, 'the ready opened the bar again');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('writing folds the bar to the turning dot', async () => {
  const page = await openPill();
  await listening(page, { locked: true });
  await send(page, { state: 'typing' });
  await run(page, 800);
  assert.deepEqual(await shown(page), []);
  const dot = await box(page, '#body');
  assert.ok(near(dot.width, 44 * 0.8, 0.01) && near(dot.height, 44 * 0.8, 0.01), JSON.stringify(dot));
  assert.ok(near(dot.cx, CENTRE.x) && near(dot.cy, CENTRE.y));
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.polish')).opacity), '1');
  assert.equal(await text(page, '#say'), 'Writing');
  assert.deepEqual(await lastHits(page), []);
  await screenshot(page, 'pill-writing');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('outcomes: typed closes at once, copied and shown stay for a while', async () => {
  const cases = [
    [{ how: 'typed', words: 1 }, 'Typed · 1 word', 0],
    [{ how: 'typed', words: 0 }, 'Typed', 0],
    [{ words: 12 }, 'Typed · 12 words', 0],
    [{ how: 'typed' }, 'Typed', 0],
    [{ how: 'copied', words: 4 }, 'Copied · Ctrl+V to paste', 1800],
    [{ how: 'shown', line: 'Your words are on the clipboard' }, 'Password box · type it yourself', 6000],
  ];
  const page = await openPill();
  for (const [state, expected, stays] of cases) {
    await listening(page);
    await send(page, { state: 'typing' });
    await run(page, 300);
    const before = (await actions(page)).length;
    await send(page, { state: 'done', ...state });
    await run(page, 20);
    if (stays) {
      assert.deepEqual(await shown(page), ['done']);
      assert.equal(await text(page, '#doneText'), expected);
      assert.equal(await text(page, '#say'), state.line || expected);
      const row = await box(page, '#body');
      assert.ok(near(row.cx, CENTRE.x), 'the row stays centred');
      await run(page, 500);
      await screenshot(page, `pill-done-${state.how}`);
      await run(page, stays - 600);
      assert.deepEqual((await actions(page)).slice(before), [], `${state.how} is still up`);
    } else {
      assert.equal(await text(page, '#say'), expected);
    }
    await run(page, 300);
    assert.deepEqual((await actions(page)).slice(before), ['hidden'], JSON.stringify(state));
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('notices: each code has its line and button; other codes their title', async () => {
  const cases = [
    ['no_mic', 'No microphone found', 'retry', 'Try again'],
    ['mic_blocked', 'The microphone is blocked for Vorlo', 'mic_settings', 'Open settings'],
    ['nothing_heard', "Didn't catch that", 'retry', 'Try again'],
    ['mic_dead', "Vorlo can't hear your microphone", 'mic_check', 'Check microphone'],
    ['out_of_words', 'Out of words', 'upgrade', 'Upgrade'],
    ['offline', 'Vorlo could not be reached just now', 'retry', 'Try again'],
    ['signed_out', 'Sign in to dictate', 'signin', 'Sign in'],
    ['no_model', 'Dictation is not set up. Ask your admin', 'dismiss', 'OK'],
    ['budget_exceeded', 'Dictation is paused. Ask your admin', 'dismiss', 'OK'],
    ['rate_limited', 'Dictation is resting for a minute', 'dismiss', 'OK'],
    ['too_long', 'Too long. Say it in shorter parts', 'retry', 'Try again'],
    ['secure_field', 'Password box: on the clipboard, paste it yourself', 'dismiss', 'OK'],
    ['clipboard_taken', 'Not pasted. Paste last dictation puts it in', 'dismiss', 'OK'],
    ['app_busy', 'App busy: on the clipboard, paste it yourself', 'dismiss', 'OK'],
    ['server', 'Could not turn speech into text', 'retry', 'Try again', 'Could not turn speech into text'],
    ['', 'Something stopped dictation', 'retry', 'Try again'],
  ];
  const page = await openPill();
  for (const [code, line, act, button, title] of cases) {
    await send(page, { state: 'error', code, title, body: 'Your words were kept. ' });
    await run(page, 700);
    assert.deepEqual(await shown(page), ['error'], code);
    assert.equal(await text(page, '#errText'), line, code);
    assert.equal(await page.evaluate(() => document.getElementById('errAct').dataset.act), act, code);
    assert.equal(await text(page, '#errAct'), button, code);
    assert.equal(await text(page, '#alert'), `${title || line}. Your words were kept.`, code);
    assert.equal(await page.evaluate(() => document.getElementById('pill').dataset.tone), 'warn');
    const [errAct, close] = await Promise.all([box(page, '#errAct'), box(page, '.close')]);
    assert.deepEqual(await lastHits(page), [
      [errAct.x, errAct.y, errAct.width, errAct.height],
      [close.x, close.y, close.width, close.height],
    ]);
    const row = await box(page, '#body');
    assert.ok(row.x >= 0 && row.x + row.width <= WINDOW.width, `${code}: the row fits the window`);
    if (code === 'mic_blocked') await screenshot(page, 'pill-error');
  }
  await run(page, 10000);
  assert.deepEqual(await shown(page), ['error'], 'a notice stays until the next state');
  assert.ok((await actions(page)).includes('pointer_on'));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('notice buttons send their actions and close the pill; the pointer holds the notice', async () => {
  const page = await openPill();
  await send(page, { state: 'error', code: 'mic_blocked' });
  await run(page, 700);
  const before = (await actions(page)).length;
  await page.click('#errAct');
  await run(page, 300);
  // The pill closes first (its pointer goes), then the action is sent. The closed notice no longer
  // takes the pointer: its leave comes whenever the browser next looks under the pointer, which its
  // own timers decide, so it is awaited and checked apart from the order.
  await page.mouse.move(5, 5);
  await page.waitForFunction(() =>
    window.__vexoFake.calls.some((c) => c.command === 'dictation_action' && c.args.action === 'notice_release'));
  const clicked = (await actions(page)).slice(before);
  assert.deepEqual(clicked.filter((a) => a !== 'notice_release'), ['notice_hold', 'pointer_off', 'mic_settings', 'hidden']);
  assert.equal(clicked.filter((a) => a === 'notice_release').length, 1, JSON.stringify(clicked));

  await send(page, { state: 'error', code: 'out_of_words' });
  await run(page, 700);
  const again = (await actions(page)).length;
  await page.click('.close');
  await page.mouse.move(5, 5);
  await run(page, 300);
  const seen = (await actions(page)).slice(again);
  assert.ok(seen.includes('dismiss') && seen.includes('notice_release'), JSON.stringify(seen));
  assert.ok(!seen.includes('upgrade'));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('notes stay while held, else close after their time', async () => {
  const page = await openPill();
  await send(page, { state: 'note', text: 'Saved for later', ok: true, hold: true });
  await run(page, 10000);
  assert.deepEqual(await shown(page), ['done']);
  assert.equal(await text(page, '#doneText'), 'Saved for later');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.querySelector('.mark-check')).display), 'none');
  await screenshot(page, 'pill-note');

  const before = (await actions(page)).length;
  await send(page, { state: 'note', text: 'Back online', ok: false, ms: 0 });
  await run(page, 100);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.mark-check')).display), 'none');
  await run(page, 3050);
  assert.deepEqual((await actions(page)).slice(before), []);
  await run(page, 300);
  assert.deepEqual((await actions(page)).slice(before), ['hidden']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('cancel and hide close the pill', async () => {
  const page = await openPill();
  for (const [state, said] of [
    [{ state: 'cancel' }, 'Cancelled'],
    [{ state: 'cancel', kind: 'quiet' }, ''],
    [{ state: 'hide' }, ''],
  ]) {
    await listening(page);
    await page.evaluate(() => { document.getElementById('say').textContent = ''; });
    await send(page, state);
    await run(page, 400);
    assert.equal(await opacity(page), 0, JSON.stringify(state));
    assert.equal((await stats(page)).state, 'idle');
    assert.equal(await text(page, '#say'), said);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('levels move the bars: the voice raises the middle, silence leaves only the breath', async () => {
  const page = await openPill();
  await listening(page);
  for (let i = 0; i < 30; i++) {
    await page.evaluate(() => window.vexoLevel(0.04, 0.05, new Array(24).fill(0.5)));
    await run(page, 16);
  }
  let s = await stats(page);
  assert.equal(s.intensity, 0, 'a level below 0.05 gives no intensity');
  assert.ok(Math.max(...s.bars) <= 0.25, `only the breath: ${Math.max(...s.bars)}`);

  const bands = Array.from({ length: 24 }, (_, i) => (i < 8 ? 0.9 : 0.2));
  for (let i = 0; i < 30; i++) {
    await page.evaluate((b) => window.vexoLevel(0.7, 0.9, b), bands);
    await run(page, 16);
  }
  s = await stats(page);
  assert.ok(s.intensity > 0.5, `intensity ${s.intensity}`);
  assert.ok(s.bars[11] > 0.5 && s.bars[12] > 0.5, `middle bars ${s.bars[11]}, ${s.bars[12]}`);
  assert.ok(s.bars[11] > s.bars[0], 'the low bands are in the middle');
  await screenshot(page, 'pill-speaking');

  // Levels stop: after 250 ms the bars fall back to the breath.
  await run(page, 1500);
  s = await stats(page);
  assert.ok(Math.max(...s.bars) <= 0.25, `back to the breath: ${Math.max(...s.bars)}`);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('reduced motion: springs stand still and the pill closes at once', async () => {
  const page = await openPill({ reducedMotion: true });
  await send(page, { state: 'ready', sounds: false });
  await run(page, 17);
  const s = await stats(page);
  assert.equal(await opacity(page), 1);
  assert.equal(s.width, Math.max(44, Math.ceil(await page.evaluate(() => document.querySelector('[data-layer=listen]').offsetWidth))));
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.polish-star')).animationName), 'none');
  const before = (await actions(page)).length;
  await send(page, { state: 'hide' });
  await run(page, 17);
  assert.ok((await actions(page)).slice(before).includes('hidden'));
  assert.equal(await opacity(page), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('partial words: right to left for Hebrew and Arabic letters, the last seven words kept', async () => {
  const page = await openPill();
  await listening(page);
  const before = await box(page, '#body');
  for (const [words, dir] of rtlCases) {
    await send(page, { state: 'partial', text: words, final: false });
    assert.equal(await page.evaluate(() => document.getElementById('words').dir), dir, JSON.stringify(words));
  }
  await send(page, { state: 'partial', text: 'one two three four five six seven eight nine' });
  assert.equal(await text(page, '#words'), 'three four five six seven eight nine');
  await run(page, 50);
  assert.deepEqual(await box(page, '#body'), before, 'no visible change');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('Esc: cancel while dictating, dismiss on a notice, nothing when idle', async () => {
  const page = await openPill();
  const escape = async () => {
    const before = (await actions(page)).length;
    await page.keyboard.press('Escape');
    return (await actions(page)).slice(before);
  };
  assert.deepEqual(await escape(), []);
  await listening(page);
  assert.deepEqual(await escape(), ['cancel']);
  await send(page, { state: 'error', code: 'no_mic' });
  assert.deepEqual(await escape(), ['dismiss']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the resting pill: its keys, opening under the pointer, its buttons and Esc', async () => {
  // Its changes are CSS transitions, which run on the real clock: without motion they land at once.
  const page = await openPill({ reducedMotion: true });
  const cases = [
    [['Ctrl', 'Win'], 'Hold CtrlWin to talk', 'Start dictating. Hold Ctrl+Win to talk'],
    [['Ctrl'], 'Tap Ctrl twice to talk', 'Start dictating. Tap Ctrl twice to talk'],
    [[], 'Click to talk', 'Start dictating. Click to talk'],
    [['Alt<', '&Shift', 'Space'], 'Hold AltShiftSpace to talk', 'Start dictating. Hold Alt+Shift+Space to talk'],
  ];
  for (const [keys, said, label] of cases) {
    await send(page, { state: 'rest', keys, top: false });
    assert.equal(await text(page, '#restSay'), said);
    assert.equal(await page.evaluate(() => document.getElementById('restGo').getAttribute('aria-label')), label);
  }
  await send(page, { state: 'rest', keys: ['Ctrl', 'Win'], top: false });
  const closed = await box(page, '#restGo');
  assert.ok(near(closed.cx, CENTRE.x) && near(closed.cy, CENTRE.y), JSON.stringify(closed));
  assert.equal(closed.height, 16);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.rest-bars i')].map((i) => i.offsetHeight)), [3, 7, 10, 6, 3]);
  await screenshot(page, 'pill-resting');

  const before = (await actions(page)).length;
  await page.mouse.move(CENTRE.x, CENTRE.y);
  await page.mouse.move(CENTRE.x + 2, CENTRE.y);
  await run(page, 400);
  assert.deepEqual((await actions(page)).slice(before), ['rest_enter'], 'opened once');
  const open = await box(page, '#restGo');
  assert.equal(open.height, 32);
  assert.ok(open.width > closed.width + 40, 'the key text widened');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.rest-bars i')].map((i) => i.offsetHeight)), [4, 10, 14, 8, 4]);
  assert.deepEqual(await box(page, '#restX').then((b) => [b.width, b.height]), [28, 28]);
  await screenshot(page, 'pill-resting-open');

  // The page never folds it when the pointer leaves: the native side does, with "rest_fold".
  await page.mouse.move(5, 5);
  await run(page, 400);
  assert.equal(await page.evaluate(() => document.getElementById('rest').classList.contains('open')), true);
  await page.keyboard.press('Escape');
  assert.deepEqual((await actions(page)).slice(before), ['rest_enter', 'rest_leave'], 'Esc folds, never cancels');
  await page.keyboard.press('Escape');
  assert.deepEqual((await actions(page)).slice(before), ['rest_enter', 'rest_leave']);

  await page.click('#restGo', { button: 'right' });
  await page.click('#restGo');
  const seen = (await actions(page)).slice(before);
  assert.ok(seen.includes('rest_menu') && seen[seen.length - 1] === 'rest_click', JSON.stringify(seen));
  assert.equal(await page.evaluate(() => document.getElementById('rest').hidden), true);

  // A dictation's state hides it and grows the bar out of it; "hide" leaves it alone.
  await send(page, { state: 'rest', keys: [], top: false });
  await send(page, { state: 'hide' });
  assert.equal(await page.evaluate(() => document.getElementById('rest').hidden), false);
  await send(page, { state: 'ready' });
  assert.equal(await page.evaluate(() => document.getElementById('rest').hidden), true);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// Over the resting pill the bar grows out of the resting capsule: its first frame is at least the
// capsule's width and every frame after it wider, never a dot narrower than the capsule; and an
// opening whose frames come late (a busy machine) shows the bar open rather than a step of it.
test('the bar grows out of the resting capsule, and jumps open when its frames come late', async () => {
  const page = await openPill();
  await send(page, { state: 'rest', keys: ['Ctrl', 'Win'], top: false });
  await run(page, 300);
  const resting = (await box(page, '#restGo')).width;
  const widths = await readyWidths(page);
  assert.ok(widths[0] >= resting - 0.5, `the first frame ${widths[0]} px against the resting ${resting} px`);
  assert.ok(widths.every((w, i) => i === 0 || w >= widths[i - 1] - 0.5), `growing: ${widths.join(', ')}`);
  assert.ok(widths[widths.length - 1] > 200, `open: ${widths.join(', ')}`);
  await screenshot(page, 'pill-grown-from-rest');

  await send(page, { state: 'cancel', kind: 'quiet' });
  await run(page, 500);
  await send(page, { state: 'rest', keys: ['Ctrl', 'Win'], top: false });
  await run(page, 300);
  await send(page, { state: 'ready', sounds: false });
  // The page's next frame comes 300 ms on, in one step.
  await page.clock.fastForward(300);
  const late = await stats(page);
  assert.ok(late.width > 200 && (await box(page, '#body')).width > 200, `open at once: ${JSON.stringify(late.width)}`);
  assert.equal(await opacity(page), 1);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the theme follows the settings choice', async () => {
  const page = await openPill();
  for (const [choice, dark] of [['dark', true], ['light', false], ['nonsense', false]]) {
    await page.evaluate((c) => localStorage.setItem('vorlo.theme', c), choice);
    await send(page, { state: 'offline', on: false });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark, choice);
  }
  await page.evaluate(() => localStorage.setItem('vorlo.theme', 'dark'));
  await listening(page);
  await screenshot(page, 'pill-listening-dark');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.evaluate(() => localStorage.setItem('vorlo.theme', 'system'));
  await send(page, { state: 'offline', on: false });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// A stand-in audio engine that records what the sounds ask of it.
const fakeAudio = `(() => {
  const log = [];
  window.__audio = log;
  const param = (name) => ({ value: 1,
    setValueAtTime(v, t) { log.push([name, 'set', v, t]); this.value = v; },
    exponentialRampToValueAtTime(v, t) { log.push([name, 'exp', v, t]); },
    linearRampToValueAtTime(v, t) { log.push([name, 'lin', v, t]); },
    cancelScheduledValues() {} });
  const node = (kind, extra = {}) => ({ kind, connect() {}, ...extra });
  window.AudioContext = class {
    constructor(options) { log.push(['context', options.latencyHint]); this.state = 'running'; this.currentTime = 0; this.destination = node('out'); window.__engine = this; }
    createGain() { return node('gain', { gain: param('gain') }); }
    createDynamicsCompressor() { return node('limiter', { threshold: param('t'), knee: param('k'), ratio: param('r'), attack: param('a'), release: param('re') }); }
    createBiquadFilter() { return node('lowpass', { frequency: param('f'), Q: param('q') }); }
    createDelay() { return node('delay', { delayTime: param('d') }); }
    createOscillator() { return node('osc', { frequency: param('freq'), start() { log.push(['start']); }, stop() {} }); }
    resume() { return Promise.resolve(); }
    suspend() { return Promise.resolve(); }
    close() { log.push(['close']); return Promise.resolve(); }
  };
})();`;

// At the start the program has the page draw its listening bar once while nothing shows the
// window: drawn all but invisible, then the page is back as it was, and says so after that frame.
// A pill already in use is left alone.
test('the warm drawing shows the listening bar all but invisibly, then puts the page back', async () => {
  const page = await openPill();
  const looks = () =>
    page.evaluate(() => ({
      pill: Number(document.getElementById('pill').style.opacity || 0),
      listen: Number(document.querySelector('[data-layer="listen"]').style.opacity || 0),
      done: !!window.__warmed,
    }));
  // The honey bars across the waveform's middle row, as the canvas holds them.
  const waveBars = () =>
    page.evaluate(() => {
      const canvas = document.getElementById('wave');
      const row = canvas.getContext('2d').getImageData(0, Math.floor(canvas.height / 2), canvas.width, 1).data;
      let bars = 0;
      let inBar = false;
      for (let x = 0; x < canvas.width; x++) {
        const [r, g, b, a] = row.slice(x * 4, x * 4 + 4);
        const honey = a > 200 && r > 200 && g > 150 && b < 80;
        if (honey && !inBar) bars++;
        inBar = honey;
      }
      return bars;
    });
  const idle = await looks();
  assert.equal(await waveBars(), 0, 'nothing drawn in the waveform before');
  await page.evaluate(() => window.vexoWarm(() => { window.__warmed = true; }));
  const drawn = await looks();
  assert.ok(drawn.pill > 0 && drawn.pill < 0.01, `all but invisible: ${drawn.pill}`);
  assert.equal(drawn.listen, 1);
  // What the first hold would otherwise make as it opens: the waveform drawn, every bar that fits
  // in its 176 px (23 of 24).
  assert.equal(await waveBars(), 23, 'the warm drawing drew the waveform');
  assert.equal(drawn.done, false, 'not before its frame');
  await screenshot(page, 'pill-warm-drawing');
  await run(page, 100);
  assert.deepEqual(await looks(), { ...idle, done: true });
  assert.ok(!(await actions(page)).includes('painted'), 'no opening was reported');

  await listening(page);
  await page.evaluate(() => { window.__warmed = false; window.vexoWarm(() => { window.__warmed = true; }); });
  assert.equal(await page.evaluate(() => window.__warmed), true, 'at once while listening');
  assert.equal(await opacity(page), 1);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('sounds: none without the switch, the opening pop scaled by the volume', async () => {
  const page = await openPill({ scripts: [fakeAudio] });
  await send(page, { state: 'ready', sounds: false });
  await send(page, { state: 'cancel' });
  await run(page, 300);
  assert.deepEqual(await page.evaluate(() => window.__audio), [], 'no audio engine while off');

  const peaks = async (volume) => {
    await page.evaluate(() => { window.__audio.length = 0; });
    await send(page, { state: 'ready', sounds: true, volume });
    await run(page, 400);
    const log = await page.evaluate(() => window.__audio);
    return log.filter(([n, kind, , t]) => n === 'gain' && kind === 'exp' && near(t, 0.012)).map(([, , v]) => v);
    function near(a, b) { return Math.abs(a - b) < 1e-9; }
  };
  assert.deepEqual(await peaks(70), [0.1]);
  await send(page, { state: 'hide' });
  await run(page, 300);
  assert.deepEqual(await peaks(0), [0.0002], 'volume 0 is silent');
  await send(page, { state: 'hide' });
  await run(page, 300);
  const loudest = await peaks(250);
  assert.ok(Math.abs(loudest[0] - 0.1 * (100 / 70)) < 1e-9, 'above 100 counts as 100');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The microphone lost in the middle of a hold: the engine is asked nothing more, neither the
// hold's closing pop nor the notice's; it is closed a moment later only if its clock moved on
// (its sound server is still there), and the next opening makes a fresh one.
// An engine whose sound server died may still play the frames it was handed for a moment; closing
// it then hangs the page. Only one that keeps playing is closed.
test('sounds: a lost microphone leaves the engine untouched unless it still plays', async () => {
  const page = await openPill({ scripts: [fakeAudio] });
  // How long the engine's clock goes on after the loss, in steps of 250 ms; then what it is told.
  const cases = [
    { plays: 'stopped', steps: 0, told: [] },
    { plays: 'for a moment', steps: 2, told: [] },
    { plays: 'on and on', steps: 12, told: [['close']] },
  ];
  for (const { plays, steps, told } of cases) {
    await page.evaluate(() => { window.__audio.length = 0; });
    await send(page, { state: 'press', sounds: true, volume: 70 });
    await run(page, 400);
    await page.evaluate(() => { window.__audio.length = 0; });
    await send(page, { state: 'sound_lost' });
    await send(page, { state: 'typing' });
    await send(page, { state: 'error', code: 'mic_lost' });
    await send(page, { state: 'cancel' });
    for (let step = 0; step < 12; step++) {
      if (step < steps) await page.evaluate(() => { window.__engine.currentTime += 0.25; });
      await run(page, 250);
    }
    assert.deepEqual(await page.evaluate(() => window.__audio), told, `an engine that plays ${plays}`);
    await send(page, { state: 'hide' });
    await run(page, 300);
  }
  await page.evaluate(() => { window.__audio.length = 0; });
  await send(page, { state: 'press', sounds: true, volume: 70 });
  await run(page, 400);
  const fresh = await page.evaluate(() => window.__audio.map(([name]) => name));
  assert.equal(fresh[0], 'context', 'the next opening makes a fresh engine');
  assert.ok(fresh.includes('start'), 'and pops');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// Making the audio engine holds the page a long moment (a new engine after every pause): the bar
// opens, its first frame reported, before the opening's pop makes it, and an opening that is
// cancelled before it stands open makes no sound at all.
test('sounds: the opening pop waits for the bar to stand open, and a cancelled opening makes none', async () => {
  const page = await openPill({ scripts: [fakeAudio] });
  const audioAndPainted = () =>
    page.evaluate(() => [window.__audio.map(([what]) => what).filter((w) => w === 'context' || w === 'start'),
      window.__vexoFake.calls.filter((c) => c.command === 'dictation_action' && c.args.action === 'painted').length]);
  await send(page, { state: 'ready', sounds: true, volume: 70 });
  assert.deepEqual(await audioAndPainted(), [[], 0], 'nothing made before the first frame');
  await run(page, 50);
  assert.deepEqual(await audioAndPainted(), [[], 1], 'nothing made while the bar opens');
  await run(page, 350);
  assert.ok((await stats(page)).width > 200, 'the bar stands open');
  assert.deepEqual(await audioAndPainted(), [['context', 'start'], 1], 'the pop once the bar stood open');
  await send(page, { state: 'cancel', kind: 'quiet' });
  await run(page, 2000);

  await page.evaluate(() => { window.__audio.length = 0; });
  await send(page, { state: 'ready', sounds: true, volume: 70 });
  await send(page, { state: 'cancel', kind: 'quiet' });
  await run(page, 400);
  assert.deepEqual((await audioAndPainted())[0], [], 'no pop for an opening cancelled before it stood open');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// A real engine is suspended when made and starts with its first sound; asked to resume before
// then, it held the page until the audio server had started it, at the end of every opening. An
// engine that ran and was suspended since (by the system) is resumed when a sound needs it.
const engineStartsSuspended = `(() => {
  const Fake = window.AudioContext;
  window.AudioContext = class extends Fake {
    constructor(options) { super(options); this.state = 'suspended'; }
    resume() { window.__audio.push(['resume']); this.state = 'running'; return Promise.resolve(); }
  };
})();`;

test('sounds: a new engine is never asked to resume, one that ran and was suspended is', async () => {
  const page = await openPill({ scripts: [fakeAudio, engineStartsSuspended] });
  const asked = () => page.evaluate(() => window.__audio.map(([what]) => what).filter((w) => ['context', 'start', 'resume'].includes(w)));
  await send(page, { state: 'ready', sounds: true, volume: 70 });
  await run(page, 400);
  assert.deepEqual(await asked(), ['context', 'start'], 'the opening pops on a new engine without resuming it');
  await page.evaluate(() => {
    window.__audio.length = 0;
    window.__engine.currentTime = 0.5;
    window.__engine.state = 'suspended';
    document.dispatchEvent(new PointerEvent('pointerdown'));
  });
  assert.deepEqual(await asked(), ['resume'], 'an engine that ran is resumed');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('benchmark: the cost of one vexoLevel call and of a frame while listening', async (t) => {
  const page = await openPill();
  await listening(page);
  const bands = Array.from({ length: 24 }, (_, i) => (i % 5) / 5);
  const calls = 20000;
  const frames = 600;
  // The page clock is fake, so both are timed from outside on the real clock.
  const callStart = process.hrtime.bigint();
  await page.evaluate(([b, n]) => {
    for (let i = 0; i < n; i++) window.vexoLevel(0.3 + (i % 7) / 20, 0.6, b);
  }, [bands, calls]);
  const callNs = Number(process.hrtime.bigint() - callStart);
  const frameStart = process.hrtime.bigint();
  await run(page, 16 * frames);
  const frameNs = Number(process.hrtime.bigint() - frameStart);
  t.diagnostic(`vexoLevel: ${(callNs / calls / 1000).toFixed(2)} µs per call (${calls} calls with 24 bands)`);
  t.diagnostic(`a listening frame with the waveform: ${(frameNs / frames / 1000).toFixed(1)} µs (page clock stepping included)`);
  assert.deepEqual(page.problems, []);
  await page.close();
});
