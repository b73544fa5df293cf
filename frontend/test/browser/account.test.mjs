// The account sheets, the account page with its Cloud panel and the relay rows of Connected
// Devices, over the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kUser = { id: 'u1', email: 'ann@example.com', emailVerified: true, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };
const signedInAccount = (user = kUser) => ({ user, isSignedIn: true, isLoading: false });
const signedOutAccount = { isSignedIn: false, isLoading: false };
const kReady = { status: 'Online', enabled: true, eligible: true, registered: true, hostTokenStored: true, encryptionConfigured: true, eventConnected: true, hostId: 'host-9' };
const dashboard = (extra = {}) => ({ ...suite.fx.dashboard, account: signedInAccount(), accountProfile: { displayName: 'Ann', isRefreshing: false }, cloud: kReady, ...extra });

const sheetTitle = (p) => p.text('#modalHost .dialog-title');
const errorLine = (p) =>
  p.page.evaluate(() => {
    const line = document.querySelector('#modalHost [data-role="error-line"]');
    return line && !line.hidden ? line.textContent : null;
  });
const act = async (p, value) => {
  await p.page.click(`#modalHost [data-value="${value}"]`);
  await p.settle();
};
const fill = (p, field, value) => p.page.fill(`#modalHost [data-field="${field}"]`, value);

async function openAccountPage(p) {
  await p.page.click('[data-role="avatar-button"]');
  await p.settle();
}

async function hold(p, ms = 2000) {
  const box = await p.page.locator('#modalHost [data-role="hold"]').boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.down();
  await p.advance(ms);
  await p.page.mouse.up();
  await p.settle();
}

