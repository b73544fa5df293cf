// The Connected Devices table with many phones: it is drawn as a window over the rows, and a user
// scrolling and acting in it sees the rows a single build gives, over the fake shell and the page's
// clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

// No phone is pending, so no approval dialog covers the table.
const kStatuses = ['approved', 'rejected', 'removed', 'approved'];
const phones = (n) =>
  Array.from({ length: n }, (_, i) => ({
    deviceID: `device-${i}`,
    name: `Phone ${i}`,
    model: `Model ${i}`,
    lastSeen: '2026-03-07T11:59:00Z',
    lastIPAddress: `10.0.${Math.floor(i / 250)}.${i % 250}`,
    status: kStatuses[i % 4],
  }));
const kApprovals = [
  { id: 'ap-matched', clientDeviceId: 'device-5', deviceName: 'Phone 5', status: 'approved', platform: 'ios' },
  { id: 'ap-far', clientDeviceId: 'not-local', deviceName: 'Far Tablet', status: 'approved', platform: 'ipados' },
  { id: 'ap-bare', clientDeviceId: '', deviceName: 'Bare Phone', status: 'pending', platform: 'ios' },
  { id: 'ap-gone', clientDeviceId: '', deviceName: 'Gone', status: 'revoked', platform: 'ios' },
];
const dashboard = (devices, cloudDevices = []) => ({ ...suite.fx.dashboard, trustedDevices: devices, cloudDevices });

// The rows of the table as [row id, device cell, access, status, last seen, details, actions].
const tableRows = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('[data-role="device-rows"] tr')].map((tr) => [
      tr.dataset.deviceRow ?? tr.dataset.cloudRow ?? '',
      ...[...tr.querySelectorAll('td')].map((td) =>
        td.classList.contains('row-actions')
          ? [...td.querySelectorAll('button')].map((b) => `${b.dataset.act}:${b.textContent}`).join(' ')
          : td.textContent.trim(),
      ),
    ]),
  );

const expectedLocal = (i) => {
  const status = kStatuses[i % 4];
  const first = status === 'approved' ? 'removeTrustedDevice:Remove' : 'reapproveTrustedDevice:Re-approve';
  return [
    `device-${i}`,
    `Phone ${i}Model ${i}`,
    i === 5 ? 'LocalCloud' : 'Local',
    i === 5 ? `${status} / cloud approved` : status,
    '3/7/26, 11:59:00 AM',
    `10.0.${Math.floor(i / 250)}.${i % 250}`,
    `${first} deleteTrustedDevice:Delete Permanently`,
  ];
};

async function openSettings(p) {
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.settle();
}

// Scrolls the tab to offset top, as a user does (the page draws the rows there on the scroll).
const scrollTo = (p, top) =>
  p.page.evaluate((y) => {
    const screen = document.querySelector('.settings-screen');
    screen.scrollTop = y;
    screen.dispatchEvent(new Event('scroll'));
    return screen.scrollTop;
  }, top);

// Brings the row with the id ("device-N", the Nth row) into the middle of the view, as a user
// scrolls: by the rows' height from a drawn row towards it, until it is drawn (rows differ in
// height, so one jump can land short), then to it.
async function reveal(p, id, index) {
  for (let tries = 0; tries < 20 && !(await p.exists(`[data-device-row="${id}"]`)); tries++) {
    const next = await p.page.evaluate((i) => {
      const screen = document.querySelector('.settings-screen');
      const drawn = [...document.querySelectorAll('[data-role="device-rows"] tr[data-device-row^="device-"]')];
      const from = drawn[Math.floor(drawn.length / 2)];
      const at = Number(from.dataset.deviceRow.slice('device-'.length));
      return screen.scrollTop + (i - at) * from.getBoundingClientRect().height;
    }, index);
    await scrollTo(p, next);
  }
  await p.page.evaluate((rowID) => document.querySelector(`[data-device-row="${rowID}"]`).scrollIntoView({ block: 'center' }), id);
  await scrollTo(p, await p.page.$eval('.settings-screen', (el) => el.scrollTop));
}

// Rows drawn and rows a spacer stands for: every row has its place in the table's height.
const placedRows = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('[data-role="device-rows"] > tr')].reduce((n, tr) => n + (tr.classList.contains('row-spacer') ? Number(tr.dataset.rows) : 1), 0),
  );

// The tab's scroll offset and where a row stands in the view (null when it is not there).
const placeOf = (p, id) =>
  p.page.evaluate((rowID) => {
    const screen = document.querySelector('.settings-screen');
    const row = document.querySelector(`[data-device-row="${rowID}"]`);
    return { scrollTop: screen.scrollTop, rowTop: row ? row.getBoundingClientRect().top - screen.getBoundingClientRect().top : null };
  }, id);

