// The account and the relay through the whole stack: the real application on the services double
// (stack_host --services), the built page in Chromium, and a simulated phone (tests/phone/phone.js,
// Node's own crypto) on both of its paths: the local API for its approval, and the relay for a
// sealed command. The user registers and enables Cloud in the page, approves the phone in the
// page, sees its relay state in Connected Devices, signs out, signs in again and meets the
// account deletion's counter of wrong passwords.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { StackRig, freePort, pressApprovalButton, request, until, waitLimit } from './stack_rig.mjs';

const phoneKit = createRequire(import.meta.url)('../phone/phone.js');

const rig = new StackRig('relay', { services: true });
const kEmail = 'ada@quobex.test';
const kPassword = 'correct horse battery';
const kApiKey = 'relay-test-key-51c9';
const kCommands = [
  { id: 'hello', name: 'Hello', command: 'echo hello through the relay', kind: 'command', isEnabled: true, executionMode: 'background' },
];

// What the steps hand on to each other.
const shared = { page: null, context: null, port: 0, userId: '', hostId: '', phone: null, dataKey: '' };

before(async () => {
  mkdirSync(rig.dataDir, { recursive: true });
  shared.port = await freePort();
  writeFileSync(
    path.join(rig.dataDir, 'config.json'),
    JSON.stringify({ name: 'Relay Host', port: shared.port, apiKeys: [kApiKey], commandTimeoutSeconds: 10, commands: kCommands }),
  );
  await rig.start();
  const { context, page } = await rig.openPage();
  Object.assign(shared, { context, page });
  await page.waitForFunction(() => document.body.dataset.state === 'ready' && !document.getElementById('splash'), null, {
    timeout: waitLimit,
  });
});

after(async () => {
  await shared.context?.close();
  const ended = await rig.stop();
  assert.equal(ended?.code, 0, `stack_host ended with ${JSON.stringify(ended)}`);
});

// ---- the page, as the user drives it ----------------------------------------------------------

const sheetTitle = (page) => page.textContent('#modalHost .dialog-title');
const titleShown = (page, title) =>
  page.waitForFunction((t) => document.querySelector('#modalHost .dialog-title')?.textContent === t, title, {
    timeout: waitLimit,
  });
const dialogClosed = (page) => page.waitForFunction(() => !document.querySelector('#modalHost > *'), null, { timeout: waitLimit });
const errorLine = (page) =>
  page.evaluate(() => {
    const line = document.querySelector('#modalHost [data-role="error-line"]');
    return line && !line.hidden ? line.textContent : null;
  });
const fill = (page, field, value) => page.fill(`#modalHost [data-field="${field}"]`, value);

// Closes a message dialog with its title and gives its text.
async function acknowledge(page, title) {
  await titleShown(page, title);
  const message = await page.textContent('#modalHost .dialog-message');
  await page.click('#modalHost [data-value="ok"]');
  await dialogClosed(page);
  return message;
}

async function openAccountPage(page) {
  await page.click('[data-role="avatar-button"]');
  await page.waitForSelector('[data-panel="optional-account"], [data-panel="cloud"]', { timeout: waitLimit });
}

// Holds the hold-to-confirm button until the sheet that carries it has gone (the hold ended).
async function holdThrough(page) {
  const box = await page.locator('#modalHost [data-role="hold"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  try {
    await page.waitForFunction(() => !document.querySelector('#modalHost [data-role="hold"]'), null, { timeout: waitLimit });
  } finally {
    await page.mouse.up();
  }
}

const dashboard = (page) => page.evaluate(() => window.quobex.call('GetDashboard'));
const relayRecord = () => JSON.parse(readFileSync(path.join(rig.dataDir, 'config.json'), 'utf8')).cloudflare ?? {};
const journalCount = (look, line) => look.journal.filter((l) => l === line).length;

// ---- the phone ----------------------------------------------------------------------------------

function localPhone(deviceId, name) {
  const headers = {
    'X-API-Key': kApiKey,
    'X-Device-ID': deviceId,
    'X-Device-Name': name,
    'X-Device-Model': 'iPhone16,2',
    'X-Device-System': 'iOS',
    'X-Device-System-Version': '18.2',
    'X-App-Version': '3.1.0',
  };
  return async (p, extra = {}) => {
    const res = await request(`http://127.0.0.1:${shared.port}${p}`, { headers: { ...headers, ...extra } });
    return { status: res.status, text: res.text, body: JSON.parse(res.text) };
  };
}

