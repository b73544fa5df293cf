// The Settings tab's keys (save, copy, QR code), the approval queue, the console and the escaping
// of what phones supply, over the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kHostile = '<img src=x onerror=alert(1)>';
const phone = (id, extra = {}) => ({
  deviceID: id,
  name: `Phone ${id}`,
  model: 'iPhone16,1',
  systemName: 'iOS',
  systemVersion: '18.2',
  appVersion: '2.1',
  firstSeen: '2026-03-07T11:00:00Z',
  lastSeen: '2026-03-07T11:59:00Z',
  lastIPAddress: '192.168.1.40',
  status: 'pending',
  apiKeyName: 'API Key 1',
  ...extra,
});
const withDevices = (devices, config = suite.fx.dashboard.config) => ({ ...suite.fx.dashboard, config, trustedDevices: devices });

const dialogText = (p) => p.text('#modalHost .dialog-message');
const approvalFor = (p) =>
  p.page.evaluate(() => document.querySelector('#modalHost [data-role="approval"]')?.dataset.deviceId ?? null);

async function openSettings(p) {
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.settle();
}

test('deleting the only key and saving sends no keys and shows the host\'s refusal', { skip }, async () => {
  const refusal = 'at least one API key is required';
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withDevices([], { ...suite.fx.dashboard.config, apiKeys: ['only-key'] }) },
      SaveSettings: { error: refusal },
    }),
  });
  await openSettings(p);
  assert.equal(await p.page.locator('[data-role="api-key"]').count(), 1);
  await p.page.click('[data-act="deleteApiKey"]');
  assert.equal(await dialogText(p), 'Delete this API key?\n\nonly-key');
  await p.page.click('#modalHost [data-value="confirm"]');
  await p.advance(1);
  assert.equal(await p.text('[data-role="no-keys"]'), 'No API keys configured.');
  await p.page.click('[data-act="saveSettings"]');
  await p.settle();
  const saves = await p.calls('SaveSettings');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].args[0].apiKeys, []);
  assert.equal(await dialogText(p), refusal);
  await p.close();
});

test('key edits, additions and deletions stay in the page until saved', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withDevices([], { ...suite.fx.dashboard.config, apiKeys: ['a', 'b'] }) },
      SaveSettings: { value: withDevices([], { ...suite.fx.dashboard.config, apiKeys: ['edited', 'new'] }) },
    }),
  });
  await openSettings(p);
  await p.page.fill('[aria-label="API Key 1"]', ' edited ');
  await p.page.click('[data-act="addApiKey"]');
  await p.page.fill('[aria-label="API Key 3"]', 'new');
  await p.page.click('[data-act="deleteApiKey"][data-index="1"]');
  await p.page.click('#modalHost [data-value="confirm"]');
  await p.advance(1);
  const shown = await p.page.$$eval('[data-role="api-key"]', (fields) => fields.map((f) => f.value));
  assert.deepEqual(shown, [' edited ', 'new']);
  assert.equal((await p.calls('SaveSettings')).length, 0);
  await p.page.click('[data-act="saveSettings"]');
  await p.settle();
  assert.deepEqual((await p.calls('SaveSettings'))[0].args[0].apiKeys, [' edited ', 'new']);
  assert.equal(await dialogText(p), 'Settings saved. Use Restart Quobex Server for port or discovery changes.');
  // The host's normalised list is what shows after the save.
  await p.page.click('#modalHost [data-value="ok"]');
  assert.deepEqual(await p.page.$$eval('[data-role="api-key"]', (f) => f.map((x) => x.value)), ['edited', 'new']);
  await p.close();
});

