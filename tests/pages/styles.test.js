// The shared styles under the product's policy: the palette in both themes, the four fonts, and
// no policy violation on any page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { sharedBrowser } = require('./lib/browser');

const browser = sharedBrowser(test);

// [property, light, dark]; an empty dark value keeps the light one.
const palette = [
  ['--honey', '#F5B700', ''],
  ['--honey-marker', '#FFCF40', '#D99E00'],
  ['--honey-tint', '#FFECB3', '#3A2F12'],
  ['--signal', '#D9480F', ''],
  ['--brand-ink', '#1A1712', ''],
  ['--white', '#FFFFFF', ''],
  ['--pill-ink', '#1A1712', ''],
  ['--pill-ink-high', '#26221B', ''],
  ['--pill-paper', '#F5EFE3', ''],
  ['--pill-accent', '#EED9A0', ''],
  ['--primary', '#F5B700', ''],
  ['--primary-solid', '#F5B700', ''],
  ['--primary-solid-foreground', '#1A1712', ''],
  ['--ring', '#F5B700', ''],
  ['--page', '#FDF9F1', '#14120E'],
  ['--side', '#FDF9F1', '#14120E'],
  ['--card', '#FFFFFF', '#1D1A15'],
  ['--raised', '#F6EFE1', '#26221B'],
  ['--ink', '#1A1712', '#E6DFD1'],
  ['--soft', '#5A5246', '#C3B9A6'],
  ['--quiet', '#6B6255', '#A59A86'],
  ['--line', '#EBE2D1', '#332E25'],
  ['--edge', '#1A1712', '#4A4336'],
  ['--shadow', '#1A1712', '#000000'],
  ['--track', '#EBE2D1', '#332E25'],
];

// Each property as the colour hsl(var(--x)) computes to on an element, as "#RRGGBB".
async function computedPalette(page, where) {
  return page.evaluate(
    ({ names, where }) => {
      const host = where === 'root' ? document.body : document.getElementById(where);
      const out = {};
      for (const name of names) {
        const probe = document.createElement('i');
        probe.style.color = `hsl(var(${name}))`;
        host.appendChild(probe);
        const [r, g, b] = getComputedStyle(probe).color.match(/\d+(\.\d+)?/g).map(Number);
        out[name] = '#' + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0').toUpperCase()).join('');
        probe.remove();
      }
      return out;
    },
    { names: palette.map(([name]) => name), where },
  );
}

test('the palette in light and dark, and a light sample inside a dark page', async () => {
  const page = await browser.open('settings.html', { label: 'settings' });
  const light = Object.fromEntries(palette.map(([name, value]) => [name, value]));
  const dark = Object.fromEntries(palette.map(([name, value, darkValue]) => [name, darkValue || value]));

  assert.deepEqual(await computedPalette(page, 'root'), light);
  await page.evaluate(() => {
    document.documentElement.classList.add('dark');
    document.body.insertAdjacentHTML('beforeend', '<div id="sample" class="theme-light"></div>');
  });
  assert.deepEqual(await computedPalette(page, 'root'), dark);
  assert.deepEqual(await computedPalette(page, 'sample'), light);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the general tokens the pages rely on, in light and dark', async () => {
  const tokens = [
    ['--foreground', '264 13% 15%', '264 8% 93%'],
    ['--foreground-strong', '264 14% 8%', '264 10% 99%'],
    ['--muted', '264 7% 94%', '264 5% 16%'],
    ['--muted-foreground', '260 6% 44%', '260 5% 58%'],
    ['--accent', '264 8% 92.5%', '264 5% 18%'],
    ['--warning', '38 70% 31%', '38 50% 54%'],
    ['--background', '264 9% 96.5%', '264 6% 11%'],
    ['--border', '264 8% 89%', '264 5% 19%'],
    ['--duration-fast', '120ms', ''],
    ['--duration-base', '180ms', ''],
    ['--duration-slow', '280ms', ''],
    ['--ease-out', 'cubic-bezier(0.22, 1, 0.36, 1)', ''],
    ['--ease-in-out', 'cubic-bezier(0.65, 0, 0.35, 1)', ''],
    ['--z-popover', '60', ''],
    ['--font-display', "'Geist', -apple-system, sans-serif", ''],
  ];
  const page = await browser.open('tray.html', { label: 'tray' });
  const read = () => page.evaluate((names) => {
    const root = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((name) => [name, root.getPropertyValue(name).trim()]));
  }, tokens.map(([name]) => name));
  assert.deepEqual(await read(), Object.fromEntries(tokens.map(([name, light]) => [name, light])));
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  assert.deepEqual(await read(), Object.fromEntries(tokens.map(([name, light, dark]) => [name, dark || light])));
  await page.close();
});

