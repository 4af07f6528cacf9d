// Every page at rest, as the program leaves it between dictations: nothing may animate, ask for an
// animation frame, repeat a timer or keep the audio engine running, for what is drawn in a
// transparent element (or in a window that is hidden) still has the web engine draw and composite
// frames for it, all the time. Each page is brought into each of its states at rest with the page
// clock, which is then moved on a few seconds; animations and transitions that end by themselves
// are waited for (CSS animations run on the real clock), what is left must be still. Each state
// is saved as a screenshot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { manifest } = require('./lib/assets');
const { sharedBrowser, screenshot } = require('./lib/browser');

const browser = sharedBrowser(test);

// What the page keeps going: run before the page's own scripts (after the page clock's, so the
// clock's frames and timers are the ones watched).
const WATCH = `(() => {
  const frames = new Set();
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    const id = request((time) => {
      frames.delete(id);
      callback(time);
    });
    frames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    frames.delete(id);
    cancel(id);
  };
  const intervals = new Set();
  const every = window.setInterval.bind(window);
  const stopEvery = window.clearInterval.bind(window);
  window.setInterval = (...args) => {
    const id = every(...args);
    intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => {
    intervals.delete(id);
    stopEvery(id);
  };
  const engines = [];
  const stops = [];
  const Engine = window.AudioContext;
  if (Engine) {
    window.AudioContext = class extends Engine {
      constructor(...args) {
        super(...args);
        engines.push(this);
      }
      suspend() {
        const asked = super.suspend();
        stops.push(asked);
        return asked;
      }
      close() {
        const asked = super.close();
        stops.push(asked);
        return asked;
      }
    };
    window.webkitAudioContext = window.AudioContext;
  }
  const named = (a) => {
    const target = a.effect && a.effect.target;
    const what = a.animationName || a.transitionProperty || a.id || 'script animation';
    const where = target ? target.tagName.toLowerCase() + '.' + (target.getAttribute('class') || '').trim().replace(/\\s+/g, '.') : '?';
    return what + ' on ' + where;
  };
  const endless = (a) => !a.effect || a.effect.getComputedTiming().endTime === Infinity;
  window.__stillness = async () => {
    // What ends by itself is waited for; a stop asked of the audio engine takes a moment.
    const ending = document.getAnimations().filter((a) => a.playState === 'running' && !endless(a));
    await Promise.allSettled(ending.map((a) => a.finished));
    await Promise.allSettled(stops);
    return {
      animations: document.getAnimations().filter((a) => a.playState === 'running').map(named),
      frames: frames.size,
      intervals: intervals.size,
      audio: engines.filter((e) => e.state === 'running').length,
    };
  };
})();`;

const STILL = { animations: [], frames: 0, intervals: 0, audio: 0 };
// How long the page clock runs on in a state at rest before the page is looked at: longer than any
// fold, fade or sound's tail, shorter than any timer that would stop a forgotten loop only later.
const SETTLE_MS = 3000;

const run = (page, ms) => page.clock.runFor(ms);
const pillState = (page, state) =>
  page.evaluate((s) => window.vexoDictation(s), state.state === 'error' ? { ...manifest.noticeWords[state.code], ...state } : state);
const fx = (page, command) => page.evaluate((c) => window.vexoFx(c), command);

// What keeps going in the page once it has been at rest a while, and a screenshot of it.
async function stillness(page, name) {
  await run(page, SETTLE_MS);
  const found = await page.evaluate(() => window.__stillness());
  await screenshot(page, `rest-${name}`);
  assert.deepEqual(page.problems, [], name);
  return found;
}

// Every case is looked at before the verdict, which names each one that keeps something going.
async function assertAllStill(cases, open) {
  const found = {};
  const still = {};
  for (const [name, steps] of cases) {
    const page = await open();
    await steps(page);
    found[name] = await stillness(page, name);
    still[name] = STILL;
    await page.close();
  }
  assert.deepEqual(found, still, 'something keeps going at rest');
}