test('sign-in sheet: the checks as a table, login skips the length, success signs in', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: { ...suite.fx.dashboard, account: signedOutAccount } },
      RegisterAccount: [{ error: 'An account already exists for this email address.' }, { value: signedInAccount() }],
    }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="accountRegister"]');
  await p.settle();
  assert.equal(await sheetTitle(p), 'Quobex Account');
  assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.field), 'email');
  assert.equal(await p.text('#modalHost [data-role="hint"]'), 'Use a password of 8 to 200 characters. Your account remains optional for local use.');
  const x = (n) => 'x'.repeat(n);
  const cases = [
    ['register', 'a@b@c.d', x(8), x(8), 'Enter a valid email address.'],
    ['register', 'a@bc', x(8), x(8), 'Enter a valid email address.'],
    ['register', 'a@b.c', '', '', 'Enter your password.'],
    ['register', 'a@b.c', x(7), x(7), 'Use a password of 8 to 200 characters.'],
    ['register', 'a@b.c', x(201), x(201), 'Use a password of 8 to 200 characters.'],
    ['register', 'a@b.c', x(8), x(9), 'The passwords do not match.'],
  ];
  for (const [mode, email, password, confirm, want] of cases) {
    await act(p, `mode-${mode}`);
    await fill(p, 'email', email);
    await fill(p, 'password', password);
    await fill(p, 'confirm', confirm);
    await act(p, 'submit');
    assert.equal(await errorLine(p), want, `${email} / ${password.length} / ${confirm.length}`);
  }
  // Switching the mode hides the error; the login form takes a one-letter password to the host.
  await act(p, 'mode-login');
  assert.equal(await errorLine(p), null);
  assert.equal(await p.page.isVisible('#modalHost [data-row="confirm"]'), false);
  assert.equal(await p.page.isVisible('#modalHost [data-value="forgot"]'), true);
  await fill(p, 'email', 'a@b.c');
  await fill(p, 'password', 'x');
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'operation not available: LoginAccount');
  assert.deepEqual((await p.calls('LoginAccount'))[0].args, [{ email: 'a@b.c', password: 'x' }]);

  // 200 and 8 characters both reach the host; the first answer is a refusal, shown in the line.
  for (const n of [200, 8]) {
    await act(p, 'mode-register');
    await fill(p, 'email', '  ann@example.com ');
    await fill(p, 'password', x(n));
    await fill(p, 'confirm', x(n));
    await act(p, 'submit');
  }
  assert.equal(await sheetTitle(p), 'Account Ready');
  assert.equal(await p.text('#modalHost .dialog-message'), 'You are signed in.');
  await act(p, 'ok');
  const registers = await p.calls('RegisterAccount');
  assert.deepEqual(registers.map((c) => c.args[0].password.length), [200, 8]);
  assert.deepEqual(registers[1].args, [{ email: 'ann@example.com', password: x(8) }]);
  assert.equal(await p.text('[data-role="account-pill"]'), 'Signed in');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('verification: the code field keeps six digits, a bad code is refused, resend says sent', { skip }, async () => {
  const unverified = { ...kUser, emailVerified: false };
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard({ account: signedInAccount(unverified) }) },
      ResendVerificationEmail: { value: { sent: true, alreadyVerified: false } },
      VerifyAccountEmail: [{ error: 'Invalid or expired code.' }, { value: signedInAccount() }],
    }),
  });
  assert.equal(await p.text('[data-role="email-banner"] .banner-detail'), 'Tap to enter your verification code for ann@example.com.');
  await p.page.click('[data-role="email-banner"]');
  await p.settle();
  assert.equal(await sheetTitle(p), 'Enter Verification Code');
  assert.equal(await p.text('#modalHost [data-role="hint"]'), 'Code sent to: ann@example.com');
  const code = '#modalHost [data-field="code"]';
  assert.equal(await p.page.getAttribute(code, 'inputmode'), 'numeric');
  assert.equal(await p.page.getAttribute(code, 'autocomplete'), 'one-time-code');
  await fill(p, 'code', '12a3-4567');
  assert.equal(await p.page.inputValue(code), '123456');
  await fill(p, 'code', '12-3');
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'Enter the 6-digit verification code.');
  assert.equal((await p.calls('VerifyAccountEmail')).length, 0);
  await act(p, 'resend');
  assert.equal(await errorLine(p), 'Verification code sent. Check your inbox.');
  assert.equal(await p.page.evaluate(() => document.querySelector('#modalHost [data-role="error-line"]').classList.contains('note-success')), true);
  await fill(p, 'code', '654321');
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'Invalid or expired code.');
  assert.equal(await p.page.isEnabled('#modalHost [data-value="submit"]'), true, 'controls return after a failure');
  await act(p, 'submit');
  assert.equal(await sheetTitle(p), 'Email Verified');
  assert.deepEqual((await p.calls('VerifyAccountEmail')).map((c) => c.args), [[{ code: '654321' }], [{ code: '654321' }]]);
  await act(p, 'ok');
  assert.equal(await p.exists('[data-role="email-banner"]'), false);
  await p.close();
});

test('account deletion: two wrong passwords keep "Forgot Password?" hidden, the third shows it, a network failure counts nothing', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard({ cloud: { status: 'Disabled' } }) },
      VerifyAccountDeletionPassword: [
        { error: 'invalid_account_password' },
        { error: 'The account server is unavailable. Try again later.' },
        { error: 'Password rejected', code: 'invalid_account_password' },
        { error: 'dial tcp 127.0.0.1:1: connect: connection refused' },
        { error: 'Incorrect password.' },
        {},
      ],
      DeleteAccount: { value: signedOutAccount },
    }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="accountDelete"]');
  await p.settle();
  assert.equal(await sheetTitle(p), 'Delete Account?');
  const forgotShown = () => p.page.isVisible('#modalHost [data-value="forgot"]');
  const field = '#modalHost [data-field="password"]';
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'Enter your current password.');
  assert.equal((await p.calls('VerifyAccountDeletionPassword')).length, 0);
  const attempts = [
    ['Incorrect password. Please try again.', false],
    ['The account server is unavailable. Try again later.', false],
    ['Incorrect password. Please try again.', false],
    ['dial tcp 127.0.0.1:1: connect: connection refused', false],
    ['Incorrect password. Please try again.', true],
  ];
  for (const [line, forgot] of attempts) {
    await p.page.fill(field, 'guess');
    await p.page.press(field, 'Enter');
    await p.settle();
    assert.equal(await errorLine(p), line);
    assert.equal(await forgotShown(), forgot, line);
    assert.equal(await p.page.inputValue(field), '', 'the field is emptied');
    assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.field), 'password');
    assert.equal(await p.text('#modalHost [data-value="submit"]'), 'Continue');
  }
  await p.page.fill(field, 'right');
  await act(p, 'submit');
  assert.equal(await sheetTitle(p), 'Are you absolutely sure?');
  assert.equal(await p.text('#modalHost [data-role="hold-hint"]'), 'Hold for 2 seconds');
  await hold(p);
  assert.deepEqual((await p.calls('DeleteAccount'))[0].args, [{ password: 'right', reason: 'user_requested' }]);
  assert.equal(await sheetTitle(p), 'Account Deleted');
  assert.equal(await p.text('#modalHost .dialog-message'), 'Account deleted. You can continue using Quobex locally.');
  await act(p, 'ok');
  assert.equal(await p.exists('[data-panel="optional-account"]'), true, 'the signed-out page');
  assert.equal(await p.exists('[data-panel="cloud"]'), false, 'the Cloud panel is gone');
  await p.close();
});

