// The DOM-free rules of the account and relay screens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  avatarImage,
  cloudOnlyRows,
  cloudStatus,
  codeDigits,
  codeValid,
  deletionFailure,
  displayName,
  emailValid,
  hostQuotaText,
  logoutWording,
  passwordChangeProblem,
  relayRegistered,
  resetProblem,
  signInProblem,
} from '../../src/logic/account_rules.js';

test('the e-mail rule: one "@", something before it, a dot after it', () => {
  const cases = [
    ['a@b.c', true],
    ['  first.last@mail.example.org  ', true],
    ['a@b@c.d', false],
    ['@b.c', false],
    ['a@bc', false],
    ['a@', false],
    ['a.b.c', false],
    ['', false],
  ];
  for (const [value, want] of cases) assert.equal(emailValid(value), want, value);
});

test('the sign-in checks, in order; login skips the length check', () => {
  const p = (n) => 'x'.repeat(n);
  const cases = [
    [{ mode: 'register', email: 'bad', password: '' }, 'Enter a valid email address.'],
    [{ mode: 'login', email: 'a@b.c', password: '' }, 'Enter your password.'],
    [{ mode: 'register', email: 'a@b.c', password: p(7), confirm: p(7) }, 'Use a password of 8 to 200 characters.'],
    [{ mode: 'register', email: 'a@b.c', password: p(8), confirm: p(8) }, ''],
    [{ mode: 'register', email: 'a@b.c', password: p(200), confirm: p(200) }, ''],
    [{ mode: 'register', email: 'a@b.c', password: p(201), confirm: p(201) }, 'Use a password of 8 to 200 characters.'],
    [{ mode: 'register', email: 'a@b.c', password: p(8), confirm: p(9) }, 'The passwords do not match.'],
    [{ mode: 'login', email: 'a@b.c', password: p(1) }, ''],
    [{ mode: 'login', email: 'a@b.c', password: p(201) }, ''],
  ];
  for (const [input, want] of cases) assert.equal(signInProblem(input), want, JSON.stringify(input));
});

test('code fields keep digits only, at most six; the code rule wants exactly six', () => {
  assert.equal(codeDigits('12a3-4567'), '123456');
  assert.equal(codeDigits('abc'), '');
  assert.equal(codeDigits('\u0661\u0662 12'), '12', 'only ASCII digits');
  const cases = [
    ['123456', true],
    [' 123456 ', true],
    ['12345', false],
    ['1234567', false],
    ['12a456', false],
  ];
  for (const [value, want] of cases) assert.equal(codeValid(value), want, value);
});

test('the reset and password-change checks come in their order', () => {
  const good = 'x'.repeat(8);
  assert.equal(resetProblem({ code: '12345', password: good, confirm: good }), 'Enter the 6-digit reset code.');
  assert.equal(resetProblem({ code: '123456', password: 'short', confirm: 'short' }), 'Use a new password of 8 to 200 characters.');
  assert.equal(resetProblem({ code: '123456', password: good, confirm: 'other' }), 'The new passwords do not match.');
  assert.equal(resetProblem({ code: '123456', password: good, confirm: good }), '');
  assert.equal(passwordChangeProblem({ current: '', password: good, confirm: good }), 'Enter your current password.');
  assert.equal(passwordChangeProblem({ current: 'c', password: 'x'.repeat(201), confirm: '' }), 'Use a new password of 8 to 200 characters.');
  assert.equal(passwordChangeProblem({ current: 'c', password: good, confirm: `${good}!` }), 'The new passwords do not match.');
  assert.equal(passwordChangeProblem({ current: 'c', password: good, confirm: good }), '');
});

