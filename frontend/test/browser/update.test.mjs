// The update offer: the throttle, what checks store, the banner and link, and the platform
// identity (offers exist only for a host that reports "windows").
import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, asWindows, browserSuite, kStart, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;
let rig;
let linux;
let windows;
before(async () => {
  if (skip) return;
  await suite.ready;
  rig = suite.rig;
  linux = suite.fx;
  windows = asWindows(linux);
});

const kHour = 3600_000;
const kUrl = 'https://quobex.app/downloads/QuobexSetup.exe';
const key = (word) => `quobexHost.update.windows.amd64.${word}`;
const offer = (version, build, extra = {}) => ({
  updateAvailable: true,
  latestVersion: version,
  latestBuild: build,
  action: 'download',
  actionUrl: kUrl,
  ...extra,
});
const checks = async (p) => (await p.calls('CheckForUpdate')).length;
const triggers = {
  focus: (p) => p.page.evaluate(() => window.dispatchEvent(new Event('focus'))),
  visible: (p) => p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange'))),
  shown: (p) => p.emit('host-window-shown'),
};

test('the throttle: a day since the stored check and an hour since the last attempt', { skip }, async () => {
  const cases = [
    // stored checkedAt (relative to the start), minutes after the start's attempt, trigger, runs
    [null, 61, 'focus', true],
    [null, 59, 'focus', false],
    [-25 * kHour, 61, 'focus', true],
    [-25 * kHour, 59, 'focus', false],
    [-22 * kHour, 61, 'focus', false],
    [-22 * kHour, 59, 'focus', false],
    [-25 * kHour, 61, 'visible', true],
    [-25 * kHour, 61, 'shown', true],
    [-22 * kHour, 61, 'shown', false],
  ];
  for (const [checkedAt, minutes, trigger, runs] of cases) {
    const what = `checkedAt ${checkedAt / kHour} h, ${minutes} min, ${trigger}`;
    const storage = checkedAt === null ? {} : { [key('checkedAt')]: String(kStart + checkedAt) };
    // The start's check fails, so the stored check time stays as seeded.
    const p = await openStarted(rig, {
      answers: answersFrom(windows, { CheckForUpdate: { error: 'update check returned HTTP 503' } }),
      storage,
    });
    assert.equal(await checks(p), 1, `the start always checks (${what})`);
    await p.jump(minutes * 60_000 - 1980);
    await triggers[trigger](p);
    await p.settle();
    assert.equal(await checks(p), runs ? 2 : 1, what);
    const stored = (await p.storage())[key('checkedAt')];
    assert.equal(stored, storage[key('checkedAt')], `a failed check stores nothing (${what})`);
    await p.close();
  }
});

test('what a check leaves in storage', { skip }, async () => {
  const seeded = { version: '1.0.3', build: 5, actionURL: kUrl };
  const seededAt = String(kStart - 30 * kHour);
  const cases = [
    ['not newer', offer('1.0.2', 1), 'unchanged'],
    ['not download', offer('1.0.4', 0, { action: 'open' }), 'unchanged'],
    ['address refused', offer('1.0.4', 0, { actionUrl: 'https://evil.example/downloads/a.exe' }), 'unchanged'],
    ['no build', offer('1.0.4', undefined), 'unchanged'],
    ['failed call', null, 'unchanged'],
    ['newer', offer('1.0.4', 0), 'replaced'],
    ['none available', { updateAvailable: false, latestVersion: '9.9' }, 'removed'],
  ];
  for (const [what, response, outcome] of cases) {
    const p = await openStarted(rig, {
      answers: answersFrom(windows, {
        CheckForUpdate: response ? { value: response } : { error: 'update check returned HTTP 500' },
      }),
      storage: { [key('offer')]: JSON.stringify(seeded), [key('checkedAt')]: seededAt },
    });
    const stored = await p.storage();
    const title = await p.text('[data-role="update-banner"] .banner-title');
    if (outcome === 'unchanged') {
      assert.deepEqual(JSON.parse(stored[key('offer')]), seeded, what);
      assert.equal(stored[key('checkedAt')], seededAt, what);
      assert.equal(title, 'Version 1.0.3 is available', what);
    } else if (outcome === 'replaced') {
      assert.deepEqual(JSON.parse(stored[key('offer')]), { version: '1.0.4', build: 0, actionURL: kUrl }, what);
      assert.equal(stored[key('checkedAt')], String(kStart + 1980), what);
      assert.equal(title, 'Version 1.0.4 is available', what);
    } else {
      assert.equal(stored[key('offer')], undefined, what);
      assert.equal(stored[key('checkedAt')], String(kStart + 1980), what);
      assert.equal(title, null, what);
      assert.equal(await p.exists('[data-role="update-link"]'), false, what);
    }
    await p.close();
  }
});

