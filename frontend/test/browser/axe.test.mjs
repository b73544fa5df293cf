// An independent accessibility engine over the page: axe-core with the WCAG 2.1 A and AA rules on
// every screen and every dialog, signed out and signed in, at the size of a 1366 × 768 screen.
// Every finding is collected, so that one run names all of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;
const require = createRequire(import.meta.url);
const kAxe = readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
const kTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
// A WCAG 2.1 A rule that axe still marks experimental (a name that does not begin with the
// visible text), switched on by name.
const kAlsoOn = ['label-content-name-mismatch'];

const kUser = { id: 'u1', email: 'ann@example.com', emailVerified: false, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };
const kCloud = { status: 'Online', enabled: true, eligible: true, registered: true, hostTokenStored: true, encryptionConfigured: true, eventConnected: true, hostId: 'host-9' };
const kDevices = [
  { deviceID: 'phone-1', name: 'Ann Phone', model: 'Phone 15', lastSeen: '2026-03-07T11:59:00Z', lastIPAddress: '10.0.0.5', status: 'approved' },
  { deviceID: 'phone-2', name: 'Old Phone', model: 'Phone 8', lastSeen: '2026-03-01T11:59:00Z', lastIPAddress: '10.0.0.6', status: 'removed' },
];
const kPending = { deviceID: 'phone-3', name: 'New Phone', model: 'Phone 16', lastIPAddress: '10.0.0.7', status: 'pending', appVersion: '2.0' };
const kApprovals = [{ id: 'ap-bare', clientDeviceId: '', deviceName: 'Bare Phone', status: 'pending', platform: 'ios' }];
const kLibrary = [
  { name: 'Disk usage', command: 'df -h', kind: 'sensor', category: 'System', details: 'Shows the disks.' },
  { name: 'Say hello', command: 'echo {params}', kind: 'command', category: 'Basics', allowParameters: true },
];
const kImport = {
  commands: [{ id: 'imp-1', name: 'Imported', command: 'echo hi', kind: 'command' }],
  scheduledTasks: [{ id: 'imp-t', name: 'Imported task', commandID: 'imp-1', scheduleType: 'daily' }],
};

function dashboard(extra = {}) {
  const d = suite.fx.dashboard;
  const commands = [...d.commands, { id: 'term', name: 'In terminal', command: 'top', kind: 'command', isEnabled: false, executionMode: 'terminal', lastRun: '2026-03-07 11:00', lastOutcome: 'Success', lastResponse: 'ok', numRuns: 3 }];
  const schedules = [{ id: 'morning', name: 'Morning', commandID: commands[0].id, commandName: commands[0].name, scheduleType: 'daily', isEnabled: true, timeOfDayMinutes: 450, notifyOnRun: true }];
  return { ...d, commands, schedules, trustedDevices: kDevices, cloudDevices: kApprovals, config: { ...d.config, commands, apiKeys: ['key-one', ''] }, ...extra };
}
const signedIn = () =>
  dashboard({ account: { user: kUser, isSignedIn: true, isLoading: false }, accountProfile: { displayName: 'Ann', isRefreshing: false }, cloud: kCloud });

const open = (dash, answers = {}) =>
  openStarted(suite.rig, {
    harness: true,
    viewport: { width: 1366, height: 768 },
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dash },
      GetCommandLibrary: { value: kLibrary },
      GetDeveloperState: { value: { loggingEnabled: true, logs: [{ timestamp: '2026-03-07T11:00:00Z', level: 'warning', category: 'relay', message: 'slow', metadata: { ms: 900 } }] } },
      OpenImportData: { value: JSON.stringify(kImport) },
      RefreshCloudHostQuota: { value: dash },
      RefreshAccountProfile: { value: dash.accountProfile ?? {} },
      GetAccountPromptState: { value: { shouldShow: false } },
      RunCommand: { value: { success: true, output: 'done' } },
      ...answers,
    }),
  });

// axe over the whole document as it stands; gives one line per finding. axe waits on timers of
// its own, and the page's clock moves only when the test moves it, so the test moves it until
// axe has answered.
async function audit(p, where) {
  // Colours are judged as they end, not half-way through a fade (animations run in real time).
  await p.page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))),
  );
  if (!(await p.page.evaluate(() => Boolean(window.axe)))) await p.page.evaluate(await kAxe);
  await p.page.evaluate(([tags, kAlsoOn]) => {
    window.__axeFound = null;
    window.axe
      .run(document, {
        runOnly: { type: 'rule', values: [...new Set([...window.axe.getRules(tags).map((r) => r.ruleId), ...kAlsoOn])] },
        resultTypes: ['violations'],
      })
      .then((result) => {
        window.__axeFound = result.violations.map(
          (v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary.replace(/\s+/g, ' ').slice(0, 160)})`).slice(0, 4).join('; ')}`,
        );
      }, (error) => {
        window.__axeFound = [`axe failed: ${error}`];
      });
  }, [kTags, kAlsoOn]);
  for (;;) {
    const found = await p.page.evaluate(() => window.__axeFound);
    if (found) return found.map((f) => `${where}: ${f}`);
    await p.advance(20);
  }
}

async function act(p, selector) {
  await p.page.click(selector, { timeout: 10000 });
  await p.advance(50);
}
async function closeWith(p, value) {
  await act(p, `#modalHost [data-act="dialog"][data-value="${value}"]`);
}

