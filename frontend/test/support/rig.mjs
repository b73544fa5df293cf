// The browser test rig: Debian's Chromium through playwright-core, headless, a fresh context per
// test with a fixed viewport, locale and time zone, the page's built bytes served by request
// routing at a loopback origin (nothing leaves the browser), the fake shell, and the page's time
// under Playwright's clock.
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { installFakeShell } from './fake_shell.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontendDir = path.resolve(here, '../..');
export const distDir = process.env.QUOBEX_PAGE_DIST || path.join(frontendDir, 'dist');
export const kOrigin = 'http://127.0.0.1:9';
export const kStart = Date.parse('2026-03-07T12:00:00Z');
const kClockLead = 24 * 3600 * 1000;

const kChromium = process.env.QUOBEX_CHROMIUM || '/usr/bin/chromium';
const kFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// The page's policy, as the host serves it.
const kPolicy =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

export function chromiumAvailable() {
  return existsSync(kChromium);
}

// Why a test that needs tool cannot run (false when it can): a missing tool skips the test on a
// developer's machine, but under CI=true it is an error naming the tool, thrown where the test
// (or its before hook) calls need(), so that no CI run passes for want of a browser.
export function toolCheck(tool, present) {
  const missing = present ? '' : `${tool} is not installed`;
  const ci = process.env.CI === 'true';
  return {
    skip: Boolean(missing) && !ci && missing,
    need() {
      if (missing) throw new Error(`${missing} (CI=true: a missing tool fails the test rather than skipping it)`);
    },
  };
}

// One browser and the fixtures for a test file: registers the file's hooks and gives an object
// whose rig and fx are set before its tests run; skip says why they are skipped.
export function browserSuite() {
  const chromium = toolCheck(`chromium (${kChromium})`, chromiumAvailable());
  const suite = { skip: chromium.skip, rig: null, fx: null, ready: null };
  // ready settles once rig and fx are set, for hooks of the file's own that need them.
  before(() => {
    suite.ready = (async () => {
      if (suite.skip) return;
      chromium.need();
      suite.fx = await loadFixtures();
      suite.rig = await Rig.launch();
    })();
    return suite.ready;
  });
  after(() => suite.rig?.close());
  return suite;
}

// The fixtures the C++ side wrote: the default dashboard and the diagnostics map.
export async function loadFixtures() {
  const dir = process.env.QUOBEX_PAGE_FIXTURES;
  if (!dir) throw new Error('QUOBEX_PAGE_FIXTURES names no folder (ctest sets it)');
  const read = async (name) => JSON.parse(await readFile(path.join(dir, name), 'utf8'));
  return { dashboard: await read('dashboard.json'), diagnostics: await read('diagnostics.json') };
}

const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// The harness page: the page's own modules with the frame's services reachable by the test (for
// the services no screen of the frame opens yet), bundled from an entry module.
const bundles = new Map();
async function bundle(entry) {
  if (!bundles.has(entry)) {
    const out = await build({
      entryPoints: [entry],
      bundle: true,
      format: 'esm',
      write: false,
      target: ['es2022'],
      logLevel: 'warning',
    });
    bundles.set(entry, Buffer.from(out.outputFiles[0].contents));
  }
  return bundles.get(entry);
}
export const kHarnessEntry = path.join(here, 'harness_entry.js');

export class Rig {
  // Playwright gives every launch a fresh temporary profile (--user-data-dir) of its own.
  static async launch() {
    const browser = await chromium.launch({ executablePath: kChromium, headless: true, args: kFlags });
    return new Rig(browser);
  }

  constructor(browser) {
    this.browser = browser;
  }

  close() {
    return this.browser.close();
  }