test('the deletion flow\'s reset signs out first; a failed sign-out stops with its error', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard() },
      VerifyAccountDeletionPassword: { error: 'invalid_account_password' },
      RequestPasswordReset: {},
      ResetPassword: {},
      LogoutAccount: { error: 'Could not remove this host from Cloud: offline' },
    }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="accountDelete"]');
  await p.settle();
  for (let i = 0; i < 3; i++) {
    await fill(p, 'password', 'nope');
    await act(p, 'submit');
  }
  await act(p, 'forgot');
  assert.equal(await sheetTitle(p), 'Reset Password');
  assert.equal(await p.page.inputValue('#modalHost [data-field="email"]'), 'ann@example.com');
  await act(p, 'submit');
  assert.equal(await sheetTitle(p), 'Reset Code Sent');
  await act(p, 'ok');
  assert.equal(await sheetTitle(p), 'Set New Password');
  const checks = [
    ['12345', 'x'.repeat(8), 'x'.repeat(8), 'Enter the 6-digit reset code.'],
    ['123456', 'x'.repeat(7), 'x'.repeat(7), 'Use a new password of 8 to 200 characters.'],
    ['123456', 'x'.repeat(8), 'y'.repeat(8), 'The new passwords do not match.'],
  ];
  for (const [code, password, confirm, want] of checks) {
    await fill(p, 'code', code);
    await fill(p, 'password', password);
    await fill(p, 'confirm', confirm);
    await act(p, 'submit');
    assert.equal(await errorLine(p), want);
  }
  await fill(p, 'confirm', 'x'.repeat(8));
  await act(p, 'submit');
  assert.deepEqual((await p.calls('ResetPassword'))[0].args, [{ email: 'ann@example.com', code: '123456', newPassword: 'x'.repeat(8) }]);
  assert.equal((await p.calls('LogoutAccount')).length, 1);
  assert.equal(await sheetTitle(p), 'Sign Out Required');
  assert.equal(
    await p.text('#modalHost .dialog-message'),
    'Your password was reset, but Quobex could not finish signing out: Could not remove this host from Cloud: offline',
  );
  await act(p, 'ok');
  assert.equal(await p.exists('#modalHost > *'), false, 'the flow stops there');
  await p.close();
});

