// The full-stack rig for browser tests: starts stack_host (the real application over a fresh data
// folder, serving the built page and the bridge), launches the system's Chromium and opens fresh
// pages on it. Later page tests import it the same way stack.test.mjs does; relay.test.mjs starts
// it with the services double in-process and drives the double through control().
//   STACK_HOST=path/to/ui_stack_host STACK_OUT=folder
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

// Playwright comes from the page's own lockfile (frontend/), which the build installs.
const { chromium } = createRequire(new URL('../../frontend/package.json', import.meta.url))('playwright-core');

const exe = process.env.STACK_HOST;
const out = process.env.STACK_OUT;
if (!exe || !out) throw new Error('STACK_HOST and STACK_OUT must be set');

export const waitLimit = 30_000;

// The program's lines, and waiters for a line that matches.
export class HostProcess {
  // Everything of this program lies under dir: its data folder and its home. args come before
  // the data folder.
  constructor(dir, args = []) {
    this.args = args;
    this.dataDir = path.join(dir, 'data');
    this.home = path.join(dir, 'home');
    this.lines = [];
    this.waiters = [];
    this.exited = null;
  }

  start() {
    const { dataDir, home } = this;
    for (const dir of [dataDir, home, path.join(home, '.config'), path.join(home, '.local/share'),
      path.join(home, '.cache')]) {
      mkdirSync(dir, { recursive: true });
    }
    // The optional-account prompt was answered already, so no sheet covers the window.
    writeFileSync(path.join(dataDir, 'account-preferences.cloudflare.json'), '{\n  "promptChoiceMade": true\n}');
    this.child = spawn(exe, [...this.args, dataDir], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_DATA_HOME: path.join(home, '.local/share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        TZ: 'UTC',
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
      },
    });
    let buffered = '';
    this.child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let at;
      while ((at = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, at);
        buffered = buffered.slice(at + 1);
        this.lines.push(line);
        for (const w of [...this.waiters]) w.check(line);
      }
    });
    this.child.stderr.on('data', (chunk) => process.stderr.write(`[stack_host] ${chunk}`));
    this.child.on('exit', (code, signal) => {
      this.exited = { code, signal };
      for (const w of [...this.waiters]) w.fail(new Error(`stack_host exited (${code ?? signal})`));
    });
  }

  // The first line (already seen or still to come) that matches re.
  waitForLine(re) {
    const seen = this.lines.find((l) => re.test(l));
    if (seen) return Promise.resolve(seen);
    if (this.exited) return Promise.reject(new Error('stack_host has exited'));
    return new Promise((resolve, reject) => {
      const waiter = {
        check: (line) => {
          if (!re.test(line)) return;
          done();
          resolve(line);
        },
        fail: (e) => {
          done();
          reject(e);
        },
      };
      const timer = setTimeout(() => waiter.fail(new Error(`no line matching ${re} in ${waitLimit} ms`)), waitLimit);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
      };
      this.waiters.push(waiter);
    });
  }

  async stop() {
    if (!this.child || this.exited) return this.exited;
    const ended = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.child.kill('SIGTERM');
    return ended;
  }
}

// Polls check (every 100 ms, up to the wait limit) until it gives a truthy value, and gives that
// value; what names the awaited state in the failure.
export async function until(what, check, limit = waitLimit) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The approval dialog's buttons ignore clicks for a moment after it opens; which ("approve" or
// "reject") is pressed until the dialog takes the decision (its buttons turn disabled) or has
// closed. deviceId picks the dialog of one phone.
export async function pressApprovalButton(page, which, deviceId) {
  const scope = deviceId ? `[data-device-id="${deviceId}"]` : '';
  const button = `#modalHost [data-role="approval"]${scope} [data-value="${which}"]`;
  await page.waitForSelector(button, { timeout: waitLimit });
  await until(`the approval dialog takes "${which}"`, async () => {
    const taken = await page.evaluate((sel) => {
      const b = document.querySelector(sel);
      return !b || b.disabled;
    }, button);
    if (!taken) await page.click(button).catch(() => {});
    return taken;
  });
}

// A free port on 127.0.0.1 for a program of a test's own, beside the others on the default port.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A plain request to the rig, with the headers a test chooses.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One program and one browser for a test file: start() before the tests, stop() after them. Each
// test file names its own folder under STACK_OUT, so files may run side by side. With services,
// the program runs the services double in-process and control() drives it.
export class StackRig {
  constructor(name, { services = false } = {}) {
    this.outDir = path.join(out, name);
    this.host = new HostProcess(this.outDir, services ? ['--services'] : []);
    this.dataDir = this.host.dataDir;
  }

  async start() {
    this.host.start();
    const ready = await this.host.waitForLine(/^stack-host: ready /);
    this.entry = ready.replace(/^stack-host: ready /, '');
    this.origin = new URL(this.entry).origin;
    assert.equal(new URL(this.entry).hostname, '127.0.0.1');
    // The cookie that the entry address hands out, for the test's own requests.
    const entered = await request(this.entry);
    assert.equal(entered.status, 302);
    this.cookie = String(entered.headers['set-cookie']?.[0] ?? '').split(';')[0];
    assert.match(this.cookie, /^quobex-bridge=/);
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      // Playwright gives each launch a fresh profile folder of its own.
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  }

  // A test-only control of the in-process services (stack_host --services): its JSON answer.
  async control(op, body = {}) {
    const res = await request(`${this.origin}/__quobex/test/${op}`, {
      method: 'POST',
      headers: { Cookie: this.cookie, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, `control ${op}: ${res.status} ${res.text}`);
    return JSON.parse(res.text);
  }

  // Gives the program's exit ({code, signal}).
  async stop() {
    if (this.browser) await this.browser.close();
    return this.host.stop();
  }

  // A fresh context (fixed viewport, locale and time zone) with the page open and its bridge up.
  async openPage() {
    const context = await this.browser.newContext({
      viewport: { width: 1280, height: 820 },
      locale: 'en-US',
      timezoneId: 'UTC',
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => process.stderr.write(`[page] ${e}\n`));
    await page.goto(this.entry);
    await page.waitForFunction(() => typeof window.quobex?.call === 'function', null, { timeout: waitLimit });
    return { context, page };
  }
}