const KEYS = ['Ctrl', 'Win'];
// The pill: hidden after its start, the resting pill shown (folded, and opened under the pointer),
// and the resting pill back after a dictation with its sounds, after a notice, and after words
// that were copied rather than typed.
const pillCases = [
  ['pill-started', async () => {}],
  // The start's drawing of the listening bar while nothing shows the window.
  ['pill-warmed', async (page) => {
    await page.evaluate(() => window.vexoWarm(() => { window.__warmed = true; }));
    await run(page, 200);
    assert.equal(await page.evaluate(() => window.__warmed), true, 'the warm drawing ended');
  }],
  ['pill-resting', async (page) => pillState(page, { state: 'rest', keys: KEYS })],
  ['pill-resting-open', async (page) => {
    await pillState(page, { state: 'rest', keys: KEYS });
    await page.hover('#restGo');
    await run(page, 400);
  }],
  ['pill-after-dictation', async (page) => {
    await pillState(page, { state: 'rest', keys: KEYS });
    await pillState(page, { state: 'ready', sounds: true, volume: 70 });
    await pillState(page, { state: 'press', sounds: true, volume: 70 });
    await run(page, 1500);
    await pillState(page, { state: 'typing' });
    await run(page, 800);
    await pillState(page, { state: 'done', how: 'typed', words: 4 });
    await run(page, 500);
    await pillState(page, { state: 'rest', keys: KEYS });
  }],
  ['pill-after-notice', async (page) => {
    await pillState(page, { state: 'ready', sounds: true, volume: 70 });
    await pillState(page, { state: 'press', sounds: true, volume: 70 });
    await run(page, 500);
    await pillState(page, { state: 'error', code: 'no_speech' });
    await run(page, 500);
    await page.click('.close');
    await run(page, 500);
    await pillState(page, { state: 'rest', keys: KEYS });
  }],
  ['pill-after-copied', async (page) => {
    await pillState(page, { state: 'ready', sounds: false });
    await pillState(page, { state: 'press', sounds: false });
    await run(page, 500);
    await pillState(page, { state: 'typing' });
    await run(page, 500);
    await pillState(page, { state: 'done', how: 'copied' });
    await run(page, 2500);
    await pillState(page, { state: 'rest', keys: KEYS });
  }],
];

test('the pill page at rest: hidden, resting, and after a dictation, a notice and a copy', async () => {
  await assertAllStill(pillCases, () =>
    browser.open('dictation.html', {
      label: 'dictation',
      clock: true,
      viewport: { width: 420, height: 196 },
      scripts: [WATCH],
      answers: { dictation_action: null, dictation_hit: null },
    }));
});

const AT = [400, 300];
// The words at the caret: the overlay before any dictation, and after the ghost (its stickers, its
// shimmer and its polish) and after a flight, each dismissed as the program dismisses them.
const overlayCases = [
  ['overlay-started', async () => {}],
  ['overlay-after-ghost', async (page) => {
    await fx(page, { type: 'ghost', text: 'hello there', at: AT, box: null, from: [640, 700], polished: false });
    await run(page, 300);
    await fx(page, { type: 'ghost', text: 'hello there my friend', at: AT, box: null, from: [640, 700], polished: false });
    await fx(page, { type: 'ghost-awaiting', on: true });
    await run(page, 600);
    await fx(page, { type: 'ghost', text: 'Hello there, my friend.', at: AT, box: null, from: [640, 700], polished: true });
    await run(page, 900);
    await fx(page, { type: 'ghost', text: '', at: AT });
  }],
  ['overlay-after-flight', async (page) => {
    await fx(page, { type: 'fly', text: 'Hello there.', from: [640, 700], to: AT });
  }],
];

test('the overlay page at rest: before a dictation, after its ghost and after a flight', async () => {
  await assertAllStill(overlayCases, async () => {
    const page = await browser.open('fx.html', { label: 'dictation-fx', clock: true, viewport: { width: 1280, height: 720 }, scripts: [WATCH] });
    await fx(page, { type: 'screen', x: 0, y: 0, scale: 1, motion: 'off' });
    return page;
  });
});

// The tray panel and the settings window as they stand once drawn, from their own sample data.
test('the tray panel and the settings page at rest once drawn', async () => {
  const cases = [
    ['tray-panel', 'tray.html', 'tray', '?sample=signed-in', { width: 308, height: 440 }],
    ['settings', 'settings.html', 'settings', '#general', { width: 900, height: 660 }],
    ['settings-home', 'settings.html', 'settings', '#home', { width: 900, height: 660 }],
  ];
  const found = {};
  const still = {};
  for (const [name, file, label, query, viewport] of cases) {
    const page = await browser.open(file, { label, bridge: false, clock: true, query, viewport, scripts: [WATCH] });
    found[name] = await stillness(page, name);
    still[name] = STILL;
    await page.close();
  }
  assert.deepEqual(found, still, 'something keeps going at rest');
});