test('log-out wording with and without a registered relay host', { skip }, async () => {
  const cases = [
    [kReady, 'Log Out and Remove This Cloud Host?', 'Removing Cloud host and logging out...', 'Logged out. This host was also removed from your Cloud account, freeing its Cloud host slot.'],
    [{ ...kReady, enabled: false }, 'Log Out?', 'Logging out...', 'Logged out. You can continue using Quobex locally.'],
  ];
  for (const [cloud, title, mask, done] of cases) {
    const p = await openStarted(suite.rig, {
      answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard({ cloud }) }, LogoutAccount: { hold: true } }),
    });
    await openAccountPage(p);
    await p.page.click('[data-act="accountLogout"]');
    await p.settle();
    assert.equal(await sheetTitle(p), title);
    assert.equal(await p.text('#modalHost [data-role="hold"]'), 'Hold to Log Out');
    const box = await p.page.locator('#modalHost [data-role="hold"]').boundingBox();
    await p.page.mouse.move(box.x + 5, box.y + 5);
    await p.page.mouse.down();
    await p.advance(1999);
    assert.equal(await p.exists('#modalHost [data-role="hold"]'), true);
    await p.advance(1);
    await p.page.mouse.up();
    assert.equal(await p.text('[data-role="busy-mask"] .busy-text'), mask);
    await p.release('LogoutAccount', { value: signedOutAccount });
    await p.settle();
    assert.equal(await p.text('#modalHost .dialog-message'), done);
    assert.equal(await sheetTitle(p), 'Logged Out');
    await p.close();
  }
});

test('a refused log-out keeps the user signed in and shows the refusal', { skip }, async () => {
  const refusal = 'Cloud host removal failed; you are still signed in: relay unreachable';
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard() }, LogoutAccount: { error: refusal } }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="accountLogout"]');
  await p.settle();
  await hold(p);
  assert.equal(await p.text('#modalHost .dialog-message'), refusal);
  await act(p, 'ok');
  assert.equal(await p.text('[data-role="account-pill"]'), 'Signed in');
  assert.equal(await p.exists('[data-panel="cloud"]'), true);
  await p.close();
});

test('the Cloud panel: status rows, the dot colour, quota, and which buttons work', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard() } }) });
  await openAccountPage(p);
  const rows = [
    [{ ...kReady, hostQuota: { used: 2, limit: 5, remaining: 3 } }, 'Online', 'Event connection active \u00b7 Host host-9', 'rgb(98, 217, 103)', 'Enable Cloud Access \u00b7 2 / 5 used'],
    [{ ...kReady, status: 'Error', hostId: '' }, 'Action required', 'Review Cloud diagnostics and repair registration.', 'rgb(226, 109, 115)', 'Enable Cloud Access'],
    [{ ...kReady, status: '', eventConnected: false, eventReconnectAttempt: 3, hostId: '' }, 'Reconnecting', 'Restoring the event connection (attempt 3)', 'rgb(230, 184, 92)', 'Enable Cloud Access'],
    [{ status: 'Disabled', enabled: false }, 'Disabled', 'Cloud access is switched off on this host.', 'rgb(116, 121, 128)', 'Enable Cloud Access'],
  ];
  for (const [cloud, label, detail, colour, switchLabel] of rows) {
    await p.emit('cloud-state-changed', cloud);
    assert.equal(await p.text('[data-role="cloud-label"]'), label);
    assert.equal(await p.text('[data-role="cloud-detail"]'), detail);
    assert.equal(await p.style('[data-role="cloud-dot"]', 'background-color'), colour);
    assert.equal(await p.text('[data-role="cloud-switch-label"]'), switchLabel);
  }
  const enabled = (act) => p.page.isEnabled(`[data-act="${act}"]`);
  assert.equal(await p.text('[data-act="cloudRegister"]'), 'Register');
  assert.deepEqual(
    [await enabled('cloudRegister'), await enabled('cloudUploadSnapshot'), await enabled('cloudTest'), await enabled('cloudRemove')],
    [true, false, false, false],
  );
  await p.emit('cloud-state-changed', kReady);
  assert.equal(await p.text('[data-act="cloudRegister"]'), 'Repair Registration');
  assert.deepEqual(
    [await enabled('cloudUploadSnapshot'), await enabled('cloudTest'), await enabled('cloudRemove')],
    [true, true, true],
  );
  await p.close();
});