test('few phones are all in the table at once; none gives the empty-table text', { skip }, async () => {
  const cases = [
    { devices: 100, rows: 100, first: expectedLocal(0), last: expectedLocal(99) },
    {
      devices: 0,
      rows: 1,
      first: ['', 'No connected devices yet. Devices must be approved before they can access protected endpoints.'],
    },
  ];
  for (const c of cases) {
    const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard(phones(c.devices)) } }) });
    await openSettings(p);
    // No animation frame has run since the render.
    const rows = await tableRows(p);
    assert.equal(rows.length, c.rows, `${c.devices} phones`);
    assert.deepEqual(rows[0], c.first);
    if (c.last) assert.deepEqual(rows.at(-1), c.last);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('a thousand phones: the table has a place for every row, and scrolling through it shows each row as a single build gives it, relay-only rows last', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard(phones(1000), kApprovals) } }),
  });
  await openSettings(p);
  const first = (await tableRows(p)).filter((r) => r[0]).length;
  assert.ok(first > 0 && first < 100, `the render draws the rows the view needs (${first} rows)`);
  assert.equal(await placedRows(p), 1002);
  assert.equal(await p.page.$eval('.devices-table', (t) => t.getAttribute('aria-rowcount')), '1003');
  const seenRows = new Map();
  for (let top = 0, last = -1; top !== last; ) {
    for (const r of await tableRows(p)) if (r[0]) seenRows.set(r[0], r);
    last = top;
    top = await scrollTo(p, top + (await p.page.$eval('.settings-screen', (el) => el.clientHeight)));
  }
  const expected = Array.from({ length: 1000 }, (_, i) => expectedLocal(i));
  expected.push(
    ['ap-far', 'Far Tabletipados', 'Cloud', 'approved', 'Unknown', 'ipados', 'deleteCloudDevice:Delete Permanently'],
    ['ap-bare', 'Bare Phoneios', 'Cloud', 'pending', 'Unknown', 'ios', 'deleteCloudDevice:Delete Permanently'],
  );
  assert.deepEqual([...seenRows.values()], expected);
  // Each drawn row says where it stands among all of them.
  const places = await p.page.$$eval('[data-device-row], [data-cloud-row]', (rows) => rows.map((r) => r.getAttribute('aria-rowindex')));
  assert.deepEqual(places.slice(-2), ['1002', '1003']);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the 900th phone: selecting it and removing it keep the scroll offset and the selection', { skip }, async () => {
  const devices = phones(1000);
  const afterRemove = dashboard(devices.map((d) => (d.deviceID === 'device-899' ? { ...d, status: 'removed' } : d)));
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard(devices) },
      RemoveTrustedDevice: { value: afterRemove },
    }),
  });
  await openSettings(p);
  await reveal(p, 'device-899', 899);
  const place = await placeOf(p, 'device-899');
  assert.ok(place.scrollTop > 40000, `the row is far down (${place.scrollTop} px)`);

  // A click on the row outside its buttons selects it through a full render.
  await p.page.click('[data-device-row="device-899"] .device-name');
  assert.deepEqual(await placeOf(p, 'device-899'), place, 'at once after the render');
  assert.equal(await p.exists('[data-device-row="device-899"].selected'), true);
  await p.advance(20);
  assert.deepEqual(await placeOf(p, 'device-899'), place, 'after the next frame');

  await p.page.click('[data-device-row="device-899"] [data-act="removeTrustedDevice"]');
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-title'), 'Remove Phone 899?');
  await p.page.click('#modalHost [data-value="confirm"]');
  await p.settle();
  assert.deepEqual((await p.calls('RemoveTrustedDevice')).map((c) => c.args), [['device-899']]);
  assert.equal(await p.text('#modalHost .dialog-title'), 'Device Removed');
  await p.page.click('#modalHost [data-value="ok"]');
  await p.advance(20);
  assert.deepEqual(await placeOf(p, 'device-899'), place);
  const row = (await tableRows(p)).find((r) => r[0] === 'device-899');
  assert.deepEqual(row.slice(3), ['removed', '3/7/26, 11:59:00 AM', '10.0.3.149', 'reapproveTrustedDevice:Re-approve deleteTrustedDevice:Delete Permanently']);
  assert.equal(await p.exists('[data-device-row="device-899"].selected'), true);
  await p.advance(1000);
  assert.equal(await placedRows(p), 1000);
  assert.deepEqual(p.errors, []);
  await p.close();
});