  // Opens the page. options: answers (per operation), storage (local storage to seed),
  // viewport, reducedMotion, harness (serve the harness page, built from entry when given),
  // time (the clock's start), realTime (leave the page's clock alone).
  async open(options = {}) {
    const context = await this.browser.newContext({
      viewport: options.viewport ?? { width: 1280, height: 800 },
      locale: 'en-US',
      timezoneId: 'UTC',
      reducedMotion: options.reducedMotion ?? 'no-preference',
      serviceWorkers: 'block',
    });
    await context.route('**/*', (route) => route.abort());
    await context.route(`${kOrigin}/**`, async (route) => {
      const name = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
      let body;
      if (name === 'harness.html') {
        body = (await readFile(path.join(distDir, 'index.html'), 'utf8')).replace('src="main.js"', 'src="harness.js"');
      } else if (name === 'harness.js') {
        body = await bundle(options.entry ?? kHarnessEntry);
      } else {
        const file = path.join(distDir, path.basename(name));
        if (!existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
        body = await readFile(file);
      }
      const type = kTypes[path.extname(name)] ?? 'application/octet-stream';
      const headers = { 'content-type': type, 'cache-control': 'no-store' };
      if (type === 'text/html') headers['content-security-policy'] = kPolicy;
      return route.fulfill({ status: 200, headers, body });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    if (!options.realTime) {
      // Page time stands still from here on and moves only by advance(). The clock runs from its
      // install to the pause, so it starts a day early: however slow the machine is between the
      // two calls, the pause is still ahead of it.
      const time = options.time ?? kStart;
      await page.clock.install({ time: time - kClockLead });
      await page.clock.pauseAt(time);
    }
    await page.addInitScript(installFakeShell, { answers: options.answers ?? {}, storage: options.storage ?? {} });
    await page.goto(`${kOrigin}/${options.harness || options.entry ? 'harness.html' : 'index.html'}`);
    return new PageUnderTest(context, page, errors);
  }
}

export class PageUnderTest {
  constructor(context, page, errors) {
    this.context = context;
    this.page = page;
    this.errors = errors;
  }
  close() {
    return this.context.close();
  }
  // Advances the page's clock, firing its timers, and lets the page's answers settle.
  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }
  // Jumps the page's clock ahead, firing each due timer at most once (for long stretches).
  async jump(ms) {
    await this.page.clock.fastForward(ms);
    await this.settle();
  }
  // Presses the key `times` times, then lets the page's answers settle.
  async press(key, times = 1) {
    for (let i = 0; i < times; i++) await this.page.keyboard.press(key);
    await this.settle();
  }
  // A screenshot named `name`.png in QUOBEX_PAGE_SHOTS, when that names a folder.
  async shot(name) {
    const dir = process.env.QUOBEX_PAGE_SHOTS;
    if (!dir) return;
    mkdirSync(dir, { recursive: true });
    await this.page.screenshot({ path: path.join(dir, `${name}.png`) });
  }
  // Lets pending promise jobs of the page run (no page time passes).
  async settle() {
    await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await this.page.evaluate(() => Promise.resolve());
  }
  calls(name) {
    return this.page.evaluate((n) => window.__fakeShell.calls.filter((c) => !n || c.name === n), name ?? null);
  }
  async callNames() {
    return (await this.calls()).map((c) => c.name);
  }
  answer(name, answer) {
    return this.page.evaluate(([n, s]) => window.__fakeShell.answer(n, s), [name, answer]);
  }
  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__fakeShell.emit(n, p), [name, payload]);
    await this.settle();
  }
  release(name, answer) {
    return this.page.evaluate(([n, s]) => window.__fakeShell.release(n, s), [name, answer]);
  }
  text(selector) {
    return this.page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  }
  exists(selector) {
    return this.page.evaluate((s) => document.querySelector(s) !== null, selector);
  }
  storage() {
    return this.page.evaluate(() => Object.fromEntries(Object.entries(window.localStorage)));
  }
  style(selector, property) {
    return this.page.evaluate(
      ([s, p]) => {
        const el = document.querySelector(s);
        return el ? getComputedStyle(el).getPropertyValue(p) : null;
      },
      [selector, property],
    );
  }
  // Waits until fn (run in the page) gives a truthy value, polling; fails after timeoutMs.
  async until(fn, arg, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.page.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`condition not met in ${timeoutMs} ms: ${fn}`);
      await new Promise((r) => setImmediate(r));
    }
  }
}

// The page through its first start: dashboard shown, splash gone, wake-ups installed.
export async function openStarted(rig, options) {
  const p = await rig.open(options);
  await p.settle();
  await p.advance(1700);
  await p.advance(280);
  await p.until(() => !document.getElementById('splash') || document.body.dataset.state === 'error');
  return p;
}

// Standard answers from the fixtures, with overrides.
export function answersFrom(fixtures, overrides = {}) {
  return {
    GetDashboard: { value: fixtures.dashboard },
    GetDiagnostics: { value: fixtures.diagnostics },
    GetServerStatus: { value: fixtures.dashboard.serverStatus },
    CheckForUpdate: { value: { updateAvailable: false } },
    ...overrides,
  };
}

// The fixtures as a Windows host would report them (without the Linux check).
export function asWindows(fixtures) {
  const { linuxNetwork, ...diagnostics } = fixtures.diagnostics;
  return {
    dashboard: { ...fixtures.dashboard, hostPlatform: 'windows' },
    diagnostics: { ...diagnostics, os: 'windows' },
  };
}