test('display name and avatar', () => {
  const account = { isSignedIn: true, user: { email: 'a@b.c' } };
  assert.equal(displayName(account, { displayName: '  Ann  ' }), 'Ann');
  assert.equal(displayName(account, { displayName: '   ' }), 'a@b.c');
  assert.equal(displayName({ isSignedIn: true, user: {} }, null), 'Account');
  assert.equal(avatarImage({ avatarDataUrl: 'data:image/png;base64,AAAA' }), 'data:image/png;base64,AAAA');
  assert.equal(avatarImage({ avatarDataUrl: 'data:image/jpeg;base64,AAAA' }), 'data:image/jpeg;base64,AAAA');
  assert.equal(avatarImage({ avatarDataUrl: 'data:image/svg+xml;base64,AAAA' }), '');
  assert.equal(avatarImage({ avatarDataUrl: 'https://example.com/a.png' }), '');
});

test('registration and quota of the relay', () => {
  assert.equal(relayRegistered({ enabled: true, registered: true }), true);
  assert.equal(relayRegistered({ enabled: true, hostId: 'h1' }), true);
  assert.equal(relayRegistered({ enabled: true, hostId: '  ' }), false);
  assert.equal(relayRegistered({ enabled: false, registered: true, hostId: 'h1' }), false);
  assert.equal(hostQuotaText({ hostQuota: { used: 2, limit: 5, remaining: 3 } }), '2 / 5 used');
  assert.equal(hostQuotaText({ hostQuota: { used: -1 } }), '0 / 0 used');
  assert.equal(hostQuotaText({}), '');
});

test('the Cloud status table: one row per condition, first match wins', () => {
  const signedIn = { isSignedIn: true };
  const ready = { enabled: true, registered: true, hostTokenStored: true, encryptionConfigured: true };
  const cases = [
    ['not signed in', { ...ready, status: 'Online', eventConnected: true }, { isSignedIn: false }, 'Signed out', 'Sign in to use Quobex Cloud.', 'idle'],
    ['status signed out', { ...ready, status: ' Signed Out ' }, signedIn, 'Signed out', 'Sign in to use Quobex Cloud.', 'idle'],
    ['not enabled', { ...ready, enabled: false }, signedIn, 'Disabled', 'Cloud access is switched off on this host.', 'idle'],
    ['status disabled', { ...ready, status: 'Disabled' }, signedIn, 'Disabled', 'Cloud access is switched off on this host.', 'idle'],
    ['no token', { ...ready, hostTokenStored: false }, signedIn, 'Not registered', 'Register or repair this host to connect it to Cloud.', 'warning'],
    ['no key', { ...ready, encryptionConfigured: false }, signedIn, 'Encryption not configured', 'Repair registration to create the host encryption key.', 'error'],
    ['online', { ...ready, status: 'Online', eventConnected: true, hostId: 'h1' }, signedIn, 'Online', 'Event connection active \u00b7 Host h1', 'online'],
    ['online, not connected', { ...ready, status: 'Online' }, signedIn, 'Online', 'Waiting for the Cloud event connection.', 'warning'],
    ['error without text', { ...ready, status: 'Error' }, signedIn, 'Action required', 'Review Cloud diagnostics and repair registration.', 'error'],
    ['error with code', { ...ready, status: 'error', lastErrorCode: 'host_revoked', lastError: 'x' }, signedIn, 'Action required', 'host_revoked', 'error'],
    ['attempt 3, no status', { ...ready, eventReconnectAttempt: 3 }, signedIn, 'Reconnecting', 'Restoring the event connection (attempt 3)', 'warning'],
    ['reconnecting with code', { ...ready, status: 'Reconnecting', lastErrorCode: 'net', hostId: 'h' }, signedIn, 'Reconnecting', 'Restoring the event connection \u00b7 net \u00b7 Host h', 'warning'],
    ['connecting', { ...ready, status: 'Connecting' }, signedIn, 'Connecting', 'Opening the event connection', 'warning'],
    ['offline', { ...ready, status: 'Offline' }, signedIn, 'Offline', 'The Cloud event connection is closed.', 'warning'],
    ['offline with error', { ...ready, status: 'Offline', lastError: 'timeout' }, signedIn, 'Offline', 'timeout', 'warning'],
    ['other status with error', { ...ready, status: 'Paused', lastError: 'boom' }, signedIn, 'Action required', 'boom', 'error'],
    ['no status', { ...ready }, signedIn, 'Offline', 'Waiting for the Cloud event connection.', 'warning'],
  ];
  for (const [name, cloud, account, label, detail, tone] of cases) {
    assert.deepEqual(cloudStatus(cloud, account), { label, detail, tone }, name);
  }
});

