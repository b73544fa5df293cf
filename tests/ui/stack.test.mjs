// The whole stack in a browser: the real application (stack_host, over a fresh data folder) serves
// the built page and the bridge, and the page is driven in the system's Chromium. The page is
// read only through what every version of it has: the bridge global, its title, and the server
// state that the application reports.
//   STACK_HOST=path/to/ui_stack_host STACK_OUT=folder node --test stack.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { StackRig, request, waitLimit } from './stack_rig.mjs';

const rig = new StackRig('stack');
const { dataDir, outDir } = rig;

before(() => rig.start());

after(async () => {
  const ended = await rig.stop();
  assert.equal(ended?.code, 0, `stack_host ended with ${JSON.stringify(ended)}`);
});

test('the page renders the real default dashboard', async () => {
  const { context, page } = await rig.openPage();
  try {
    // The page asked for it itself, through the bridge.
    await rig.host.waitForLine(/^stack-host: call GetDashboard ok$/);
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
    await page.screenshot({ path: path.join(outDir, 'dashboard.png') });
  } finally {
    await context.close();
  }
});

test('SaveSettings with port 1023 is refused through the page bridge', async () => {
  const { context, page } = await rig.openPage();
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
    await rig.host.waitForLine(/^stack-host: call SaveSettings failed$/);
    assert.equal(readFileSync(path.join(dataDir, 'config.json'), 'utf8'), before);
  } finally {
    await context.close();
  }
});

test('events the application pushes reach the page', async () => {
  const { context, page } = await rig.openPage();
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
  const { context } = await rig.openPage();
  try {
    const cookies = await context.cookies(rig.origin);
    const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
    assert.notEqual(cookie, '');
    const call = JSON.stringify({ id: 1, name: 'GetServerStatus', args: '[]' });
    const post = (headers) => request(`${rig.origin}/__quobex/call`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: call,
    });
    const cases = [
      { what: 'the page itself', headers: { Cookie: cookie, Origin: rig.origin }, status: 200 },
      { what: 'no token', headers: { Origin: rig.origin }, status: 403 },
      { what: 'a wrong token', headers: { Cookie: 'quobex-bridge=0', Origin: rig.origin }, status: 403 },
      { what: 'another origin', headers: { Cookie: cookie, Origin: 'http://127.0.0.2:1' }, status: 403 },
      { what: 'no origin', headers: { Cookie: cookie }, status: 403 },
      { what: 'another host name', headers: { Cookie: cookie, Origin: rig.origin, Host: 'localhost' }, status: 421 },
    ];
    for (const c of cases) {
      const res = await post(c.headers);
      assert.equal(res.status, c.status, `${c.what}: ${res.status} ${res.text}`);
      if (c.status === 200) assert.equal(JSON.parse(res.text).ok, true, c.what);
    }
    const wrongEntry = new URL(rig.entry);
    wrongEntry.searchParams.set('token', 'not-the-token');
    assert.equal((await request(wrongEntry.href)).status, 403);
    assert.equal((await request(`${rig.origin}/index.html`)).status, 403);
  } finally {
    await context.close();
  }
});