const pairingId = (deviceId) => createHash('sha256').update(deviceId.trim()).digest('hex');
const envelopeOf = (o, prefix, blobKey) => ({
  blob: o[blobKey],
  nonce: o[`${prefix}Nonce`],
  authTag: o[`${prefix}AuthTag`],
  algorithm: o[`${prefix}Algorithm`],
  encryptionVersion: o[`${prefix}EncryptionVersion`],
});

// ---- the steps ----------------------------------------------------------------------------------

test('the user registers in the page, then enables Cloud, and the host comes online at the relay', async () => {
  const { page } = shared;
  await openAccountPage(page);
  await page.click('[data-act="accountRegister"]');
  await titleShown(page, 'Quobex Account');
  await fill(page, 'email', kEmail);
  await fill(page, 'password', kPassword);
  await fill(page, 'confirm', kPassword);
  await page.click('#modalHost [data-value="submit"]');
  assert.equal(await acknowledge(page, 'Account Ready'), 'You are signed in.');
  assert.equal(await page.textContent('[data-role="account-pill"]'), 'Signed in');

  const account = (await dashboard(page)).account;
  assert.equal(account.isSignedIn, true);
  assert.equal(account.user.email, kEmail);
  shared.userId = account.user.id;
  assert.ok(shared.userId);
  let look = await rig.control('look');
  assert.equal(journalCount(look, 'POST /auth/register'), 1);

  // Cloud is off until the user switches it on.
  assert.equal(await page.isChecked('[data-role="cloud-switch"]'), false);
  await page.click('[data-role="cloud-switch"]');
  assert.equal(await acknowledge(page, 'Cloud Enabled'), 'Cloud access enabled.');
  await page.waitForFunction(() => document.querySelector('[data-role="cloud-label"]')?.textContent === 'Online', null, {
    timeout: waitLimit,
  });
  assert.equal(await page.isChecked('[data-role="cloud-switch"]'), true);

  const record = relayRecord();
  assert.equal(record.enabled, true);
  assert.equal(record.ownerUserId, shared.userId);
  shared.hostId = record.hostId;
  assert.ok(shared.hostId, 'the relay host ID is saved');
  assert.equal(await page.textContent('[data-role="cloud-detail"]'), `Event connection active \u00b7 Host ${shared.hostId}`);
  look = await rig.control('look', { hostId: shared.hostId });
  assert.equal(journalCount(look, 'POST /cloud/hosts/register'), 1);
  assert.deepEqual(look.host, { ownerUserId: shared.userId, revoked: false, cloudEnabled: true });
  assert.ok(look.connections >= 1);
});

test('a phone approved in the page runs a sealed command through the relay', async () => {
  const { page } = shared;
  assert.ok(shared.hostId, 'needs the step before');
  const phone = phoneKit.keygen();
  shared.phone = phone;

  // The phone on the local network asks to be trusted; the window asks the user.
  const local = localPhone(phone.deviceId, 'Ada iPhone');
  const checkIn = await local('/api/device/check-in', { 'X-Device-Approval-Request': 'true' });
  assert.equal(checkIn.status, 200, checkIn.text);
  assert.equal(checkIn.body.status, 'pending_approval');
  await page.waitForSelector(`#modalHost [data-role="approval"][data-device-id="${phone.deviceId}"]`, { timeout: waitLimit });

  // Meanwhile the same phone asks the relay, with its public key; the host hears of it.
  const approval = {
    id: 'ap-ada-phone',
    hostId: shared.hostId,
    deviceId: 'relay-device-1',
    pairingId: pairingId(phone.deviceId),
    deviceName: 'Ada iPhone',
    platform: 'ios',
    status: 'pending',
    publicKey: phone.publicKey,
    publicKeyAlgorithm: 'P-256',
    requestedAt: new Date().toISOString(),
  };
  assert.deepEqual(await rig.control('relay/approval', approval), { pushed: true });
  await until('the host knows the relay approval', async () =>
    ((await dashboard(page)).cloudDevices ?? []).some((d) => d.id === approval.id),
  );
  assert.equal((await rig.control('look', { approvalId: approval.id })).approval.status, 'pending', 'pending while the user decides');

  // Approved in the page: approved at the relay too, with the data key wrapped for the phone.
  await pressApprovalButton(page, 'approve', phone.deviceId);
  assert.equal(await acknowledge(page, 'Device Approved'), 'Local and Cloud access approved for this device.');
  const status = await local('/status');
  assert.equal(status.status, 200, status.text);
  const provisioned = await until('the relay holds the approval and the wrapped key', async () => {
    const look = await rig.control('look', { approvalId: approval.id });
    return look.approval?.status === 'approved' && look.deviceKey ? look : null;
  });
  // Only the phone's private key opens the wrapped key.
  shared.dataKey = phoneKit.unwrap({ privateKey: phone.privateKey, wrapped: provisioned.deviceKey }).dataKey;
  assert.throws(() => phoneKit.unwrap({ privateKey: phoneKit.keygen().privateKey, wrapped: provisioned.deviceKey }));

  // The phone's run_command, sealed with that key, claimed by the host and answered sealed.
  const sealed = phoneKit.seal({ dataKey: shared.dataKey, plaintext: JSON.stringify({ commandId: 'hello' }) });
  const queued = await rig.control('relay/request', {
    hostId: shared.hostId,
    request: {
      id: 'req-hello-1',
      requestType: 'run_command',
      encryptedPayloadBlob: sealed.blob,
      payloadNonce: sealed.nonce,
      payloadAuthTag: sealed.authTag,
      payloadAlgorithm: sealed.algorithm,
      payloadEncryptionVersion: sealed.encryptionVersion,
    },
  });
  assert.deepEqual(queued, { pushed: true });
  const done = await until('the host uploads the result', async () => {
    const look = await rig.control('look', { requestId: 'req-hello-1' });
    return look.result ? look : null;
  });
  assert.equal(done.running, true, 'marked running before the result');
  const opened = phoneKit.open({ dataKey: shared.dataKey, envelope: envelopeOf(done.result, 'result', 'encryptedResultBlob') });
  const answer = JSON.parse(opened.plaintext);
  assert.equal(answer.success, true, opened.plaintext);
  assert.equal(answer.exitCode, 0, opened.plaintext);
  assert.equal(answer.stdout, 'hello through the relay', opened.plaintext);
  // Recorded like a local run.
  await until('the run is recorded', async () => {
    const hello = (await dashboard(page)).config.commands.find((c) => c.id === 'hello');
    return hello?.lastOutcome === 'Success' && hello.numRuns === 1;
  });
});