test('type stacks, timings and the shared base rules', async () => {
  const page = await browser.open('settings.html', { label: 'settings' });
  const got = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const value = (name) => root.getPropertyValue(name).trim();
    // A bare heading: the page's own headings have looks of their own on top of the shared rule.
    const h1 = getComputedStyle(document.body.appendChild(document.createElement('h1')));
    return {
      display: value('--display'),
      text: value('--text'),
      motion: ['--motion-fast', '--motion-base', '--motion-slow', '--motion-slower', '--motion-stagger'].map(value),
      ease: [value('--ease-standard'), value('--ease-emphasized')],
      fontSans: value('--font-sans'),
      fontMono: value('--font-mono'),
      htmlFont: root.fontFamily,
      headingWeight: h1.fontWeight,
      headingLineHeight: h1.lineHeight,
      headingFontSize: h1.fontSize,
      bodyLetterSpacing: getComputedStyle(document.body).letterSpacing,
    };
  });
  assert.equal(got.display,
    "'Bricolage Grotesque', 'Figtree', -apple-system, BlinkMacSystemFont, 'Segoe UI Variable Display', 'Segoe UI', system-ui, sans-serif");
  assert.equal(got.text, "'Figtree', -apple-system, BlinkMacSystemFont, 'Segoe UI Variable Text', 'Segoe UI', system-ui, sans-serif");
  assert.deepEqual(got.motion, ['120ms', '200ms', '320ms', '480ms', '40ms']);
  assert.deepEqual(got.ease, ['cubic-bezier(.2, 0, 0, 1)', 'cubic-bezier(.3, 0, 0, 1.2)']);
  assert.equal(got.fontSans, "'Geist', 'Vexo Devanagari', -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Roboto', sans-serif");
  assert.equal(got.fontMono, "'Geist Mono', 'SF Mono', 'Cascadia Code', 'JetBrains Mono', monospace");
  assert.match(got.htmlFont, /^Geist, "Vexo Devanagari"/);
  assert.equal(got.headingWeight, '500');
  assert.equal(parseFloat(got.headingLineHeight), parseFloat(got.headingFontSize) * 1.2);
  assert.notEqual(got.bodyLetterSpacing, 'normal');
  await page.close();
});

test('all four fonts load under the real policy', async () => {
  const page = await browser.open('settings.html', { label: 'settings' });
  const faces = await page.evaluate(async () => {
    const wanted = ['Geist', 'Geist Mono', 'Figtree', 'Bricolage Grotesque'];
    await Promise.all(wanted.map((family) => document.fonts.load(`16px "${family}"`, 'Vorlo')));
    return [...document.fonts].map((face) => ({
      family: face.family.replace(/"/g, ''),
      weight: face.weight,
      display: face.display,
      status: face.status,
    }));
  });
  const byFamily = Object.fromEntries(faces.map((face) => [face.family, face]));
  const expected = {
    Geist: '100 900',
    'Geist Mono': '100 900',
    Figtree: '300 900',
    'Bricolage Grotesque': '200 800',
  };
  for (const [family, weight] of Object.entries(expected)) {
    assert.ok(byFamily[family], `${family} is declared`);
    assert.equal(byFamily[family].status, 'loaded', `${family} loaded`);
    assert.equal(byFamily[family].weight, weight, `${family} weights`);
    assert.equal(byFamily[family].display, 'block', `${family} waits for the font`);
  }
  for (const file of ['Geist-Variable', 'GeistMono-Variable', 'Figtree-Variable', 'BricolageGrotesque-Variable']) {
    assert.ok(browser.server.requests.includes(`/fonts/${file}.woff2`), `${file} was fetched`);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('Devanagari comes from the system font, nothing is fetched for it', async () => {
  const page = await browser.open('settings.html', { label: 'settings' });
  const before = browser.server.requests.length;
  const face = await page.evaluate(async () => {
    await document.fonts.load('16px "Vexo Devanagari"', 'नमस्ते');
    const found = [...document.fonts].find((f) => f.family.replace(/"/g, '') === 'Vexo Devanagari');
    return found && { status: found.status, range: found.unicodeRange, display: found.display };
  });
  assert.ok(face, 'the face is declared');
  assert.equal(face.status, 'loaded');
  assert.equal(face.range, 'U+900-97F, U+1CD0-1CFF, U+A8E0-A8FF, U+200C-200D, U+25CC');
  assert.equal(face.display, 'swap');
  assert.equal(browser.server.requests.length, before);
  await page.close();
});

test('every page loads its sheets, scripts and marks with no policy violation', async () => {
  const pages = [
    ['dictation.html', 'dictation', ['/design-tokens.css', '/honey.css', '/dictation.css', '/bridge.js', '/chime.js', '/dictation.js']],
    ['fx.html', 'dictation-fx', ['/design-tokens.css', '/honey.css', '/fx.css', '/fx-ghost.css', '/fx-ghost.js', '/fx.js']],
    ['settings.html#general', 'settings', ['/design-tokens.css', '/honey.css', '/settings.css', '/bridge.js', '/settings.js', '/mark.svg', '/mark-on-dark.svg']],
    ['tray.html', 'tray', ['/design-tokens.css', '/honey.css', '/tray.css', '/bridge.js', '/tray.js', '/mark.svg']],
  ];
  for (const [file, label, assets] of pages) {
    const start = browser.server.requests.length;
    const page = await browser.open(file, { label });
    await page.evaluate(() => document.fonts.ready);
    const fetched = browser.server.requests.slice(start);
    for (const asset of assets) assert.ok(fetched.includes(asset), `${file} fetched ${asset}`);
    const sheets = await page.evaluate(() => [...document.styleSheets].map((s) => new URL(s.href).pathname));
    assert.deepEqual(sheets.slice(0, 2), ['/design-tokens.css', '/honey.css'], `${file}: the shared sheets come first`);
    assert.deepEqual(page.problems, [], file);
    await page.close();
  }
});

test('an inline script is refused by the policy', async () => {
  const page = await browser.open('tray.html', { label: 'tray' });
  const ran = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.appendChild(script);
    await new Promise((resolve) => setTimeout(resolve, 50));
    return window.inlineRan === true;
  });
  assert.equal(ran, false);
  assert.ok(page.problems.some((p) => p.includes('policy violation: script-src')), page.problems.join('\n'));
  await page.close();
});
