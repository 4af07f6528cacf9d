// The overlay page in a window covering a 1280 x 720 monitor, with the page clock: the ghost
// redrawn in place on each partial, the stickers of new words, the shimmer and the polish sweep,
// the flight of finished words, reduced motion and right-to-left words. Each drawn state is saved
// as a screenshot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sharedBrowser, screenshot } = require('./lib/browser');
const { rtlCases } = require('./lib/rtl');

const browser = sharedBrowser(test);

const MONITOR = { width: 1280, height: 720 };
const GONE_MS = 700;
const CHIP_MS = 380;
const CHIP_GAP = 70;
const FLY_MS = 280;

// Counts every element of a class that was ever added to the page (stickers remove themselves).
const COUNTER = `window.__added = {};
new MutationObserver((changes) => {
  for (const change of changes)
    for (const node of change.addedNodes)
      if (node.classList) for (const name of node.classList) window.__added[name] = (window.__added[name] || 0) + 1;
}).observe(document, { childList: true, subtree: true });`;

async function openFx({ motion = 'off', screen = { x: 0, y: 0, scale: 1 } } = {}) {
  const page = await browser.open('fx.html', { label: 'dictation-fx', clock: true, viewport: MONITOR, scripts: [COUNTER] });
  await fx(page, { type: 'screen', motion, ...screen });
  return page;
}