test('every screen and dialog passes axe-core with the WCAG 2.1 A and AA rules', { skip, timeout: 600000 }, async () => {
  const findings = [];
  const check = async (p, where) => {
    const found = await audit(p, where);
    if (process.env.QUOBEX_AXE_VERBOSE) console.log(where, found.length);
    findings.push(...found);
  };

  // Signed out: the tabs, the item and task dialogs, the generic dialogs.
  const p = await open(dashboard());
  await check(p, 'items');
  await act(p, 'tbody tr[data-id="term"] td:first-child');
  await check(p, 'items with a pick');
  await act(p, '.tool[data-act="edit"]');
  await check(p, 'command editor');
  await closeWith(p, 'cancel');
  await act(p, '.tool[data-act="add"]');
  await closeWith(p, 'library');
  await check(p, 'command library');
  await closeWith(p, 'cancel');
  await closeWith(p, 'cancel');
  await act(p, '.table-actions [data-act="run"]');
  await p.until(() => document.querySelector('[data-role="run-title"]'));
  await check(p, 'run result');
  await closeWith(p, 'done');
  await act(p, '.tool[data-act="export"]');
  await check(p, 'export');
  await closeWith(p, 'cancel');
  await act(p, '.tool[data-act="import"]');
  await p.until(() => document.querySelector('#modalHost .sheet'));
  await check(p, 'import');
  await closeWith(p, 'cancel');
  await act(p, '.tab[data-tab="schedules"]');
  await act(p, 'tbody tr[data-id="morning"] td:first-child');
  await check(p, 'scheduled tasks');
  await act(p, '.tool[data-act="editSchedule"]');
  await check(p, 'task editor');
  await closeWith(p, 'cancel');
  await act(p, '.tab[data-tab="diagnostics"]');
  await p.until(() => !document.querySelector('[data-role="busy-mask"]'));
  await check(p, 'diagnostics');
  await act(p, '.tab[data-tab="settings"]');
  await check(p, 'settings');
  await act(p, '[data-act="downloadHostApp"]');
  await check(p, 'download dialog');
  await closeWith(p, 'cancel');
  await act(p, '[data-act="showApiKeyQR"]');
  await check(p, 'API key QR code');
  await act(p, '#modalHost [data-act="dialog"]');
  await act(p, '[data-act="deleteTrustedDevice"]');
  await check(p, 'hold to confirm');
  await closeWith(p, 'cancel');
  await act(p, '[data-act="developerPage"]');
  await p.until(() => document.querySelector('[data-act="developerConsole"]'));
  await check(p, 'developer page');
  await act(p, '[data-act="developerConsole"]');
  await check(p, 'console');
  await act(p, '[data-act="developerConsoleClose"]');
  await act(p, '.tab[data-tab="settings"]');
  await act(p, '[data-panel="account"] [data-act="accountPage"]');
  await check(p, 'account page, signed out');
  await act(p, '.content [data-act="accountRegister"]');
  await check(p, 'sign-in sheet, register');
  await act(p, '#modalHost [data-value="mode-login"]');
  await check(p, 'sign-in sheet, log in');
  await act(p, '#modalHost [data-value="forgot"]');
  await check(p, 'password reset');
  for (const [where, run] of [
    ['message', (s) => s.track(s.messageDialog('Settings saved.', 'Quobex'))],
    ['rate limit message', (s) => s.track(s.messageDialog('Too many Cloud attempts. Try again in 125 seconds.'))],
    ['confirm', (s) => s.track(s.confirmDialog('Remove selected item?', { destructive: true }))],
    ['parameters prompt', (s) => s.track(s.parametersPrompt('Enter parameters for Echo. Leave blank to send none.'))],
    ['toast', (s) => s.showToast('Item saved', 'Saved Backup')],
    ['error toast', (s) => s.showToast('Import failed', 'Bad file', 'error')],
  ]) {
    await p.page.evaluate(`(${run})(window.__services)`);
    await p.advance(50);
    await check(p, where);
    await p.page.evaluate(() => document.querySelector('#modalHost [data-escape]')?.click());
    await p.advance(50);
  }
  await p.emit('tray-server-restart', { phase: 'failed', status: { ...suite.fx.dashboard.serverStatus, state: 'failed', revision: 99, error: 'Port 8080 is in use' } });
  await check(p, 'server failure banner');
  await p.close();

  // Signed in, with a phone waiting for approval.
  const q = await open(signedIn());
  await check(q, 'items, signed in (e-mail banner)');
  await act(q, '.tab[data-tab="settings"]');
  await check(q, 'settings, signed in');
  await act(q, '[data-role="avatar-button"]');
  await check(q, 'account page, signed in');
  for (const [button, where] of [
    ['accountVerifyEmail', 'verification sheet'],
    ['accountEmail', 'change e-mail sheet'],
    ['accountPassword', 'change password sheet'],
    ['accountDelete', 'account deletion sheet'],
  ]) {
    const there = await q.exists(`.content [data-act="${button}"]`);
    if (!there) {
      findings.push(`${where}: no ${button} button on the account page`);
      continue;
    }
    await act(q, `.content [data-act="${button}"]`);
    await check(q, where);
    await q.page.evaluate(() => document.querySelector('#modalHost [data-escape]')?.click());
    await q.advance(50);
  }
  await act(q, '.content [data-act="cloudRemove"]');
  await check(q, 'cloud removal hold');
  await closeWith(q, 'cancel');
  await q.answer('GetDashboard', { value: { ...signedIn(), trustedDevices: [...kDevices, kPending] } });
  await q.emit('trusted-device-approval-requested', kPending);
  await q.until(() => document.querySelector('#modalHost .sheet'));
  await check(q, 'approval dialog');
  await q.close();

  assert.deepEqual(findings, []);
});