test('the cloud switch: a failure sets it back, a success says so', { skip }, async () => {
  const off = { ...kReady, enabled: false, status: 'Disabled' };
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard({ cloud: off }) },
      SetCloudEnabled: [{ error: 'registration failed: host limit reached' }, { value: dashboard({ cloud: { ...kReady, status: 'Connecting' } }) }],
    }),
  });
  await openAccountPage(p);
  const sw = '[data-role="cloud-switch"]';
  await p.page.click(sw);
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-message'), 'registration failed: host limit reached');
  await act(p, 'ok');
  assert.equal(await p.page.isChecked(sw), false, 'set back');
  await p.page.click(sw);
  await p.settle();
  assert.deepEqual((await p.calls('SetCloudEnabled')).map((c) => c.args), [[true], [true]]);
  assert.equal(await sheetTitle(p), 'Cloud Enabled');
  assert.equal(await p.text('#modalHost .dialog-message'), 'Cloud access enabled.');
  await act(p, 'ok');
  assert.equal(await p.page.isChecked(sw), true);
  assert.equal(await p.text('[data-role="cloud-label"]'), 'Connecting');
  await p.close();
});

test('relay approvals: a matched one badges its local row, an unmatched one gets its own row and can be deleted by its relay device ID', { skip }, async () => {
  const phone = { deviceID: 'phone-1', name: 'Ann\u2019s iPhone', model: 'iPhone16,1', status: 'approved', lastSeen: '2026-03-07T11:00:00Z', lastIPAddress: '192.168.1.4' };
  const approvals = [
    { id: 'ap-1', clientDeviceId: 'phone-1', deviceName: 'Ann\u2019s iPhone', status: 'approved', platform: 'ios' },
    { id: 'ap-2', deviceId: 'relay-device-2', clientDeviceId: 'far-away', deviceName: '<b>Tablet</b>', status: 'approved', platform: 'ipados', approvedAt: '2026-03-06T09:30:00Z' },
    { id: 'ap-3', clientDeviceId: '', status: 'revoked' },
  ];
  const start = dashboard({ trustedDevices: [phone], cloudDevices: approvals });
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: start },
      RefreshCloudDevices: { value: start },
      DeleteCloudDevice: { value: dashboard({ trustedDevices: [phone], cloudDevices: [approvals[0]] }) },
    }),
  });
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.settle();
  const rows = () =>
    p.page.evaluate(() =>
      [...document.querySelectorAll('[data-role="device-rows"] tr')].map((tr) => [...tr.querySelectorAll('td')].slice(0, 5).map((td) => td.textContent.trim())),
    );
  const before = await rows();
  assert.equal(before.length, 2, 'the matched approval adds no row; the revoked one none');
  assert.deepEqual(before[0].slice(1, 3), ['LocalCloud', 'approved / cloud approved']);
  assert.deepEqual(before[1], ['<b>Tablet</b>ipados', 'Cloud', 'approved', '3/6/26, 9:30:00 AM', 'ipados']);
  await p.page.click('[data-act="refreshCloudDevices"]');
  await p.settle();
  assert.equal(await sheetTitle(p), 'Cloud Devices');
  await act(p, 'ok');
  await p.page.click('[data-cloud-row="ap-2"] [data-act="deleteCloudDevice"]');
  await p.settle();
  assert.equal(await sheetTitle(p), 'Delete <b>Tablet</b> Permanently?');
  await hold(p);
  // The relay deletes the phone by its relay device ID, not by the approval's own ID.
  assert.deepEqual((await p.calls('DeleteCloudDevice')).map((c) => c.args), [['relay-device-2']]);
  assert.equal((await rows()).length, 1);
  assert.equal(await p.exists('#modalHost > *'), false);
  await p.close();
});