const fx = (page, command) => page.evaluate((c) => window.vexoFx(c), command);
const run = (page, ms) => page.clock.runFor(ms);
const ghost = (page, text, extra = {}) => fx(page, { type: 'ghost', text, at: [200, 300], box: null, from: null, polished: false, ...extra });
// The system's settings reach the page with its next rendering: waits (a little) for the root's
// class to become `want`, and answers what it is.
async function rootClass(page, name, want) {
  for (let i = 0; i < 200; i++) {
    const has = await page.evaluate((n) => document.documentElement.classList.contains(n), name);
    if (has === want) return has;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return !want;
}
// Flips the reduced-motion setting and waits until the page's own listeners have heard of it.
async function setReducedMotion(page, value) {
  const heard = page.evaluate(
    () => new Promise((resolve) => window.matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', resolve, { once: true })),
  );
  await page.emulateMedia({ reducedMotion: value });
  await heard;
}
const added = (page, name) => page.evaluate((n) => window.__added[n] || 0, name);
const count = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
const drawn = (page) =>
  page.evaluate(() => {
    const el = window.vexoGhostEl();
    if (!el) return null;
    const row = el.querySelector('.g-words');
    const m = /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(el.style.transform);
    return {
      text: row.textContent,
      forming: row.querySelector('.g-now').textContent,
      classes: [...el.classList].sort(),
      dir: el.dir,
      left: m && Number(m[1]),
      top: m && Number(m[2]),
      width: el.getBoundingClientRect().width,
      maxWidth: parseFloat(el.style.maxWidth),
    };
  });

test('the ghost is drawn at the caret and redrawn in place on each partial', async () => {
  const page = await openFx();
  await ghost(page, 'Hello');
  await run(page, 50);
  await page.evaluate(() => window.vexoGhostEl().setAttribute('data-first', ''));
  await ghost(page, 'Hello there');
  await ghost(page, 'Hello there friend');
  await run(page, 400);
  const d = await drawn(page);
  assert.equal(d.text, 'Hello there friend');
  assert.equal(d.forming, 'friend');
  assert.deepEqual([d.left, d.top], [201, 289], 'just right of the caret, centred on its height');
  assert.ok(d.classes.includes('on'));
  assert.equal(await count(page, '.ghost'), 1);
  assert.equal(await page.evaluate(() => window.vexoGhostEl().hasAttribute('data-first')), true, 'the same element');
  const look = await page.evaluate(() => {
    const el = window.vexoGhostEl();
    const s = getComputedStyle(el);
    const caret = getComputedStyle(el.querySelector('.g-caret'));
    return { height: s.height, radius: s.borderRadius, font: s.fontFamily, caret: [caret.width, caret.height] };
  });
  assert.deepEqual(look, { height: '22px', radius: '4px', font: look.font, caret: ['2px', '14px'] });
  assert.match(look.font, /^"?Figtree/);
  await screenshot(page, 'fx-ghost');

  // Off the page, or without a point: ignored.
  await fx(page, { type: 'ghost', text: 'elsewhere', at: [5000, 300] });
  await fx(page, { type: 'ghost', text: 'elsewhere', at: null });
  await fx(page, { type: 'ghost', text: 'elsewhere', at: [null, 5] });
  assert.equal((await drawn(page)).text, 'Hello there friend');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('screen pixels become page pixels with the monitor the window covers', async () => {
  const page = await openFx({ screen: { x: -1920, y: 0, scale: 1.5 } });
  assert.deepEqual(await page.evaluate(() => window.vexoGhostCss([-1920 + 300, 150])), { x: 200, y: 100 });
  await fx(page, { type: 'ghost', text: 'Scaled', at: [-1920 + 300, 150], box: null, from: null, polished: false });
  assert.deepEqual(await drawn(page).then((d) => [d.left, d.top]), [201, 89]);
  await fx(page, { type: 'screen', x: 0, y: 0, scale: 0, motion: 'off' });
  assert.deepEqual(await page.evaluate(() => window.vexoGhostCss([10, 20])), { x: 10, y: 20 }, 'a scale of 0 reads as 1');
  await page.close();
});

test('one sticker per new word flies from the pill, at most three a drawing', async () => {
  const page = await openFx();
  const from = [640, 690];
  await ghost(page, 'Hello', { from });
  await run(page, CHIP_MS + 20);
  assert.equal(await added(page, 'g-chip'), 1, 'the first word');
  await ghost(page, 'Hello there my', { from });
  await run(page, 10);
  assert.equal(await count(page, '.g-chip'), 1, 'the second sticker starts one gap later');
  await run(page, CHIP_GAP);
  assert.equal(await count(page, '.g-chip'), 2);
  assert.equal(await count(page, '.g-wait'), 2, 'the new words wait faintly for their stickers');
  await screenshot(page, 'fx-stickers');
  await run(page, CHIP_MS + CHIP_GAP);
  assert.equal(await count(page, '.g-chip'), 0);
  assert.equal(await count(page, '.g-wait'), 0);
  assert.equal(await count(page, '.g-landed'), 2);
  assert.equal(await added(page, 'g-chip'), 3);

  // Seven words now, four of them new: three stickers.
  await ghost(page, 'Hello there my good old friend today', { from });
  await run(page, 3 * CHIP_GAP + CHIP_MS + 200);
  assert.equal(await added(page, 'g-chip'), 6);
  assert.equal(await count(page, '.g-chip, .g-trail'), 0, 'every sticker and dot removed itself');
  assert.equal(await added(page, 'g-trail'), 3 * 6, 'three trail dots follow each sticker');
  // A long word is cut on its sticker.
  await ghost(page, 'Hello there my good old friend today incomprehensibilities now', { from });
  await run(page, 5);
  assert.equal(await page.evaluate(() => document.querySelector('.g-chip').textContent), 'incomprehensibili…');
  await run(page, 600);
  // Without the pill's point, nothing flies.
  await ghost(page, 'Hello there my good old friend today incomprehensibilities now and then');
  await run(page, 200);
  assert.equal(await added(page, 'g-chip'), 8);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the tail of a long dictation still finds its new words', async () => {
  const page = await openFx();
  const words = (from, to) => Array.from({ length: to - from }, (_, i) => `w${from + i}`).join(' ');
  await ghost(page, words(0, 30), { from: [640, 690] });
  await run(page, 1000);
  const before = await added(page, 'g-chip');
  // Only the last words arrive: the count stays, two words are new.
  await ghost(page, words(2, 32), { from: [640, 690] });
  await run(page, 1000);
  assert.equal((await added(page, 'g-chip')) - before, 2);
  await page.close();
});

test('the shimmer while the polish is coming, then the sweep over what changed', async () => {
  const page = await openFx();
  await ghost(page, 'hello there how are you');
  await run(page, 600);
  await fx(page, { type: 'ghost-awaiting', on: true });
  assert.ok((await drawn(page)).classes.includes('awaiting'));
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.g-caret')).visibility), 'hidden');
  await screenshot(page, 'fx-awaiting');

  await ghost(page, 'Hello there, how are you?', { polished: true });
  await run(page, 30);
  const d = await drawn(page);
  assert.ok(!d.classes.includes('awaiting'), 'the next ghost ends the shimmer');
  assert.ok(d.classes.includes('polishing'));
  assert.equal(await count(page, '.g-wand'), 1);
  assert.ok((await count(page, '.g-new.polish .g-l')) > 0, 'new words condense letter by letter');
  assert.equal(await count(page, '.g-gone.polish'), 2, 'the replaced words dissolve');
  assert.equal(await added(page, 'g-dust'), 12, 'six motes rise from each');
  assert.equal(await count(page, '.caret-wand'), 1);
  await screenshot(page, 'fx-polish');
  await run(page, 300);
  assert.equal(await count(page, '.cw-star'), 1, 'the tip reached the caret');
  assert.equal(await count(page, '.cw-spark'), 12);
  await run(page, 900);
  assert.equal(await count(page, '.g-wand, .caret-wand, .g-dust, .g-gone'), 0, 'everything removed itself');
  assert.ok(!(await drawn(page)).classes.includes('polishing'));
  assert.equal((await drawn(page)).text, 'Hello there, how are you?');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a removed word stays struck for its time, then goes without another command', async () => {
  const page = await openFx();
  await ghost(page, 'one two three four');
  await run(page, 100);
  await ghost(page, 'one three four five');
  await run(page, 100);
  const gone = await page.evaluate(() => [...document.querySelectorAll('s.g-gone')].map((s) => s.textContent));
  assert.deepEqual(gone, ['two ']);
  assert.equal((await drawn(page)).text, 'one two three four five');
  await screenshot(page, 'fx-struck');
  await ghost(page, 'one three four five six');
  assert.equal(await count(page, 's.g-gone'), 1, 'a young removed word is drawn again');
  await run(page, GONE_MS);
  assert.equal(await count(page, 's.g-gone'), 0);
  await page.close();
});

test('an empty ghost fades out and the next words count as a first drawing', async () => {
  const page = await openFx();
  await ghost(page, 'one two three four', { from: [640, 690] });
  await run(page, 1000);
  await ghost(page, '   ');
  assert.equal(await page.evaluate(() => window.vexoGhostEl()), null);
  assert.equal(await count(page, '.ghost.gone'), 1);
  await run(page, 240);
  assert.equal(await count(page, '.ghost'), 0);
  const before = await added(page, 'g-chip');
  await ghost(page, 'five six', { from: [640, 690] });
  await run(page, 1000);
  assert.equal((await added(page, 'g-chip')) - before, 2, 'both words are new');
  await page.close();
});

test('the finished words fly from the pill to the caret when no ghost was shown', async () => {
  const page = await openFx();
  await fx(page, { type: 'fly', text: 'Dictated words', from: [640, 690], to: [300, 200] });
  await run(page, FLY_MS / 2);
  assert.equal(await count(page, '.fly'), 1);
  const plate = await page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('.fly'));
    return { maxWidth: s.maxWidth, origin: s.transformOrigin, text: document.querySelector('.fly').textContent };
  });
  assert.equal(plate.maxWidth, '320px');
  assert.equal(plate.text, 'Dictated words');
  assert.match(plate.origin, /^0px/);
  await screenshot(page, 'fx-fly');
  await run(page, FLY_MS);
  assert.equal(await count(page, '.fly'), 0);

  const frames = await page.evaluate(() => window.vexoFlyFrames({ x: 640, y: 690 }, { x: 300, y: 200 }, 100, 22));
  assert.equal(frames.length, 9);
  assert.deepEqual(frames.map((f) => f.opacity), [0, 1, 1, 1, 1, 1, 1, 1, 0]);
  assert.equal(frames[0].transform, 'translate(590.0px, 679.0px) scale(1.000)', 'centred on the pill');
  assert.equal(frames[8].transform, 'translate(300.0px, 189.0px) scale(0.550)', 'its left edge at the caret');

  // Outside the page, or without its points: nothing flies.
  await fx(page, { type: 'fly', text: 'x', from: [640, 690], to: [3000, 200] });
  await fx(page, { type: 'fly', text: 'x', from: null, to: [300, 200] });
  assert.equal(await added(page, 'fly'), 1);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('reduced motion: words appear in place, no stickers, no flight, a still glow', async () => {
  const page = await openFx({ motion: 'on' });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('pen-still')), true);
  await ghost(page, 'quiet words here now', { from: [640, 690] });
  await ghost(page, 'quiet words there now', { from: [640, 690] });
  await run(page, 50);
  assert.equal(await added(page, 'g-chip'), 0);
  assert.equal(await count(page, '.g-new'), 0, 'new words are drawn plain');
  assert.equal(await count(page, 's.g-gone.still'), 1, 'struck and still');
  await run(page, GONE_MS);
  await ghost(page, 'Quiet words there now.', { polished: true });
  assert.equal(await count(page, '.g-gone'), 0, 'a word the polish removed is not drawn at all');
  assert.equal(await count(page, '.g-new.polish.still'), 1);
  assert.equal(await count(page, '.cw-star'), 1, 'a still star at once');
  assert.equal(await count(page, '.cw-spark, .g-l, .g-dust'), 0);
  await screenshot(page, 'fx-still');
  await fx(page, { type: 'fly', text: 'typed', from: [640, 690], to: [300, 200] });
  assert.equal(await added(page, 'fly'), 0);
  await run(page, 700);
  assert.equal(await count(page, '.cw-star, .g-wand'), 0);
  await ghost(page, '');
  assert.equal(await count(page, '.ghost'), 0, 'gone at once');

  // "system" follows the system's setting, live; "off" always animates.
  const stillNow = () => page.evaluate(() => document.documentElement.classList.contains('pen-still'));
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await fx(page, { type: 'screen', x: 0, y: 0, scale: 1, motion: 'system' });
  assert.equal(await stillNow(), false);
  await setReducedMotion(page, 'reduce');
  assert.equal(await stillNow(), true);
  await fx(page, { type: 'screen', x: 0, y: 0, scale: 1, motion: 'off' });
  assert.equal(await stillNow(), false);
  await setReducedMotion(page, 'no-preference');
  await setReducedMotion(page, 'reduce');
  assert.equal(await stillNow(), false);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('right-to-left words hang left of the caret when there is room', async () => {
  const page = await openFx();
  for (const [text, dir] of rtlCases.filter(([t]) => t.trim())) {
    await ghost(page, text);
    assert.equal((await drawn(page)).dir, dir, JSON.stringify(text));
  }
  await ghost(page, '');
  await run(page, 300);

  await fx(page, { type: 'ghost', text: 'שלום עולם', at: [600, 300], box: null, from: null, polished: false });
  let d = await drawn(page);
  assert.equal(d.left, Number((600 - 1 - d.width).toFixed(1)), 'its end at the caret');
  assert.ok(!d.classes.includes('sit'));
  await screenshot(page, 'fx-rtl');

  // The field's edge leaves less than 48 px to the left: it sits right of the caret.
  await fx(page, { type: 'ghost', text: 'שלום עולם', at: [600, 300], box: [560, 280, 900, 320], from: null, polished: false });
  d = await drawn(page);
  assert.ok(d.classes.includes('sit'));
  assert.equal(d.left, 601);
  assert.equal(d.maxWidth, 900 - 600 - 8, 'room stops 8 px inside the field');

  // Room is never below 48 px nor above 360 px.
  await fx(page, { type: 'ghost', text: 'hello', at: [1275, 300], box: null, from: null, polished: false });
  assert.equal((await drawn(page)).maxWidth, 48);
  await fx(page, { type: 'ghost', text: 'hello', at: [10, 300], box: null, from: null, polished: false });
  assert.equal((await drawn(page)).maxWidth, 360);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a failing command is reported as [fx] and the next one is drawn', async () => {
  const page = await openFx();
  await page.evaluate(() => {
    window.__fly = window.vexoFly;
    window.vexoFly = () => {
      throw new Error('broken flight');
    };
  });
  await fx(page, { type: 'fly', text: 'x', from: [1, 1], to: [2, 2] });
  await fx(page, { type: 'unknown' });
  await ghost(page, 'still fine');
  assert.equal((await drawn(page)).text, 'still fine');
  assert.equal(page.problems.length, 1);
  assert.match(page.problems[0], /^console: \[fx\] Error: broken flight/);
  await page.close();
});

test('no menu of its own, and the colours follow the system scheme', async () => {
  const page = await openFx();
  await ghost(page, 'Dark words');
  const prevented = await page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await rootClass(page, 'dark', true), true);
  const colours = await page.evaluate(() => {
    const s = getComputedStyle(window.vexoGhostEl());
    return { ink: s.color, plate: s.backgroundColor };
  });
  assert.equal(colours.ink, 'rgb(245, 239, 227)', 'the pill paper');
  await run(page, 300);
  await screenshot(page, 'fx-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await rootClass(page, 'dark', false), false);
  assert.equal(await page.evaluate(() => getComputedStyle(window.vexoGhostEl()).color), 'rgb(26, 23, 18)');
  await page.close();
});