test('the deletion counter counts wrong passwords only; the third shows "Forgot Password?"', () => {
  const wrongByCode = Object.assign(new Error('The password was not accepted.'), { code: ' INVALID_ACCOUNT_PASSWORD ' });
  const wrongByText = new Error('Incorrect Password for this account');
  // The host's text when the service sends its code without a message.
  const wrongAsHostText = new Error('invalid_account_password');
  const network = new Error('The account server is unavailable. Try again later.');
  const empty = new Error('');
  let failures = 0;
  const step = (error) => {
    const out = deletionFailure(failures, error);
    failures = out.failures;
    return out;
  };
  assert.deepEqual(step(network), { failures: 0, line: network.message, showForgot: false });
  assert.deepEqual(step(empty), { failures: 0, line: 'The password could not be verified. Try again.', showForgot: false });
  assert.deepEqual(step(wrongByCode), { failures: 1, line: 'Incorrect password. Please try again.', showForgot: false });
  assert.deepEqual(step(wrongAsHostText), { failures: 2, line: 'Incorrect password. Please try again.', showForgot: false });
  assert.deepEqual(step(network), { failures: 2, line: network.message, showForgot: false });
  assert.deepEqual(step(wrongByText), { failures: 3, line: 'Incorrect password. Please try again.', showForgot: true });
  assert.equal(step(network).showForgot, true, 'stays shown');
});

test('relay approvals without a local device get rows of their own', () => {
  const format = (d) => d.toISOString();
  const local = [{ deviceID: 'phone-1' }];
  const approvals = [
    { id: 'a1', clientDeviceId: 'phone-1', status: 'approved', deviceName: 'Matched' },
    { id: 'a2', clientDeviceId: '', status: '', requestedAt: '2026-03-07T10:00:00Z', lastSeenAt: '2026-03-07T11:00:00Z' },
    { id: 'a3', deviceId: 'relay-3', clientDeviceId: 'elsewhere', status: 'approved', deviceName: 'Tablet', platform: 'ios', approvedAt: '2026-03-06T09:00:00Z', requestedAt: '2026-03-05T09:00:00Z' },
    { id: 'a4', clientDeviceId: '', status: 'revoked', deviceName: 'Gone' },
  ];
  assert.deepEqual(cloudOnlyRows(local, approvals, format), [
    { id: 'a2', deviceId: '', name: 'Unknown Device', platform: 'unknown', status: 'pending', lastSeen: '2026-03-07T10:00:00.000Z', details: 'Cloud' },
    { id: 'a3', deviceId: 'relay-3', name: 'Tablet', platform: 'ios', status: 'approved', lastSeen: '2026-03-06T09:00:00.000Z', details: 'ios' },
  ]);
  assert.equal(cloudOnlyRows([], [{ id: 'x' }], format)[0].lastSeen, 'Unknown');
});

test('log-out wording follows the relay registration', () => {
  assert.equal(logoutWording({ enabled: true, hostId: 'h1' }).title, 'Log Out and Remove This Cloud Host?');
  assert.equal(logoutWording({ enabled: true, hostId: 'h1' }).workingLabel, 'Removing Cloud host...');
  assert.equal(logoutWording({ enabled: false, hostId: 'h1' }).title, 'Log Out?');
  assert.equal(logoutWording(undefined).workingLabel, 'Logging out...');
});
