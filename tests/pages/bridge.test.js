// The harness's stand-in for the IPC bridge follows the program's page-call rules, so page tests
// see the same answers a page gets in its window.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sharedBrowser } = require('./lib/browser');

const browser = sharedBrowser(test);

const settle = (page, command, args) =>
  page.evaluate(
    ([command, args]) => window.__VEXO_IPC__.invoke(command, args).then((value) => ({ value }), (error) => ({ error })),
    [command, args],
  );

test('answers, refusals, records and events', async () => {
  const page = await browser.open('tray.html', {
    label: 'tray',
    answers: { tray_state: { signedIn: false } },
    rejections: { tray_action: 'the service could not be reached' },
  });
  // The page's own calls at load are not this test's.
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'tray_state'));
  const own = await page.evaluate(() => window.__vexoFake.calls.length);
  assert.deepEqual(await settle(page, 'tray_state'), { value: { signedIn: false } });
  assert.deepEqual(await settle(page, 'tray_action', { action: 'quit' }), { error: 'the service could not be reached' });
  assert.deepEqual(await settle(page, 'stats_get'), { error: 'no answer for stats_get in this test' });
  assert.deepEqual(await settle(page, 'no_such_command'), { error: 'Command no_such_command not found' });
  assert.deepEqual(await settle(page, 'plugin:window|minimize'), { error: 'Command plugin:window|minimize not allowed by ACL' });

  const got = await page.evaluate(async (start) => {
    const seen = [];
    const ipc = window.__VEXO_IPC__;
    const handler = ipc.callback((event) => seen.push(event));
    const id = await ipc.invoke('plugin:event|listen', { event: 'tray:state', target: { kind: 'Any' }, handler });
    window.__vexoFake.emit('tray:state', { signedIn: true });
    window.__vexoFake.emit('stats:changed', {});
    await ipc.invoke('plugin:event|unlisten', { event: 'tray:state', eventId: id });
    window.__vexoFake.emit('tray:state', { signedIn: false });
    return { seen, calls: window.__vexoFake.calls.slice(start).map((c) => c.command) };
  }, own);
  assert.deepEqual(got.seen.map((e) => [e.event, e.payload]), [['tray:state', { signedIn: true }]]);
  assert.deepEqual(got.calls, [
    'tray_state', 'tray_action', 'stats_get', 'no_such_command', 'plugin:window|minimize',
    'plugin:event|listen', 'plugin:event|unlisten',
  ]);
  await page.close();
});

test('window labels and foreign pages', async () => {
  const pill = await browser.open('dictation.html', { label: 'dictation' });
  assert.deepEqual(await settle(pill, 'plugin:event|listen', { event: 'tray:state', handler: 1 }),
    { error: 'Command plugin:event|listen not allowed by ACL' });
  await pill.close();

  const foreign = await browser.open('settings.html', { label: 'settings', local: false, answers: { settings_state: {} } });
  assert.deepEqual(await settle(foreign, 'settings_state'), { error: 'Command settings_state not allowed by ACL' });
  assert.deepEqual(await settle(foreign, 'plugin:window|minimize'), { error: 'Command plugin:window|minimize not allowed by ACL' });
  await foreign.close();
});

// Every page reaches the program through the one shared script, with the program's bridge or
// without it (the pages' preview mode).
test('the pages\' shared bridge script', async () => {
  const page = await browser.open('tray.html', {
    label: 'tray',
    answers: { tray_state: { signedIn: false }, tray_action: { done: true } },
    rejections: { stats_get: 'the service could not be reached' },
  });
  await page.waitForFunction(() => window.__vexoFake.calls.some((c) => c.command === 'tray_state'));
  const inside = await page.evaluate(async () => {
    const bridge = window.vexoBridge;
    const seen = [];
    bridge.listen('tray:state', (payload) => seen.push(payload));
    const answer = await bridge.invoke('tray_action', { what: 'close' });
    const refused = await bridge.invoke('stats_get').then(() => null, (error) => error);
    bridge.send('stats_get');
    bridge.send('tray_action', { what: 'week' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    window.__vexoFake.emit('tray:state', { signedIn: true });
    const sent = window.__vexoFake.calls.some((c) => c.command === 'tray_action' && c.args.what === 'week');
    return { present: bridge.present, answer, refused, seen, sent, frozen: Object.isFrozen(bridge) };
  });
  assert.deepEqual(inside, {
    present: true, answer: { done: true }, refused: 'the service could not be reached',
    seen: [{ signedIn: true }], sent: true, frozen: true,
  });
  assert.deepEqual(page.problems, []);
  await page.close();

  for (const [file, label] of [['tray.html', 'tray'], ['settings.html', 'settings'], ['dictation.html', 'dictation']]) {
    const alone = await browser.open(file, { label, bridge: false });
    const outside = await alone.evaluate(async () => {
      const bridge = window.vexoBridge;
      bridge.send('dictation_action', { action: 'hidden' });
      bridge.listen('tray:state', () => {});
      const refused = await bridge.invoke('tray_state').then(() => false, () => true);
      return { present: bridge.present, refused };
    });
    assert.deepEqual(outside, { present: false, refused: true }, file);
    assert.deepEqual(alone.problems, [], file);
    await alone.close();
  }
});