test('Connected Devices shows the phone with its relay approval, and a relay-only phone in a row of its own', async () => {
  const { page, phone } = shared;
  assert.ok(phone, 'needs the step before');
  // A second phone that only the relay knows.
  const far = phoneKit.keygen();
  assert.deepEqual(
    await rig.control('relay/approval', {
      id: 'ap-far-tablet',
      hostId: shared.hostId,
      deviceId: 'relay-device-2',
      pairingId: pairingId(far.deviceId),
      deviceName: 'Far Tablet',
      platform: 'ipados',
      status: 'pending',
      publicKey: far.publicKey,
      publicKeyAlgorithm: 'P-256',
      requestedAt: '2026-03-06T09:30:00Z',
    }),
    { pushed: true },
  );
  await page.click('[data-act="tab"][data-tab="settings"]');
  await page.click('[data-act="refreshCloudDevices"]');
  assert.equal(await acknowledge(page, 'Cloud Devices'), 'Cloud devices refreshed.');
  const rows = () =>
    page.$$eval('[data-role="device-rows"] tr', (trs) =>
      trs.map((tr) => ({
        local: tr.dataset.deviceRow ?? null,
        cloud: tr.dataset.cloudRow ?? null,
        cells: [...tr.querySelectorAll('td')].slice(0, 3).map((td) => td.textContent.trim()),
      })),
    );
  const seen = await until('the relay rows are drawn', async () => {
    const r = await rows();
    return r.some((x) => x.cloud === 'ap-far-tablet') ? r : null;
  });
  // The local phone's row carries its relay approval; the relay-only phone has its own row.
  assert.deepEqual(seen, [
    { local: phone.deviceId, cloud: null, cells: ['Ada iPhoneiPhone 15 Pro Max', 'LocalCloud', 'approved / cloud approved'] },
    // Nothing local says how to decide it, so the host leaves it pending.
    { local: null, cloud: 'ap-far-tablet', cells: ['Far Tabletipados', 'Cloud', 'pending'] },
  ]);
  assert.equal((await rig.control('look', { approvalId: 'ap-far-tablet' })).approval.status, 'pending');
  assert.ok(await page.isVisible('[data-cloud-row="ap-far-tablet"] [data-act="deleteCloudDevice"]'));
  await page.screenshot({ path: path.join(rig.outDir, 'devices.png') });
});