test('a stored offer the installed release has reached, or cannot be read, is removed at start', { skip }, async () => {
  for (const text of [JSON.stringify({ version: '1.0.2', build: 1, actionURL: kUrl }), '{not json']) {
    const p = await openStarted(rig, {
      answers: answersFrom(windows, { CheckForUpdate: { hold: true } }),
      storage: { [key('offer')]: text },
    });
    assert.equal((await p.storage())[key('offer')], undefined, text);
    assert.equal(await p.exists('[data-role="update-banner"]'), false);
    await p.close();
  }
});

test('a dismissed offer keeps the link; another version brings the banner back', { skip }, async () => {
  const p = await openStarted(rig, {
    answers: answersFrom(windows, { CheckForUpdate: { hold: true } }),
    storage: { [key('offer')]: JSON.stringify({ version: '1.0.3', build: 5, actionURL: kUrl }) },
  });
  assert.equal(await p.text('[data-role="update-banner"] .banner-title'), 'Version 1.0.3 is available');
  await p.page.click('[data-role="update-banner"] [data-act="update-dismiss"]');
  assert.equal(await p.exists('[data-role="update-banner"]'), false);
  assert.equal((await p.storage())[key('dismissed')], '1.0.3|5');
  assert.equal(await p.text('[data-role="update-link"] .link'), 'Update available');
  assert.equal(
    await p.page.evaluate(() => document.querySelector('[data-role="update-link"] .link').dataset.tooltip),
    'Download version 1.0.3',
  );
  assert.equal(await p.release('CheckForUpdate', { value: offer('1.0.3', 6) }), true);
  await p.settle();
  assert.equal(await p.text('[data-role="update-banner"] .banner-title'), 'Version 1.0.3 is available');
  await p.close();
});

test('opening the offer sends its address; a failure shows the error toast', { skip }, async () => {
  const p = await openStarted(rig, {
    answers: answersFrom(windows, {
      CheckForUpdate: { value: offer('1.0.4', 0) },
      OpenAvailableUpdate: [{ value: undefined }, { error: 'invalid update download URL' }],
    }),
  });
  await p.page.click('[data-role="update-banner"] [data-act="update-open"]');
  await p.settle();
  assert.deepEqual((await p.calls('OpenAvailableUpdate')).map((c) => c.args), [[kUrl]]);
  await p.page.click('[data-role="update-link"] .link');
  await p.settle();
  const toast = await p.page.evaluate(() => [...document.querySelectorAll('.toast .banner-title, .toast .banner-detail')].map((e) => e.textContent));
  assert.deepEqual(toast, ['Could not open download', 'invalid update download URL']);
  await p.close();
});

test('platform identity: "Linux Host" and no offers on linux, "Windows Host" with offers on windows', { skip }, async () => {
  const cases = [
    [linux, 'Linux Host', 0],
    [windows, 'Windows Host', 1],
  ];
  for (const [fixtures, line, checksAtStart] of cases) {
    const p = await openStarted(rig, {
      answers: answersFrom(fixtures, { CheckForUpdate: { value: offer('1.0.4', 0) } }),
      storage: { [key('offer')]: JSON.stringify({ version: '1.0.3', build: 5, actionURL: kUrl }) },
    });
    assert.equal(await p.text('[data-role="host-line"]'), line);
    assert.equal(await checks(p), checksAtStart, line);
    await p.jump(2 * kHour);
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await p.settle();
    assert.equal(await checks(p), checksAtStart, `${line}: the throttle waits for a day since the check`);
    const banner = await p.exists('[data-role="update-banner"]');
    assert.equal(banner, checksAtStart === 1, line);
    if (fixtures === linux) {
      assert.equal(
        (await p.storage())[key('offer')],
        JSON.stringify({ version: '1.0.3', build: 5, actionURL: kUrl }),
        'linux leaves the storage alone',
      );
    }
    await p.close();
  }
});