test('a render that brings the same saved settings keeps what is typed, its caret and focus, and the panels\' elements', { skip }, async () => {
  const devices = [phone('A', { status: 'approved' }), phone('B', { status: 'approved' })];
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withDevices(devices, { ...suite.fx.dashboard.config, name: 'Saved Host', apiKeys: ['a'] }) },
      SaveSettings: { value: withDevices(devices, { ...suite.fx.dashboard.config, name: 'Typed', apiKeys: ['a2'] }) },
    }),
  });
  await openSettings(p);
  await p.page.fill('[aria-label="API Key 1"]', 'a2');
  await p.page.fill('[data-field="name"]', 'Typed Host');
  await p.page.evaluate(() => {
    const name = document.querySelector('[data-field="name"]');
    name.setSelectionRange(2, 4);
    for (const panel of document.querySelectorAll('[data-panel]')) panel.dataset.mark = 'kept';
  });
  // A render with nothing of the settings changed, and one that applies the same dashboard anew.
  await p.emit('cloud-devices-changed', []);
  await p.page.click('[data-device-row="A"] td');
  await p.settle();
  const seen = await p.page.evaluate(() => {
    const name = document.querySelector('[data-field="name"]');
    return {
      name: name.value,
      key: document.querySelector('[aria-label="API Key 1"]').value,
      focused: document.activeElement === name,
      caret: [name.selectionStart, name.selectionEnd],
      replaced: [...document.querySelectorAll('[data-panel]')].filter((x) => x.dataset.mark !== 'kept').map((x) => x.dataset.panel),
      selected: [...document.querySelectorAll('tr.selected')].map((r) => r.dataset.deviceRow),
    };
  });
  // The row click moves the focus to the row; the field had kept it through the event's render.
  assert.deepEqual({ ...seen, focused: undefined }, { name: 'Typed Host', key: 'a2', focused: undefined, caret: [2, 4], replaced: [], selected: ['A'] });
  await p.page.focus('[data-field="name"]');
  await p.emit('cloud-devices-changed', []);
  assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.field), 'name');
  await p.page.click('[data-act="saveSettings"]');
  await p.settle();
  const sent = (await p.calls('SaveSettings'))[0].args[0];
  assert.deepEqual([sent.name, sent.apiKeys], ['Typed Host', ['a2']]);
  // After the save the fields show what the host saved.
  await p.page.click('#modalHost [data-value="ok"]');
  assert.equal(await p.page.inputValue('[data-field="name"]'), 'Typed');
  await p.close();
});

test('copy and QR of a blank key ask for a key and touch nothing; copy writes the key untrimmed', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withDevices([], { ...suite.fx.dashboard.config, apiKeys: ['   ', ' key one '] }) },
      SetClipboardText: [{ value: null }, { error: 'could not write the clipboard: closed' }],
    }),
  });
  await openSettings(p);
  for (const [act, message] of [
    ['copyApiKey', 'Enter an API key before copying.'],
    ['showApiKeyQR', 'Enter an API key before showing a QR code.'],
  ]) {
    await p.page.click(`[data-act="${act}"][data-index="0"]`);
    await p.settle();
    assert.equal(await dialogText(p), message);
    assert.equal(await p.exists('#modalHost canvas'), false);
    await p.page.click('#modalHost [data-value="ok"]');
  }
  assert.equal((await p.calls('SetClipboardText')).length, 0);

  await p.page.click('[data-act="copyApiKey"][data-index="1"]');
  await p.settle();
  assert.deepEqual((await p.calls('SetClipboardText')).map((c) => c.args), [[' key one ']]);
  assert.equal(await dialogText(p), 'API key copied.');
  await p.page.click('#modalHost [data-value="ok"]');
  // A write that failed is not reported as a copy.
  await p.page.click('[data-act="copyApiKey"][data-index="1"]');
  await p.settle();
  assert.equal((await p.calls('SetClipboardText')).length, 2);
  assert.equal(await p.exists('#modalHost .sheet'), false);
  await p.close();
});

