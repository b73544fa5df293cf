import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  carryUptime,
  countdownText,
  hostLine,
  kDay,
  kHour,
  liveUptime,
  rateLimitSeconds,
  serverAddress,
  serverAddressLabel,
  serverPillText,
  shouldApplyServerStatus,
  shownServerState,
  toastDuration,
  updateCheckDue,
} from '../../src/logic/rules.js';

test('server status is applied by revision', () => {
  const held = { state: 'started', revision: 5 };
  const cases = [
    [{ state: 'failed', revision: 4 }, false],
    [{ state: 'stopped', revision: 5 }, true],
    [{ state: 'failed', revision: 6 }, true],
    [{ state: '', revision: 9 }, false],
    [{ revision: 9 }, false],
    [null, false],
  ];
  for (const [incoming, applied] of cases) {
    assert.equal(shouldApplyServerStatus(held, incoming), applied, JSON.stringify(incoming));
  }
  assert.equal(shouldApplyServerStatus(undefined, { state: 'started', revision: 0 }), true);
});

test('shown state, pill and address texts', () => {
  assert.equal(shownServerState({ state: 'started' }, true), 'restarting');
  assert.equal(shownServerState({ state: 'failed' }, false), 'failed');
  assert.equal(shownServerState({ state: 'odd' }, false), 'stopped');
  assert.equal(shownServerState(undefined, false), 'stopped');
  const pills = { restarting: 'Restarting server...', started: 'Server started', failed: 'Server failed', stopped: 'Server stopped' };
  for (const [shown, text] of Object.entries(pills)) assert.equal(serverPillText(shown), text);
  assert.equal(serverAddressLabel('started'), 'Server running at');
  assert.equal(serverAddressLabel('failed'), 'Configured server address:');
  assert.equal(serverAddress({ localIPs: ['192.168.1.4', '10.0.0.2'] }, { port: 9000 }), 'http://192.168.1.4:9000');
  assert.equal(serverAddress({ localIPs: [] }, {}), 'http://localhost:8080');
  assert.equal(serverAddress(undefined, undefined), 'http://localhost:8080');
});

test('the title bar host line', () => {
  const cases = [
    ['windows', '', 'Windows Host'],
    ['linux', 'Win32', 'Linux Host'],
    ['', 'Linux x86_64', 'Linux Host'],
    ['', 'Win32', 'Windows Host'],
    ['freebsd', '', 'Host'],
    [undefined, undefined, 'Host'],
  ];
  for (const [os, platform, line] of cases) assert.equal(hostLine(os, platform), line, `${os}/${platform}`);
});

test('the update throttle: a day since the last check and an hour since the last attempt', () => {
  const now = 100 * kDay;
  const cases = [
    [0, 0, true],
    [now - kDay, now - kHour, true],
    [now - kDay + 1, now - 2 * kHour, false],
    [now - 2 * kDay, now - kHour + 1, false],
    [now - 2 * kDay, 0, true],
  ];
  for (const [checkedAt, attempt, due] of cases) assert.equal(updateCheckDue(now, checkedAt, attempt), due);
});

test('toast durations', () => {
  assert.equal(toastDuration('error'), 10_000);
  assert.equal(toastDuration('success'), 5_000);
  assert.equal(toastDuration(undefined), 5_000);
});

test('the relay rate-limit countdown', () => {
  assert.equal(rateLimitSeconds('Too many Cloud attempts. Try again in 125 seconds.'), 125);
  assert.equal(rateLimitSeconds('relay: too many cloud attempts. try again in 7 SECONDS.'), 7);
  assert.equal(rateLimitSeconds('Too many Cloud attempts.'), null);
  assert.equal(rateLimitSeconds(undefined), null);
  const cases = [
    [125, 'Too many Cloud attempts. Try again in 2:05.'],
    [60, 'Too many Cloud attempts. Try again in 1:00.'],
    [59, 'Too many Cloud attempts. Try again in 59 seconds.'],
    [1, 'Too many Cloud attempts. Try again in 1 seconds.'],
    [0, 'You can try again now.'],
  ];
  for (const [seconds, text] of cases) assert.equal(countdownText(seconds), text);
});

test('the uptime carries on over a restart that reports 0', () => {
  const sampledAt = 1_000_000;
  const cases = [
    // previous uptime, new answer's uptime, seconds since the sample, expected
    [120, 0, 5.9, 125],
    [120, 3, 5, 3],
    [0, 0, 5, 0],
    [undefined, 0, 5, 0],
  ];
  for (const [old, fresh, elapsed, expected] of cases) {
    const next = carryUptime({ uptime: old }, sampledAt, { uptime: fresh, port: 1 }, sampledAt + elapsed * 1000);
    assert.equal(next.uptime, expected, `${old} → ${fresh}`);
    assert.equal(next.port, 1);
  }
  assert.equal(carryUptime({ uptime: 120 }, 0, { uptime: 0 }, 5000).uptime, 0, 'no sample time known');
  assert.equal(liveUptime({ uptime: 10 }, 1000, 3999), 12);
  assert.equal(liveUptime({}, 1000, 3999), null);
});
