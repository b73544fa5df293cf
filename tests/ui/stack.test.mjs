// The whole stack in a browser: the real application (stack_host, over a fresh data folder) serves
// the built page and the bridge, and the page is driven in the system's Chromium. The page is
// read only through what every version of it has: the bridge global, its title, and the server
// state that the application reports.
//   STACK_HOST=path/to/ui_stack_host STACK_OUT=folder node --test stack.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const exe = process.env.STACK_HOST;
const out = process.env.STACK_OUT;
if (!exe || !out) throw new Error('STACK_HOST and STACK_OUT must be set');

const dataDir = path.join(out, 'data');
const home = path.join(out, 'home');
const waitLimit = 30_000;

// The program's lines, and waiters for a line that matches.
class HostProcess {
  constructor() {
    this.lines = [];
    this.waiters = [];
    this.exited = null;
  }

  start() {
    for (const dir of [dataDir, home, path.join(home, '.config'), path.join(home, '.local/share'),
      path.join(home, '.cache')]) {
      mkdirSync(dir, { recursive: true });
    }
    this.child = spawn(exe, [dataDir], {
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

// A plain request to the rig, with the headers a test chooses.
function request(url, { method = 'GET', headers = {}, body } = {}) {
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

const host = new HostProcess();
let browser;
let origin;
let entry;

before(async () => {
  host.start();
  const ready = await host.waitForLine(/^stack-host: ready /);
  entry = ready.replace(/^stack-host: ready /, '');
  origin = new URL(entry).origin;
  assert.equal(new URL(entry).hostname, '127.0.0.1');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Playwright gives each launch a fresh profile folder of its own.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  const ended = await host.stop();
  assert.equal(ended?.code, 0, `stack_host ended with ${JSON.stringify(ended)}`);
});

async function openPage() {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 820 },
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => process.stderr.write(`[page] ${e}\n`));
  await page.goto(entry);
  await page.waitForFunction(() => typeof window.quobex?.call === 'function', null, { timeout: waitLimit });
  return { context, page };
}

test('the page renders the real default dashboard', async () => {
  const { context, page } = await openPage();
  try {
    // The page asked for it itself, through the bridge.
    await host.waitForLine(/^stack-host: call GetDashboard ok$/);
    assert.equal(await page.title(), 'Quobex Host');

    const dashboard = await page.evaluate(() => window.quobex.call('GetDashboard'));
    assert.equal(dashboard.appVersion, '1.0.2');
    assert.equal(dashboard.buildNumber, '1');
    assert.equal(dashboard.hostPlatform, 'linux');
    assert.equal(dashboard.config.name, 'Quobex Host');
    assert.equal(dashboard.config.port, 8080);
    // The defaults were written into the test's data folder.
    assert.equal(JSON.parse(readFileSync(path.join(dataDir, 'config.json'), 'utf8')).port, 8080);

    // Whatever the page looks like, it shows the server state that the application reports.
    const state = dashboard.serverStatus.state;
    assert.match(state, /^(started|failed)$/);
    await page.waitForFunction((s) => document.body.innerText.toLowerCase().includes(s), state,
      { timeout: waitLimit });
    await page.screenshot({ path: path.join(out, 'dashboard.png') });
  } finally {
    await context.close();
  }
});

test('SaveSettings with port 1023 is refused through the page bridge', async () => {
  const { context, page } = await openPage();
  try {
    const before = readFileSync(path.join(dataDir, 'config.json'), 'utf8');
    const outcome = await page.evaluate(async () => {
      const dashboard = await window.quobex.call('GetDashboard');
      const c = dashboard.config;
      try {
        await window.quobex.call('SaveSettings', {
          name: c.name, port: 1023, apiKeys: c.apiKeys, advertiseForIOS: c.advertiseForIOS,
          commandTimeoutSeconds: c.commandTimeoutSeconds,
        });
        return { resolved: true };
      } catch (e) {
        return { isError: e instanceof Error, message: e.message };
      }
    });
    assert.deepEqual(outcome, { isError: true, message: 'port must be between 1024 and 65535' });
    await host.waitForLine(/^stack-host: call SaveSettings failed$/);
    assert.equal(readFileSync(path.join(dataDir, 'config.json'), 'utf8'), before);
  } finally {
    await context.close();
  }
});

test('events the application pushes reach the page', async () => {
  const { context, page } = await openPage();
  try {
    const payload = await page.evaluate(() => new Promise((resolve) => {
      const off = window.quobex.on('diagnostics-logging-state-changed', (on) => {
        off();
        resolve(on);
      });
      window.quobex.call('SetDiagnosticsLoggingEnabled', true);
    }));
    assert.equal(payload, true);
  } finally {
    await context.close();
  }
});

test('the bridge answers only its own page', async () => {
  const { context } = await openPage();
  try {
    const cookies = await context.cookies(origin);
    const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
    assert.notEqual(cookie, '');
    const call = JSON.stringify({ id: 1, name: 'GetServerStatus', args: '[]' });
    const post = (headers) => request(`${origin}/__quobex/call`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: call,
    });
    const cases = [
      { what: 'the page itself', headers: { Cookie: cookie, Origin: origin }, status: 200 },
      { what: 'no token', headers: { Origin: origin }, status: 403 },
      { what: 'a wrong token', headers: { Cookie: 'quobex-bridge=0', Origin: origin }, status: 403 },
      { what: 'another origin', headers: { Cookie: cookie, Origin: 'http://127.0.0.2:1' }, status: 403 },
      { what: 'no origin', headers: { Cookie: cookie }, status: 403 },
      { what: 'another host name', headers: { Cookie: cookie, Origin: origin, Host: 'localhost' }, status: 421 },
    ];
    for (const c of cases) {
      const res = await post(c.headers);
      assert.equal(res.status, c.status, `${c.what}: ${res.status} ${res.text}`);
      if (c.status === 200) assert.equal(JSON.parse(res.text).ok, true, c.what);
    }
    const wrongEntry = new URL(entry);
    wrongEntry.searchParams.set('token', 'not-the-token');
    assert.equal((await request(wrongEntry.href)).status, 403);
    assert.equal((await request(`${origin}/index.html`)).status, 403);
  } finally {
    await context.close();
  }
});
