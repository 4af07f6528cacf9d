// The page guard: which keys and context menus it swallows, and that it leaves nothing behind.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sharedBrowser } = require('./lib/browser');

const browser = sharedBrowser(test);

// Text fields and other targets, added to a real page. A window capture listener added after the
// guard sees every event (and whether it was cancelled); a document listener sees only what got
// through.
async function guardedPage(label = 'tray') {
  const page = await browser.open('tray.html', { label });
  await page.evaluate(() => {
    document.body.insertAdjacentHTML(
      'beforeend',
      `<input id="input"><textarea id="textarea"></textarea>
       <div id="editable-empty" contenteditable="">x</div>
       <div id="editable-true" contenteditable="true"><span id="inside-editable">x</span></div>
       <div id="editable-false" contenteditable="false" tabindex="0">x</div>
       <button id="button">b</button><p id="plain">text</p>`,
    );
    window.addEventListener('keydown', (e) => { window.seen = { key: e.key, cancelled: e.defaultPrevented, reached: false }; }, true);
    window.addEventListener('contextmenu', (e) => { window.seen = { cancelled: e.defaultPrevented, reached: false }; }, true);
    document.addEventListener('keydown', () => { window.seen.reached = true; }, true);
    document.addEventListener('contextmenu', () => { window.seen.reached = true; }, true);
  });
  return page;
}

async function press(page, target, chord) {
  await page.evaluate((id) => {
    window.seen = null;
    if (id) document.getElementById(id).focus();
    else document.activeElement?.blur();
  }, target);
  await page.keyboard.press(chord);
  return page.evaluate(() => window.seen);
}

test('keys: browser keys are swallowed, editing and navigation keys pass', async () => {
  const page = await guardedPage();
  const swallowed = { cancelled: true, reached: false };
  const passes = { cancelled: false, reached: true };
  const cases = [
    // Find: only inside a text field.
    ['input', 'Control+f', passes],
    ['textarea', 'Control+f', passes],
    ['editable-empty', 'Control+f', passes],
    ['editable-true', 'Control+f', passes],
    ['editable-false', 'Control+f', swallowed],
    ['button', 'Control+f', swallowed],
    [null, 'Control+f', swallowed],
    ['input', 'Meta+f', passes],
    ['button', 'Meta+f', swallowed],
    // Reload, developer tools and find-next, with or without modifiers, anywhere.
    ['button', 'F5', swallowed],
    ['input', 'F5', swallowed],
    ['button', 'Control+F5', swallowed],
    ['button', 'Shift+F5', swallowed],
    ['button', 'Alt+F5', swallowed],
    ['button', 'Control+Shift+F5', swallowed],
    ['button', 'F12', swallowed],
    ['input', 'F3', swallowed],
    ['button', 'Shift+F3', swallowed],
    // Reload, print, view source and find-next chords, even in a text field.
    ['input', 'Control+r', swallowed],
    ['button', 'Control+p', swallowed],
    ['input', 'Control+u', swallowed],
    ['input', 'Control+g', swallowed],
    ['button', 'Meta+r', swallowed],
    ['button', 'Control+Shift+r', swallowed],
    ['button', 'Control+Shift+I', swallowed],
    ['input', 'Control+Shift+I', swallowed],
    ['button', 'Control+Shift+J', swallowed],
    ['button', 'Control+Shift+C', swallowed],
    ['input', 'Control+Shift+C', swallowed],
    // Everything else passes untouched.
    ['input', 'Control+c', passes],
    ['input', 'Control+v', passes],
    ['button', 'Control+c', passes],
    ['button', 'Control+v', passes],
    ['input', 'Control+a', passes],
    ['input', 'Control+z', passes],
    ['button', 'Escape', passes],
    ['input', 'Escape', passes],
    ['button', 'ArrowUp', passes],
    ['button', 'ArrowDown', passes],
    ['input', 'ArrowLeft', passes],
    ['input', 'ArrowRight', passes],
    ['button', 'Enter', passes],
    ['input', 'r', passes],
    ['button', 'Alt+r', passes],
    ['button', 'Control+Shift+F', passes],
    ['button', 'F4', passes],
  ];
  const failures = [];
  for (const [target, chord, expected] of cases) {
    const seen = await press(page, target, chord);
    if (!seen || seen.cancelled !== expected.cancelled || seen.reached !== expected.reached) {
      failures.push(`${chord} on ${target ?? 'the page'}: expected ${JSON.stringify(expected)}, saw ${JSON.stringify(seen)}`);
    }
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('context menu: only text fields keep the web view menu', async () => {
  const page = await guardedPage();
  const cases = [
    ['input', false],
    ['textarea', false],
    ['editable-empty', false],
    ['editable-true', false],
    ['inside-editable', false],
    ['editable-false', true],
    ['button', true],
    ['plain', true],
  ];
  const failures = [];
  for (const [id, cancelled] of cases) {
    await page.evaluate(() => { window.seen = null; });
    await page.click(`#${id}`, { button: 'right' });
    const seen = await page.evaluate(() => window.seen);
    if (!seen || seen.cancelled !== cancelled) failures.push(`${id}: expected cancelled ${cancelled}, saw ${JSON.stringify(seen)}`);
  }
  assert.deepEqual(failures, []);
  await page.close();
});

test('the guard leaves no global behind', async () => {
  const globals = async (guard) => {
    const page = await browser.open('tray.html', { label: 'tray', guard });
    const names = await page.evaluate(() => Object.getOwnPropertyNames(window).sort());
    const guarded = await page.evaluate(() => {
      let cancelled = null;
      window.addEventListener('keydown', (e) => { cancelled = e.defaultPrevented; }, true);
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', cancelable: true }));
      return cancelled;
    });
    await page.close();
    return { names, guarded };
  };
  const without = await globals(false);
  const withGuard = await globals(true);
  assert.equal(without.guarded, false);
  assert.equal(withGuard.guarded, true, 'the guard ran');
  assert.deepEqual(withGuard.names, without.names);
});