test('signing out from the page removes the host from the relay account first', async () => {
  const { page } = shared;
  assert.ok(shared.hostId, 'needs the first step');
  await openAccountPage(page);
  await page.click('[data-act="accountLogout"]');
  await titleShown(page, 'Log Out and Remove This Cloud Host?');
  await holdThrough(page);
  assert.equal(
    await acknowledge(page, 'Logged Out'),
    'Logged out. This host was also removed from your Cloud account, freeing its Cloud host slot.',
  );
  const look = await rig.control('look', { hostId: shared.hostId });
  assert.equal(look.host.revoked, true, 'removed from the relay account');
  assert.equal(journalCount(look, `POST /cloud/hosts/${shared.hostId}/revoke`), 1);
  // Then the offline notice on the event connection.
  const closes = await until('the relay connection is closed', async () => {
    const c = (await rig.control('look')).closes;
    return c.length > 0 ? c : null;
  });
  assert.deepEqual(closes.at(-1), { connection: look.connections, code: 1000, reason: 'Host shutting down' });
  assert.equal((await dashboard(page)).account.isSignedIn, false);
  await page.waitForSelector('[data-panel="optional-account"]', { timeout: waitLimit });
  assert.equal(await page.$('[data-panel="cloud"]'), null, 'the Cloud panel is gone');
  assert.equal(await page.textContent('[data-role="account-pill"]'), 'Not signed in');
});

test('account deletion: three wrong passwords show "Forgot Password?", a connection closed without a reply counts nothing', async (t) => {
  const { page } = shared;
  // Signed in again from the page.
  await page.click('[data-act="accountLogin"]');
  await titleShown(page, 'Quobex Account');
  await fill(page, 'email', kEmail);
  await fill(page, 'password', kPassword);
  await page.click('#modalHost [data-value="submit"]');
  assert.equal(await acknowledge(page, 'Account Ready'), 'You are signed in.');

  // What the host itself answers for each kind of failure.
  const answerFor = async (close) => {
    if (close) await rig.control('services/close-next', { method: 'POST', path: '/auth/verify-password' });
    return page.evaluate(() =>
      window.quobex.call('VerifyAccountDeletionPassword', 'not my password').then(
        () => ({ ok: true }),
        (e) => ({ ok: false, message: e.message, code: e.code ?? null }),
      ),
    );
  };
  const wrongAnswer = await answerFor(false);
  const networkAnswer = await answerFor(true);
  assert.equal(wrongAnswer.ok, false);
  assert.equal(networkAnswer.ok, false);
  assert.notEqual(wrongAnswer.message, networkAnswer.message, 'the two failures must be told apart');
  const evidence = `the host answers a wrong password with ${JSON.stringify(wrongAnswer)} and a closed connection with ${JSON.stringify(networkAnswer)}`;
  t.diagnostic(evidence);
  assert.equal((await dashboard(page)).account.isSignedIn, true, 'a wrong password keeps the session');

  await openAccountPage(page);
  await page.click('[data-act="accountDelete"]');
  await titleShown(page, 'Delete Account?');
  const field = '#modalHost [data-field="password"]';
  const forgotShown = () => page.isVisible('#modalHost [data-value="forgot"]');
  const verifies = async () => journalCount(await rig.control('look'), 'POST /auth/verify-password');
  const attempt = async ({ close }) => {
    if (close) await rig.control('services/close-next', { method: 'POST', path: '/auth/verify-password' });
    const before = await verifies();
    await page.fill(field, 'not my password');
    await page.press(field, 'Enter');
    // The sheet empties the field once the check has failed and its controls are back.
    await page.waitForFunction(
      (sel) => {
        const f = document.querySelector(sel);
        return f && f.value === '' && !f.disabled;
      },
      field,
      { timeout: waitLimit },
    );
    assert.equal(await verifies(), before + 1, 'each attempt reached the service');
    return { line: await errorLine(page), forgot: await forgotShown() };
  };
  const wrongLine = 'Incorrect password. Please try again.';
  assert.deepEqual(await attempt({ close: false }), { line: wrongLine, forgot: false }, evidence);
  assert.deepEqual(await attempt({ close: false }), { line: wrongLine, forgot: false }, evidence);
  assert.deepEqual(await attempt({ close: true }), { line: networkAnswer.message, forgot: false }, evidence);
  assert.deepEqual(await attempt({ close: false }), { line: wrongLine, forgot: true }, evidence);
  assert.equal(await sheetTitle(page), 'Delete Account?');
  // It leads to the password reset for the signed-in e-mail.
  await page.click('#modalHost [data-value="forgot"]');
  await titleShown(page, 'Reset Password');
  assert.equal(await page.inputValue('#modalHost [data-field="email"]'), kEmail);
  await page.click('#modalHost [data-value="cancel"]');
  await titleShown(page, 'Quobex Account');
  await page.click('#modalHost [data-value="cancel"]');
  await dialogClosed(page);
  assert.equal((await dashboard(page)).account.isSignedIn, true, 'still signed in after the failed checks');
});
