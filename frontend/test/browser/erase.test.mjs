// The Danger Zone panel and the local data erase sheets, over the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kUser = { id: 'u1', email: 'ann@example.com', emailVerified: true, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };
const signedIn = () => ({ ...suite.fx.dashboard, account: { user: kUser, isSignedIn: true, isLoading: false } });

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
const hint = (p) => p.text('#modalHost [data-role="hold-hint"]');

async function startErase(p) {
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.settle();
  await p.page.click('[data-act="eraseLocalData"]');
  await p.settle();
}

async function hold(p) {
  const box = await p.page.locator('#modalHost [data-role="hold"]').boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.down();
  await p.advance(2000);
  await p.page.mouse.up();
  await p.settle();
}

test('the Danger Zone stands between Developer and Support, and the overview names the host kind', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await startErase(p);
  const panels = await p.page.evaluate(() => [...document.querySelectorAll('.settings-grid > [data-panel]')].map((s) => s.dataset.panel));
  assert.deepEqual(panels.slice(-3), ['developer', 'danger-zone', 'support']);
  assert.equal(await p.text('[data-panel="danger-zone"] [data-act="eraseLocalData"]'), 'Erase All Local Data and Quit...');
  assert.equal(await sheetTitle(p), 'Erase All Local Data From This Host?');
  assert.equal(
    await p.text('#modalHost [data-role="lead"]'),
    'This permanently removes all Quobex data stored on this Linux host, including:',
  );
  assert.deepEqual(
    await p.page.evaluate(() => [...document.querySelectorAll('#modalHost .erase-list li')].map((li) => li.textContent)),
    [
      'Commands, sensors, schedules and run history',
      'Server settings, API keys and trusted-device approvals',
      'Account sign-in, cached account name and avatar',
      'Preferences, local identifiers and application caches',
    ],
  );
  await act(p, 'cancel');
  assert.equal(await p.exists('#modalHost > *'), false);
  await p.close();
});

test('the backup opens the export dialog and its cancel brings the overview back', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await startErase(p);
  await act(p, 'backup');
  assert.equal(await p.exists('#modalHost [data-role="transfer-dialog"]'), true);
  await act(p, 'cancel');
  assert.equal(await sheetTitle(p), 'Erase All Local Data From This Host?');
  await p.close();
});

test('with a saved session: a wrong password keeps the sheet, a stale check returns to it, a partial erase offers a retry', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: signedIn() },
      RequiresLocalDataErasePassword: { value: true },
      VerifyLocalDataErasePassword: [{ error: 'invalid_account_password' }, {}],
      EraseAllLocalDataAndQuit: [
        { error: 'verify your account password again before erasing local data' },
        { error: 'some local data could not be erased:\n\ntrusted devices: busy' },
        { hold: true },
      ],
    }),
  });
  await startErase(p);
  await act(p, 'continue');
  assert.equal(await sheetTitle(p), 'Verify Your Account Password');
  assert.equal(
    await p.text('#modalHost [data-role="lead"]'),
    'You are currently signed in as ann@example.com. Enter the current account password before continuing. This verifies your identity; it does not delete the online account.',
  );
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'Enter your current account password.');
  assert.equal((await p.calls('VerifyLocalDataErasePassword')).length, 0);
  await p.page.fill('#modalHost [data-field="password"]', 'wrong');
  await act(p, 'submit');
  assert.equal(await errorLine(p), 'invalid_account_password');
  assert.equal(await sheetTitle(p), 'Verify Your Account Password');
  await p.page.fill('#modalHost [data-field="password"]', 'right');
  await act(p, 'submit');
  assert.deepEqual((await p.calls('VerifyLocalDataErasePassword')).map((c) => c.args), [['wrong'], ['right']]);
  assert.equal(await sheetTitle(p), 'Are you absolutely sure?');
  assert.equal(await hint(p), 'Hold continuously for 2 seconds');

  // Older than the host's limit: back to the password.
  await hold(p);
  assert.equal(await sheetTitle(p), 'Verify Your Account Password');
  await p.page.fill('#modalHost [data-field="password"]', 'right');
  await act(p, 'submit');

  // Partly erased: the sheet stays, with the retry hint and the host's lines.
  await hold(p);
  assert.equal(await sheetTitle(p), 'Are you absolutely sure?');
  assert.equal(await hint(p), 'Hold continuously for 2 seconds to retry');
  assert.equal(
    await errorLine(p),
    'Erase incomplete. Some data may already have been removed. some local data could not be erased:\n\ntrusted devices: busy',
  );
  assert.equal(await p.page.isEnabled('#modalHost [data-role="hold"]'), true);
  assert.equal(await p.page.evaluate(() => document.querySelector('#modalHost [data-role="hold-bar"]').style.width), '0%');

  // The retry runs; while it does the button is off and the hint says what happens.
  await hold(p);
  assert.equal(await hint(p), 'Erasing local data and quitting...');
  assert.equal(await p.page.isEnabled('#modalHost [data-role="hold"]'), false);
  assert.equal((await p.calls('EraseAllLocalDataAndQuit')).length, 3);
  await p.close();
});

test('without a saved session the final sheet follows; a failed session check shows its title', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      RequiresLocalDataErasePassword: [{ error: 'a saved account session exists but could not be identified' }, { value: false }],
    }),
  });
  await startErase(p);
  await act(p, 'continue');
  assert.equal(await sheetTitle(p), 'Saved Account Session Could Not Be Verified');
  assert.equal(await p.text('#modalHost .dialog-message'), 'a saved account session exists but could not be identified');
  await act(p, 'ok');
  assert.equal(await sheetTitle(p), 'Erase All Local Data From This Host?');
  await act(p, 'continue');
  assert.equal(await sheetTitle(p), 'Are you absolutely sure?');
  await act(p, 'cancel');
  assert.equal(await p.exists('#modalHost > *'), false);
  assert.equal((await p.calls('VerifyLocalDataErasePassword')).length, 0);
  await p.close();
});
