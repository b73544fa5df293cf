// The product's main path, through the real application and its local API on loopback: a phone
// checks in and asks to be trusted, the window shows the approval dialog with the phone's name,
// the user approves and the phone's next /status answers 200; a second phone is rejected and
// keeps getting the rejected answer.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { StackRig, freePort, pressApprovalButton, request, waitLimit } from './stack_rig.mjs';

const rig = new StackRig('approval');

before(async () => {
  mkdirSync(rig.dataDir, { recursive: true });
  const config = { name: 'Approval Host', port: await freePort(), apiKeys: ['approval-test-key-7f3a'] };
  writeFileSync(path.join(rig.dataDir, 'config.json'), JSON.stringify(config));
  await rig.start();
});

after(async () => {
  const ended = await rig.stop();
  assert.equal(ended?.code, 0, `stack_host ended with ${JSON.stringify(ended)}`);
});

// A simulated phone: its own device ID and the headers the phone app sends.
function phoneFor(base, key, id, name) {
  const headers = {
    'X-API-Key': key,
    'X-Device-ID': id,
    'X-Device-Name': name,
    'X-Device-Model': 'iPhone16,2',
    'X-Device-System': 'iOS',
    'X-Device-System-Version': '18.2',
    'X-App-Version': '3.1.0',
  };
  const json = async (p, extra = {}) => {
    const res = await request(`${base}${p}`, { headers: { ...headers, ...extra } });
    let body = null;
    try {
      body = JSON.parse(res.text);
    } catch {
      // Not JSON: the assertion on the status shows the text.
    }
    return { status: res.status, body, text: res.text };
  };
  return {
    // ask: the phone asks to be trusted (a check-in without it only reports).
    checkIn: (ask = true) => json('/api/device/check-in', ask ? { 'X-Device-Approval-Request': 'true' } : {}),
    status: () => json('/status'),
  };
}

// The local API's address: the port the application itself reports, once its server started.
async function localAPI(page) {
  const deadline = Date.now() + waitLimit;
  for (;;) {
    const status = await page.evaluate(() => window.quobex.call('GetServerStatus'));
    if (status.state === 'started') break;
    assert.notEqual(status.state, 'failed', `the local API did not start: ${status.error}`);
    assert.ok(Date.now() < deadline, `the local API is still ${status.state}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const dashboard = await page.evaluate(() => window.quobex.call('GetDashboard'));
  const key = dashboard.config.apiKeys[0];
  assert.ok(key, 'the defaults have an API key');
  return { base: `http://127.0.0.1:${dashboard.config.port}`, key };
}

const approvalShown = (page, id) =>
  page.waitForSelector(`#modalHost [data-role="approval"][data-device-id="${id}"]`, { timeout: waitLimit });

async function decide(page, which, title) {
  await pressApprovalButton(page, which);
  await page.waitForFunction(
    (t) => document.querySelector('#modalHost .dialog-title')?.textContent === t,
    title,
    { timeout: waitLimit },
  );
  await page.click('#modalHost [data-value="ok"]');
}

test('a phone is approved from the window and then served; a second phone is rejected', async () => {
  const { context, page } = await rig.openPage();
  try {
    await page.waitForFunction(() => document.body.dataset.state === 'ready' && !document.getElementById('splash'), null, {
      timeout: waitLimit,
    });
    const { base, key } = await localAPI(page);

    // A wrong key gets nowhere and asks nobody.
    const stranger = phoneFor(base, 'not-the-key', 'phone-x', 'Stranger');
    assert.equal((await stranger.checkIn()).status, 401);

    const first = phoneFor(base, key, 'phone-a-0001', 'Alex iPhone');
    const before = await first.status();
    assert.equal(before.status, 403, before.text);
    assert.equal(before.body?.status, 'unknown_device');

    const checkIn = await first.checkIn();
    assert.equal(checkIn.status, 200, checkIn.text);
    assert.equal(checkIn.body.status, 'pending_approval');
    const waiting = await first.status();
    assert.equal(waiting.status, 403, waiting.text);
    assert.equal(waiting.body.status, 'pending_approval');

    await approvalShown(page, 'phone-a-0001');
    assert.equal(await page.textContent('#modalHost [data-role="approval-name"]'), 'Alex iPhone');
    const details = await page.$$eval('#modalHost .detail-row', (rows) =>
      Object.fromEntries(rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent])),
    );
    assert.deepEqual(details, {
      Identifier: 'phone-a-0001',
      // The host shows the model identifier by its marketing name.
      Model: 'iPhone 15 Pro Max',
      'Operating System': 'iOS 18.2',
      'IP Address': '127.0.0.1',
      'API Key': 'API Key 1',
      'App Version': '3.1.0',
    });
    await page.screenshot({ path: path.join(rig.outDir, 'approval.png') });
    await decide(page, 'approve', 'Device Approved');
    await rig.host.waitForLine(/^stack-host: call ResolveTrustedDeviceApproval ok$/);

    const served = await first.status();
    assert.equal(served.status, 200, served.text);
    assert.equal(served.body.success, true);

    // The second phone: its dialog, Reject, and the rejected answer from then on.
    const second = phoneFor(base, key, 'phone-b-0002', 'Blair iPhone');
    assert.equal((await second.checkIn()).body.status, 'pending_approval');
    await approvalShown(page, 'phone-b-0002');
    assert.equal(await page.textContent('#modalHost [data-role="approval-name"]'), 'Blair iPhone');
    await decide(page, 'reject', 'Device Denied');
    await page.waitForFunction(() => !document.querySelector('#modalHost .sheet'), null, { timeout: waitLimit });

    const refused = await second.status();
    assert.equal(refused.status, 403, refused.text);
    assert.deepEqual(refused.body, { message: 'This device was rejected by the host.', status: 'rejected', success: false });
    const again = await second.checkIn(false);
    assert.equal(again.status, 200, again.text);
    assert.equal(again.body.status, 'rejected');
    // The first phone is still served, and the page's table shows both with their states.
    assert.equal((await first.status()).status, 200);
    await page.click('[data-act="tab"][data-tab="settings"]');
    await page.waitForSelector('[data-device-row]', { timeout: waitLimit });
    const rows = await page.$$eval('[data-device-row]', (r) =>
      r.map((x) => [x.dataset.deviceRow, x.querySelector('[data-role="device-status"]').textContent.trim()]),
    );
    assert.deepEqual(Object.fromEntries(rows), { 'phone-a-0001': 'approved', 'phone-b-0002': 'rejected' });
  } finally {
    await context.close();
  }
});
