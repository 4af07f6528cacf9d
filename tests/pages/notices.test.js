// Every notice of the program's table (written from the program's own table at build time into the
// page-call rules' `notices`) drawn in the pill page at its window's size, 420 x 196: each row
// fits, its words whole inside the capsule's rounded ends (two lines at most) and the capsule with
// its halo inside the window; and as the row goes (the pill closing, or the next hold opening) no
// frame shows it cut by the narrowing capsule. Each row is saved as a screenshot.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { manifest } = require('./lib/assets');
const { sharedBrowser, screenshot } = require('./lib/browser');

const browser = sharedBrowser(test);

const WINDOW = { width: 420, height: 196 };

async function openPill() {
  return browser.open('dictation.html', {
    label: 'dictation',
    clock: true,
    viewport: WINDOW,
    answers: { dictation_action: null, dictation_hit: null },
  });
}

const send = (page, state) => page.evaluate((s) => window.vexoDictation(s), state);
const run = (page, ms) => page.clock.runFor(ms);

// What is wrong with the shown row, as the person would see it; empty when it fits.
const rowFaults = (page) =>
  page.evaluate((win) => {
    const faults = [];
    const body = document.getElementById('body');
    const b = body.getBoundingClientRect();
    const halo = document.querySelector('.halo').getBoundingClientRect();
    if (b.left < 0 || b.right > win.width) faults.push(`the capsule spans ${b.left}..${b.right}`);
    if (halo.left - 3 < 0 || halo.right + 3 > win.width) faults.push(`the halo spans ${halo.left}..${halo.right}`);
    const layer = document.querySelector('.layer.on');
    if (!layer) return ['no row is shown'];
    // Inside the capsule's shape: its straight middle, or within the circle of its rounded end
    // (the outline's inner edge).
    const border = 1.5;
    const r = b.height / 2 - border;
    const inside = (x, y) => {
      const cy = b.top + b.height / 2;
      const left = b.left + b.height / 2;
      const right = b.right - b.height / 2;
      const cx = x < left ? left : x > right ? right : x;
      return Math.hypot(x - cx, y - cy) <= r + 0.5;
    };
    for (const el of layer.querySelectorAll('*')) {
      if (el.closest('[hidden]') || el.closest('svg') !== null && el.tagName !== 'svg') continue;
      if (getComputedStyle(el).display === 'none') continue;
      const boxes = [];
      if (el.classList.contains('text')) {
        // The words, line by line.
        const range = document.createRange();
        range.selectNodeContents(el);
        boxes.push(...range.getClientRects());
        const lines = new Set([...range.getClientRects()].map((q) => Math.round(q.top)));
        if (lines.size > 2) faults.push(`"${el.textContent}" takes ${lines.size} lines`);
        if (el.scrollWidth > el.clientWidth + 0.5) faults.push(`"${el.textContent}" overflows its place`);
      } else {
        boxes.push(el.getBoundingClientRect());
      }
      for (const q of boxes) {
        if (q.width === 0 || q.height === 0) continue;
        const corners = [[q.left, q.top], [q.right, q.top], [q.left, q.bottom], [q.right, q.bottom]];
        if (!corners.every(([x, y]) => inside(x, y)))
          faults.push(`${el.id || el.className || el.tagName} (${Math.round(q.left)},${Math.round(q.top)} ${Math.round(q.width)}x${Math.round(q.height)}) is cut by the capsule ${Math.round(b.left)}..${Math.round(b.right)}`);
      }
    }
    return faults;
  }, WINDOW);

// A row drawn while the capsule is narrower than it: what shows of it is cut at both ends.
const cutRow = (page) =>
  page.evaluate(() => {
    const pill = Number(getComputedStyle(document.getElementById('pill')).opacity);
    const b = document.getElementById('body').getBoundingClientRect();
    // The row coming in grows with the capsule, as the bar opens; only a row on its way out is
    // never to be seen cut.
    for (const layer of document.querySelectorAll('[data-layer]:not(.on)')) {
      const seen = pill * Number(getComputedStyle(layer).opacity);
      const l = layer.getBoundingClientRect();
      if (seen > 0.02 && (l.left < b.left - 1 || l.right > b.right + 1))
        return `${layer.dataset.layer} row at opacity ${seen.toFixed(2)}: ${Math.round(l.width)} px in a ${Math.round(b.width)} px capsule`;
    }
    return '';
  });

// Steps the page frame by frame until it comes to rest; the first frame that shows a row cut, or
// nothing.
async function firstCutFrame(page, what) {
  for (let frame = 0; frame < 40; frame++) {
    await run(page, 16);
    const cut = await cutRow(page);
    if (cut) return [`${what}, frame ${frame}: ${cut}`];
  }
  return [];
}

test('the table gives every notice, with its words', () => {
  const keys = manifest.notices.map((n) => n.key);
  assert.ok(keys.length >= 20, JSON.stringify(keys));
  for (const key of ['saved_waiting', 'disk_full_copied', 'clipboard_taken', 'secure_field', 'server'])
    assert.ok(keys.includes(key), key);
});

test('every notice fits the pill, and goes without a cut frame', async () => {
  const page = await openPill();
  const failures = [];
  for (const { key, state } of manifest.notices) {
    // As after a hold: the bar opened, folded to the writing dot, then the notice.
    await send(page, { state: 'press', sounds: false });
    await run(page, 300);
    await send(page, { state: 'typing' });
    await run(page, 300);
    await send(page, state);
    await run(page, 1500);
    const faults = await rowFaults(page);
    await screenshot(page, `pill-notice-${key}`);
    if (faults.length) failures.push(`${key}: ${faults.join('; ')}`);

    await send(page, { state: 'hide' });
    failures.push(...(await firstCutFrame(page, `${key} closing`)));
    await run(page, 500);

    // The row up again; the next hold takes the pill.
    await send(page, state);
    await run(page, 1500);
    await send(page, { state: 'press', sounds: false });
    failures.push(...(await firstCutFrame(page, `${key} replaced by the next hold`)));
    await send(page, { state: 'cancel', kind: 'quiet' });
    await run(page, 1000);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});