test('the optional-account prompt: Not Now dismisses, Create Account opens registration', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: { ...suite.fx.dashboard, account: signedOutAccount } },
      GetAccountPromptState: { value: { shouldShow: true, isLoading: false } },
      DismissAccountPrompt: {},
    }),
  });
  assert.equal(await sheetTitle(p), 'Create a Quobex account?');
  await act(p, 'later');
  assert.equal((await p.calls('DismissAccountPrompt')).length, 1);
  assert.equal(await p.exists('#modalHost > *'), false);
  // Another account event looks again.
  await p.emit('account-state-changed', signedOutAccount);
  await p.advance(1);
  assert.equal(await sheetTitle(p), 'Create a Quobex account?');
  await act(p, 'register');
  assert.equal(await sheetTitle(p), 'Quobex Account');
  assert.equal(await p.page.evaluate(() => document.querySelector('#modalHost .sheet').dataset.mode), 'register');
  await p.close();
});

test('password change: checks, then confirm, then hold, then the call with both passwords', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard() }, UpdateAccountPassword: { value: signedOutAccount } }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="accountPassword"]');
  await p.settle();
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'Enter your current password.');
  // The show/hide button keeps the value and names the field.
  const toggle = '#modalHost [data-reveal="current"]';
  await fill(p, 'current', 'old-pass');
  assert.equal(await p.page.getAttribute(toggle, 'aria-label'), 'Show current password');
  await p.page.click(toggle);
  assert.equal(await p.page.getAttribute('#modalHost [data-field="current"]', 'type'), 'text');
  assert.equal(await p.page.getAttribute(toggle, 'aria-label'), 'Hide current password');
  assert.equal(await p.page.inputValue('#modalHost [data-field="current"]'), 'old-pass');
  await fill(p, 'password', 'new-password');
  await fill(p, 'confirm', 'new-password');
  await act(p, 'submit');
  assert.equal(await sheetTitle(p), 'Changing your password signs you out');
  await act(p, 'confirm');
  assert.equal(await sheetTitle(p), 'Are you sure?');
  await hold(p);
  assert.deepEqual((await p.calls('UpdateAccountPassword'))[0].args, [{ currentPassword: 'old-pass', newPassword: 'new-password' }]);
  assert.equal(await sheetTitle(p), 'Password Updated');
  const stored = await p.page.evaluate(() => JSON.stringify(window.localStorage));
  assert.equal(stored.includes('old-pass'), false);
  await p.close();
});

test('Settings account panel, avatar and display name', { skip }, async () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard({ account: signedInAccount({ ...kUser, emailVerified: false }), accountProfile: { displayName: ' Ann B ', avatarDataUrl: png } }) },
    }),
  });
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.settle();
  const panel = await p.page.evaluate(() =>
    [...document.querySelectorAll('.settings-grid > [data-panel]')].map((s) => s.dataset.panel),
  );
  assert.deepEqual(panel.slice(3, 5), ['account', 'devices']);
  assert.deepEqual(
    await p.page.evaluate(() => [...document.querySelectorAll('[data-panel="account"] .wide-title')].map((t) => t.textContent)),
    ['Email not verified', 'Ann B'],
  );
  assert.equal(await p.page.getAttribute('[data-role="avatar-button"] img', 'src'), png);
  await p.emit('account-profile-changed', { displayName: '', avatarDataUrl: 'data:image/svg+xml;base64,PHN2Zz4=' });
  assert.equal(await p.exists('[data-role="avatar-button"] img'), false, 'only PNG and JPEG are images');
  assert.equal(await p.text('[data-role="account-entry"] .wide-title'), 'ann@example.com');
  // An account event while signed in refreshes the profile, and the answer is shown.
  await p.answer('RefreshAccountProfile', { value: { displayName: 'Annie', isRefreshing: false } });
  await p.emit('account-state-changed', signedInAccount());
  await p.settle();
  assert.deepEqual((await p.calls('RefreshAccountProfile')).at(-1).args, [false]);
  assert.equal(await p.text('[data-role="account-entry"] .wide-title'), 'Annie');
  assert.equal(await p.exists('[data-panel="account"] .wide-warning'), false, 'verified now');
  await p.close();
});

