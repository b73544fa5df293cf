// The window's own engine for the page's tests: WebKitGTK's MiniBrowser on a private Xvfb display,
// driven through WebKitWebDriver (W3C WebDriver over loopback HTTP) for reading the page, with the
// keys typed by xdotool into the X server, so that they reach the engine as a person's keyboard
// sends them (Shift+Tab as ISO_Left_Tab). The page's built bytes are served on a loopback port with
// the fake shell in front of its script.
import http from 'node:http';
import net from 'node:net';
import { spawn, execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { installFakeShell } from './fake_shell.js';
import { distDir, toolCheck } from './rig.mjs';

const run = promisify(execFile);
export const kMiniBrowser = process.env.QUOBEX_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const kTools = ['Xvfb', 'WebKitWebDriver', 'xdotool'];

function onPath(tool) {
  return (process.env.PATH ?? '').split(':').some((dir) => dir && existsSync(path.join(dir, tool)));
}

// Why the engine cannot run here (a skip, or under CI=true an error from need()).
export function webkitCheck() {
  const missing = [...kTools.filter((t) => !onPath(t)), ...(existsSync(kMiniBrowser) ? [] : [kMiniBrowser])];
  return toolCheck(missing.join(', ') || 'WebKitGTK', missing.length === 0);
}

const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function servePage(answers) {
  const fake = `(${installFakeShell})(${JSON.stringify({ answers })});`;
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, 'http://127.0.0.1').pathname.replace(/^\/+/, '') || 'index.html';
    if (name === 'fake-shell.js') {
      res.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'no-store' });
      res.end(fake);
      return;
    }
    try {
      let body = await readFile(path.join(distDir, path.basename(name)));
      if (name === 'index.html') body = String(body).replace('<script type="module"', '<script src="fake-shell.js"></script><script type="module"');
      res.writeHead(200, { 'content-type': kTypes[path.extname(name)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A free loopback port for the driver (it takes a number, not a socket).
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on the first free display; gives the process and its display name.
function startXvfb(screen) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    x.once('error', reject);
    x.once('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it named its display`)));
    x.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ process: x, display: `:${text.trim()}` });
    });
  });
}

async function until(what, fn, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await fn().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class WebKitPage {
  // screen: the X screen's size, "WIDTHxHEIGHT".
  static async open(answers, { screen = '1366x768' } = {}) {
    const self = new WebKitPage();
    try {
      self.server = await servePage(answers);
      self.xvfb = await startXvfb(screen);
      self.env = { ...process.env, DISPLAY: self.xvfb.display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' };
      const port = await freePort();
      self.base = `http://127.0.0.1:${port}`;
      self.driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: self.env, stdio: 'ignore' });
      const caps = { alwaysMatch: { 'webkitgtk:browserOptions': { binary: kMiniBrowser, args: ['--automation'] } } };
      const session = await until('a WebDriver session', () => self.wd('POST', '/session', { capabilities: caps }, false));
      self.session = `/session/${session.sessionId}`;
      await self.wd('POST', `${self.session}/window/rect`, { width: 1366, height: 768, x: 0, y: 0 });
      await self.wd('POST', `${self.session}/url`, { url: `http://127.0.0.1:${self.server.address().port}/index.html` });
      // The page past its splash; the keyups it saw are counted, so that each key is waited for.
      await until('the page after its start', () => self.eval('return !document.getElementById("splash") && document.body.dataset.state !== "error" && !!document.querySelector("[data-role=shell]")'));
      // Whether the page itself took the last Tab (prevented its default), noted after every handler.
      await self.eval(
        'window.__keyups = 0; document.addEventListener("keyup", () => { window.__keyups += 1; }, true);' +
          'window.addEventListener("keydown", (e) => { if (e.code === "Tab") window.__tabTaken = e.defaultPrevented; }); return true',
      );
      const ids = await until('the browser window', async () => (await run('xdotool', ['search', '--onlyvisible', '--name', 'Quobex Host'], { env: self.env })).stdout.trim());
      self.window = ids.split('\n')[0];
      await run('xdotool', ['windowfocus', '--sync', self.window], { env: self.env });
    } catch (error) {
      await self.close();
      throw error;
    }
    return self;
  }

  async wd(method, url, body, strict = true) {
    const res = await fetch(`${this.base}${url}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) {
      if (!strict) return null;
      throw new Error(`WebDriver ${method} ${url}: ${JSON.stringify(answer.value).slice(0, 400)}`);
    }
    return answer.value;
  }

  // Runs script (a function body) in the page and gives what it returns.
  eval(script, ...args) {
    return this.wd('POST', `${this.session}/execute/sync`, { script, args });
  }

  async until(what, script) {
    return until(what, () => this.eval(script));
  }

  // Types a key (xdotool's name, e.g. "Tab", "shift+Tab") and waits until the page saw it end.
  async key(name) {
    const before = await this.eval('return window.__keyups');
    await run('xdotool', ['key', '--clearmodifiers', name], { env: this.env });
    await until(`the page to see ${name}`, async () => (await this.eval('return window.__keyups')) > before);
  }

  // Makes the page's own view (the viewport) width × height, the browser's frame around it.
  async viewport(width, height) {
    for (let i = 0; i < 3; i++) {
      const seen = await this.eval('return [innerWidth, innerHeight]');
      if (seen[0] === width && seen[1] === height) return;
      const rect = await this.wd('GET', `${this.session}/window/rect`);
      await this.wd('POST', `${this.session}/window/rect`, { width: rect.width + width - seen[0], height: rect.height + height - seen[1], x: 0, y: 0 });
      await until(`a view of ${width}x${height}`, async () => {
        const now = await this.eval('return [innerWidth, innerHeight]');
        return now[0] !== seen[0] || now[1] !== seen[1];
      }, 5000).catch(() => {});
    }
    const got = await this.eval('return [innerWidth, innerHeight]');
    if (got[0] !== width || got[1] !== height) throw new Error(`the view is ${got.join('x')}, not ${width}x${height}`);
  }

  // The view as a PNG, saved as name.png in QUOBEX_PAGE_SHOTS when that names a folder; gives
  // the path, or null.
  async shot(name) {
    const dir = process.env.QUOBEX_PAGE_SHOTS;
    if (!dir) return null;
    await mkdir(dir, { recursive: true });
    // The engine's snapshot is of the last frame it drew: two frames on, it holds what is there.
    const frames = 'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));';
    await this.wd('POST', `${this.session}/execute/async`, { script: frames, args: [] });
    const file = path.join(dir, `${name}.png`);
    await writeFile(file, Buffer.from(await this.wd('GET', `${this.session}/screenshot`), 'base64'));
    return file;
  }

  async close() {
    if (this.session) await this.wd('DELETE', this.session, undefined, false).catch(() => {});
    this.driver?.kill();
    this.xvfb?.process.kill();
    await new Promise((r) => (this.server ? this.server.close(r) : r()));
  }
}