test('the QR code decodes back to the untrimmed key, drawn 8 px per module with a 4-module margin', { skip }, async () => {
  const key = '  6f1c0d2e-key with spaces  ';
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDashboard: { value: withDevices([], { ...suite.fx.dashboard.config, apiKeys: [key] }) } }),
  });
  await openSettings(p);
  await p.page.click('[data-act="showApiKeyQR"]');
  await p.until(() => document.querySelector('#modalHost canvas')?.width > 264 || false);
  const image = await p.page.evaluate(() => {
    const c = document.querySelector('#modalHost canvas');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    const box = c.getBoundingClientRect();
    return { width: c.width, height: c.height, pixels: Array.from(data.data), shown: [box.width, box.height] };
  });
  assert.deepEqual(image.shown, [264, 264]);
  assert.equal(image.width % 8, 0);
  const pixels = Uint8ClampedArray.from(image.pixels);
  const decoded = jsQR(pixels, image.width, image.height);
  assert.ok(decoded, 'the drawing is a QR code');
  assert.equal(decoded.data, key);
  // White margin of 4 modules (32 px), then the finder pattern's black corner.
  const at = (x, y) => pixels.slice((y * image.width + x) * 4, (y * image.width + x) * 4 + 3).join(',');
  assert.equal(at(31, 31), '255,255,255');
  assert.equal(at(32, 32), '0,0,0');
  assert.equal(await p.text('#modalHost .dialog-title'), 'API Key QR Code');
  await p.close();
});

test('two phones pending: the second dialog follows the first; the approve button waits half a second', { skip }, async () => {
  const a = phone('A');
  const b = phone('B');
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      ResolveTrustedDeviceApproval: { value: withDevices([{ ...a, status: 'approved' }, b]) },
    }),
  });
  await p.emit('trusted-device-approval-requested', a);
  assert.equal(await approvalFor(p), 'A');
  await p.emit('trusted-device-approval-requested', b);
  assert.equal(await approvalFor(p), 'A');
  assert.equal(await p.text('#modalHost [data-role="approval-name"]'), 'Phone A');

  // A click at once is ignored, and the button shows it (dimmed, as disabled buttons are);
  // after half a second it counts.
  const approve = '#modalHost [data-value="approve"]';
  const look = () => p.page.evaluate((s) => [document.querySelector(s).getAttribute('aria-disabled'), getComputedStyle(document.querySelector(s)).opacity], approve);
  assert.deepEqual(await look(), ['true', '0.35']);
  await p.page.evaluate((s) => document.querySelector(s).click(), approve);
  await p.settle();
  assert.equal((await p.calls('ResolveTrustedDeviceApproval')).length, 0);
  await p.advance(500);
  assert.deepEqual(await look(), [null, '1']);
  await p.page.click(approve);
  await p.settle();
  assert.deepEqual((await p.calls('ResolveTrustedDeviceApproval')).map((c) => c.args), [['A', true]]);
  assert.equal(await dialogText(p), 'Local and Cloud access approved for this device.');
  assert.equal(await p.text('#modalHost .dialog-title'), 'Device Approved');
  await p.page.click('#modalHost [data-value="ok"]');
  await p.advance(1);
  assert.equal(await approvalFor(p), 'B');
  await p.close();
});

test('an approval dialog replaced by a message comes back; a failed decision leaves it to return', { skip }, async () => {
  const a = phone('A');
  const p = await openStarted(suite.rig, {
    harness: true,
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withDevices([a]) },
      ResolveTrustedDeviceApproval: { error: 'trusted devices could not be saved' },
    }),
  });
  await p.advance(1);
  assert.equal(await approvalFor(p), 'A', 'the pending device of the dashboard gets its dialog');
  await p.page.evaluate(() => void window.__services.messageDialog('Something else'));
  assert.equal(await approvalFor(p), null);
  await p.page.click('#modalHost [data-value="ok"]');
  await p.advance(1);
  assert.equal(await approvalFor(p), 'A');

  await p.advance(600);
  await p.page.click('#modalHost [data-value="reject"]');
  await p.settle();
  assert.deepEqual((await p.calls('ResolveTrustedDeviceApproval')).map((c) => c.args), [['A', false]]);
  assert.equal(await p.text('#modalHost .dialog-title'), 'Device Approval Failed');
  assert.equal(await dialogText(p), 'trusted devices could not be saved');
  await p.page.click('#modalHost [data-value="ok"]');
  await p.advance(1);
  assert.equal(await approvalFor(p), 'A', 'still pending, so its dialog returns');
  await p.close();
});