test('relay and account actions: each masks, calls its operation, and reports', { skip }, async () => {
  const unregistered = { ...kReady, registered: false, hostId: '', status: 'Not registered' };
  const cases = [
    ['cloudRegister', unregistered, 'RegisterCloudHost', 'Registering cloud host...', 'Quobex', 'Cloud host registered.'],
    ['cloudRegister', kReady, 'RegisterCloudHost', 'Repairing cloud registration...', 'Quobex', 'Cloud registration repaired.'],
    ['cloudUploadSnapshot', kReady, 'UploadCloudSnapshotNow', 'Uploading cloud snapshot...', 'Quobex', 'Cloud snapshot uploaded.'],
    ['cloudTest', kReady, 'TestCloudConnection', 'Testing cloud connection...', 'Quobex', 'Cloud connection succeeded.'],
    ['cloudRemove', kReady, 'RemoveCloudHostFromAccount', 'Removing host from Cloud account...', 'Host Removed', 'This host was removed and one Cloud host slot was freed.'],
    ['accountRefresh', kReady, 'RefreshAccount', 'Refreshing account status...', 'Account Refreshed', 'Your account status and profile are up to date.'],
    ['accountResendVerification', kReady, 'ResendVerificationEmail', 'Sending verification code...', 'Verification Sent', 'Verification code sent. Check your inbox.'],
  ];
  const answers = {
    RegisterCloudHost: dashboard(),
    UploadCloudSnapshotNow: dashboard(),
    TestCloudConnection: dashboard(),
    RemoveCloudHostFromAccount: dashboard({ cloud: unregistered }),
    RefreshAccount: signedInAccount({ ...kUser, emailVerified: false }),
    ResendVerificationEmail: { sent: true, alreadyVerified: false },
  };
  for (const [act, cloud, op, mask, title, message] of cases) {
    const start = dashboard({ cloud, account: signedInAccount({ ...kUser, emailVerified: false }) });
    const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDashboard: { value: start }, [op]: { hold: true } }) });
    await openAccountPage(p);
    await p.page.click(`[data-act="${act}"]`);
    await p.settle();
    if (act === 'cloudRemove') {
      assert.equal(await sheetTitle(p), 'Remove This Host from Your Cloud Account?');
      await hold(p);
    }
    assert.equal(await p.text('[data-role="busy-mask"] .busy-text'), mask, act);
    assert.equal(await p.release(op, { value: answers[op] }), true, op);
    await p.settle();
    assert.equal(await sheetTitle(p), title, act);
    assert.equal(await p.text('#modalHost .dialog-message'), message, act);
    assert.equal(await p.exists('[data-role="busy-mask"]'), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('a relay action refused with the rate-limit text counts down', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard() },
      TestCloudConnection: { error: 'Too many Cloud attempts. Try again in 3 seconds.' },
    }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="cloudTest"]');
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-message'), 'Too many Cloud attempts. Try again in 3 seconds.');
  await p.advance(3000);
  assert.equal(await p.text('#modalHost .dialog-message'), 'You can try again now.');
  await p.close();
});

test('e-mail change: the address is checked and sent trimmed; the host\'s refusal stays in the sheet', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard() },
      UpdateAccountEmail: [{ error: 'An account already exists for this email address.' }, { value: signedInAccount({ ...kUser, email: 'new@example.com', emailVerified: false }) }],
    }),
  });
  await openAccountPage(p);
  await p.page.click('[data-act="accountEmail"]');
  await p.settle();
  assert.equal(await sheetTitle(p), 'Change Email');
  await fill(p, 'email', 'new@example');
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'Enter a valid email address.');
  await fill(p, 'email', ' new@example.com ');
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'An account already exists for this email address.');
  await act(p, 'submit');
  assert.deepEqual((await p.calls('UpdateAccountEmail')).map((c) => c.args), [[{ email: 'new@example.com' }], [{ email: 'new@example.com' }]]);
  assert.equal(await sheetTitle(p), 'Email Updated');
  await act(p, 'ok');
  assert.equal(await p.text('[data-panel="email"] .email-state'), 'Not verified');
  assert.equal(await p.exists('[data-role="email-banner"]'), true);
  await p.close();
});
