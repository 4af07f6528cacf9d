// Debian's chromium driven by playwright-core: headless, no sandbox, no background networking, a
// fresh profile per launch, and the pages served by the loopback server.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { manifest } = require('./assets');
const { bridgeScript } = require('./bridge');
const { startServer } = require('./server');

const executablePath = process.env.VEXO_CHROMIUM || '/usr/bin/chromium';

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vexo-pages-'));
  const server = await startServer();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    server,
    context,
    // Opens a page as a window of the given label would: the bridge and (unless `guard` is false)
    // the page guard run before the page's scripts. Answers the page with `problems`, where every
    // policy violation, console error and page error lands.
    //   clock: the page clock, installed before the page loads and paused after (tab.clock.runFor moves it)
    //   bridge: false opens the page without the IPC bridge; query: text after the page name ("?x=1#keys")
    //   viewport: { width, height } of the window, scripts: more init scripts run before the page's
    async open(page, { label, local = true, answers, rejections, guard = true, bridge = true, clock = false, viewport, scripts = [], query = '' } = {}) {
      const tab = await context.newPage();
      if (viewport) await tab.setViewportSize(viewport);
      if (clock) await tab.clock.install({ time: 0 });
      const problems = [];
      tab.on('console', (message) => {
        // The browser asks for a favicon on its own; the pages have none.
        if (message.type() !== 'error' || message.location().url.endsWith('/favicon.ico')) return;
        problems.push(`console: ${message.text()} (${message.location().url})`);
      });
      tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      tab.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
      // Policy violations go to the console, which is watched above; no global is added.
      await tab.addInitScript({
        content: `document.addEventListener('securitypolicyviolation', (e) =>
          console.error('policy violation: ' + e.violatedDirective + ' ' + e.blockedURI));`,
      });
      // Without the bridge a page draws itself from its own sample data (its preview mode).
      if (bridge) await tab.addInitScript({ content: bridgeScript({ label, local, answers, rejections }) });
      if (guard) await tab.addInitScript({ content: manifest.guard });
      for (const content of scripts) await tab.addInitScript({ content });
      await tab.goto(`${server.origin}/${page}${query}`, { waitUntil: 'load' });
      // An installed clock still follows the real one; paused, it moves only when the test says.
      // It is paused a moment ahead of where the page's clock stands; on a machine so busy that the
      // page's clock passed that moment before the pause came, it is asked again further ahead.
      if (clock) {
        for (let ahead = 1000; ; ahead *= 2) {
          try {
            await tab.clock.pauseAt((await tab.evaluate(() => Date.now())) + ahead);
            break;
          } catch (error) {
            if (!/to the past/.test(String(error && error.message)) || ahead >= 64000) throw error;
          }
        }
      }
      tab.problems = problems;
      return tab;
    },
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Where page tests save their screenshots: under the build folder, so a reader can look at them.
const screenshotDir = process.env.VEXO_SCREENSHOT_DIR || path.join(__dirname, '..', '..', '..', 'build', 'screenshots');

async function screenshot(tab, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await tab.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

// One browser for every test of a file: launched before the first test, closed after the last.
function sharedBrowser(test) {
  let browser;
  test.before(async () => {
    browser = await launch();
  });
  test.after(async () => {
    await browser?.close();
  });
  return {
    open: (...args) => browser.open(...args),
    get server() {
      return browser.server;
    },
  };
}

module.exports = { launch, sharedBrowser, screenshot, screenshotDir };