test('Enter on a fresh approval dialog approves nothing', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { ResolveTrustedDeviceApproval: { value: suite.fx.dashboard } }) });
  // A button of the page holds the focus when the phone asks.
  await p.page.focus('[data-act="tab"][data-tab="settings"]');
  await p.emit('trusted-device-approval-requested', phone('A'));
  assert.equal(await approvalFor(p), 'A');
  const focused = await p.page.evaluate(() => document.activeElement?.dataset?.value ?? document.activeElement?.tagName);
  assert.notEqual(focused, 'approve');
  for (let i = 0; i < 3; i++) {
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press(' ');
    await p.advance(300);
  }
  assert.equal((await p.calls('ResolveTrustedDeviceApproval')).length, 0);
  assert.equal(await approvalFor(p), 'A');
  assert.equal(await p.text('[data-role="content"] .settings-screen'), null, 'the focused tab was not pressed');
  await p.close();
});

test('the console keeps the newest 500 and appends without a full render', { skip }, async () => {
  const entry = (i) => ({ id: i, timestamp: '2026-03-07T12:00:00Z', level: 'info', category: 'http', message: `entry ${i}` });
  const logs = Array.from({ length: 620 }, (_, i) => entry(i));
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDeveloperState: { value: { loggingEnabled: true, logs } } }),
  });
  await openSettings(p);
  await p.page.click('[data-act="developerPage"]');
  await p.settle();
  await p.page.click('[data-act="developerConsole"]');
  await p.settle();
  const rows = () => p.page.$$eval('#modalHost [data-role="console-row"]', (r) => r.map((x) => x.querySelector('.c-msg').textContent));
  let shown = await rows();
  assert.equal(shown.length, 500);
  assert.equal(shown[0], 'entry 120');
  await p.page.evaluate(() => {
    document.querySelector('[data-role="shell"]').dataset.marker = 'kept';
  });
  for (let i = 620; i < 640; i++) await p.emit('diagnostics-log-entry', entry(i));
  shown = await rows();
  assert.equal(shown.length, 500);
  assert.equal(shown[0], 'entry 140');
  assert.equal(shown[499], 'entry 639');
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="shell"]').dataset.marker), 'kept');
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.exists('#modalHost [data-role="console"]'), false);
  await p.close();
});

test('a phone named like markup renders as text in the table, the console and the dialog', { skip }, async () => {
  const fields = { name: kHostile, model: kHostile, systemName: kHostile, lastIPAddress: kHostile, appVersion: kHostile };
  const listed = phone('x"><b>', { ...fields, status: 'approved' });
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withDevices([listed]) },
      GetDeveloperState: { value: { loggingEnabled: true, logs: [{ timestamp: '', message: kHostile, metadata: { name: kHostile } }] } },
    }),
  });
  await openSettings(p);
  assert.equal(await p.text('.device-name'), kHostile);
  assert.equal(await p.text('[data-device-row] .mono'), kHostile);
  await p.page.click('[data-act="developerPage"]');
  await p.settle();
  await p.page.click('[data-act="developerConsole"]');
  await p.settle();
  assert.equal(await p.text('#modalHost .c-msg'), kHostile);
  assert.equal(await p.text('#modalHost .c-meta'), `name=${kHostile}`);
  await p.page.click('[data-act="developerConsoleClose"]');
  await p.emit('trusted-device-approval-requested', { ...listed, status: 'pending' });
  assert.equal(await p.text('#modalHost [data-role="approval-name"]'), kHostile);
  const details = await p.page.$$eval('#modalHost dd', (d) => d.map((x) => x.textContent));
  assert.equal(details.filter((t) => t === kHostile).length, 3, JSON.stringify(details));
  assert.ok(details.includes(`${kHostile} 18.2`));
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img[src="x"], #app b').length), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});
