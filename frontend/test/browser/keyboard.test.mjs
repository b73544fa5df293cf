// A person at the keyboard: every dialog takes the focus, keeps Tab inside and makes the page
// behind inert; Escape and closing give the focus back to the opener; tables are one tab stop
// whose rows the arrow keys pick; the focus survives renders. Screenshots of each dialog with its
// focus ring go to QUOBEX_PAGE_SHOTS when it names a folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const command = (id, name, extra = {}) => ({ id, name, command: `echo ${id}`, kind: 'command', isEnabled: true, numRuns: 0, ...extra });
const kCommands = [
  command('backup', 'Backup'),
  command('disk', 'Disk', { kind: 'sensor' }),
  command('hello', 'Say Hello'),
  command('echo', 'Echo', { command: 'echo {params}', allowParameters: true }),
];
const task = (id, name) => ({ id, name, commandID: 'hello', commandName: 'Say Hello', scheduleType: 'daily', isEnabled: true, timeOfDayMinutes: 450 });
const kTasks = [task('morning', 'Morning'), task('evening', 'Evening')];
const kUser = { id: 'u1', email: 'ann@example.com', emailVerified: false, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };
const signedIn = { user: kUser, isSignedIn: true, isLoading: false };
const signedOut = { isSignedIn: false, isLoading: false };

function dashboard({ commands = kCommands, schedules = kTasks, ...extra } = {}) {
  const d = suite.fx.dashboard;
  return { ...d, commands, schedules, config: { ...d.config, commands, apiKeys: ['key-one'] }, ...extra };
}

const open = (answers = {}, dash = dashboard()) =>
  openStarted(suite.rig, { harness: true, answers: answersFrom(suite.fx, { GetDashboard: { value: dash }, ...answers }) });

// The focused element, named by what the page knows it by; "outside" when it is not in the dialog
// host (and a dialog is open), "body" when nothing has the focus.
const focused = (p) =>
  p.page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    const host = document.getElementById('modalHost');
    if (host.childElementCount > 0 && !host.contains(a)) return `outside:${a.dataset.act ?? a.tagName}`;
    return a.dataset.value ?? a.dataset.field ?? a.dataset.role ?? a.dataset.tab ?? a.dataset.act ?? a.getAttribute('role') ?? a.tagName;
  });

// The dialog's controls that Tab reaches, by the same names.
const stopsOf = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('#modalHost button, #modalHost input, #modalHost select, #modalHost textarea, #modalHost [tabindex]')]
      .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0)
      .map((e) => e.dataset.value ?? e.dataset.field ?? e.dataset.role ?? e.dataset.tab ?? e.dataset.act ?? e.getAttribute('role') ?? e.tagName),
  );

const dialogOpen = (p) => p.exists('#modalHost > *');

// Opens by the keyboard: the focus on the control, then Enter.
async function enterOn(p, selector) {
  await p.page.focus(selector);
  await p.press('Enter');
}
const service = (p, fn) => p.page.evaluate(fn);

test('Enter on the result dialog after a run from the toolbar does not run again', { skip }, async () => {
  const after = dashboard({ commands: kCommands.map((c) => (c.id === 'hello' ? { ...c, numRuns: 1, lastOutcome: 'Success' } : c)) });
  const p = await open({ GetDashboard: [{ value: dashboard() }, { value: after }], RunCommand: { value: { success: true, output: 'hello' } } });
  await p.page.click('tr[data-id="hello"] td:first-child');
  await p.page.click('.tool[data-act="run"]');
  await p.settle();
  assert.equal(await p.text('#modalHost [data-role="run-title"]'), 'Success');
  assert.equal(await focused(p), 'done');
  await p.press('Enter');
  assert.equal(await dialogOpen(p), false);
  assert.equal((await p.calls('RunCommand')).length, 1);
  assert.equal(await p.text('tr[data-id="hello"] td:last-child'), '1', '# Runs');
  assert.equal(await focused(p), 'run', 'back on the Run tool');
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Each dialog of the page: how it opens, the control that takes the focus, and how it closes
// (Escape, or where Escape must leave it open, the given way).
const kLibrary = [{ name: 'Say', command: 'spd-say {params}', kind: 'command', category: 'Speech' }];
const kDialogs = [
  ['account-prompt', null, 'register', { stays: true, close: (p) => p.page.click('#modalHost [data-value="later"]') }],
  ['message', (p) => service(p, () => void window.__services.messageDialog('Saved.')), 'ok'],
  ['confirm', (p) => service(p, () => void window.__services.confirmDialog('Remove selected item?')), 'cancel'],
  ['parameters-prompt', (p) => service(p, () => void window.__services.parametersPrompt('Arguments?')), 'parameters'],
  ['hold-to-confirm', (p) => service(p, () => void window.__services.holdToConfirm()), 'cancel'],
  ['run-result', async (p) => { await p.page.click('tr[data-id="hello"] td'); await enterOn(p, '.tool[data-act="run"]'); }, 'done', { opener: 'run' }],
  ['command-editor', (p) => enterOn(p, '.tool[data-act="edit"]'), 'name', { opener: 'edit' }],
  ['command-library', async (p) => { await enterOn(p, '.tool[data-act="add"]'); await enterOn(p, '#modalHost [data-value="library"]'); }, 'library-search', { escapes: 2, opener: 'add' }],
  ['transfer', (p) => enterOn(p, '.tool[data-act="export"]'), 'confirm', { opener: 'export' }],
  ['task-editor', async (p) => { await enterOn(p, '[data-act="tab"][data-tab="schedules"]'); await enterOn(p, '.tool[data-act="addSchedule"]'); }, 'name', { opener: 'addSchedule' }],
  ['api-key-qr', async (p) => { await enterOn(p, '[data-act="tab"][data-tab="settings"]'); await enterOn(p, '[data-act="showApiKeyQR"]'); }, 'done', { opener: 'showApiKeyQR' }],
  ['download', (p) => enterOn(p, '[data-act="downloadHostApp"]'), 'open', { opener: 'downloadHostApp' }],
  ['device-approval', (p) => p.emit('trusted-device-approval-requested', { deviceID: 'ph-1', name: 'Phone', status: 'pending' }), 'approval', {
    stays: true,
    close: async (p) => {
      await p.advance(600);
      await p.page.click('#modalHost [data-value="reject"]');
      await p.settle();
      await p.page.click('#modalHost [data-value="ok"]');
    },
  }],
  ['erase-overview', (p) => enterOn(p, '[data-act="eraseLocalData"]'), 'cancel', { opener: 'eraseLocalData' }],
  ['erase-password', async (p) => { await enterOn(p, '[data-act="eraseLocalData"]'); await enterOn(p, '#modalHost [data-value="continue"]'); }, 'password', { opener: 'eraseLocalData' }],
  ['erase-final', async (p) => { await enterOn(p, '[data-act="eraseLocalData"]'); await enterOn(p, '#modalHost [data-value="continue"]'); }, 'cancel', { opener: 'eraseLocalData' }],
  ['console', async (p) => { await enterOn(p, '[data-act="developerPage"]'); await enterOn(p, '[data-act="developerConsole"]'); }, 'developerConsoleClose', { opener: 'developerConsole' }],
  ['verify-email', async (p) => { await enterOn(p, '[data-act="tab"][data-tab="settings"]'); await enterOn(p, '[data-role="avatar-button"]'); await enterOn(p, '[data-panel="email"] [data-act="accountVerifyEmail"]'); }, 'code', { opener: 'accountVerifyEmail' }],
  ['change-email', (p) => enterOn(p, '[data-act="accountEmail"]'), 'email', { opener: 'accountEmail' }],
  ['change-password', (p) => enterOn(p, '[data-act="accountPassword"]'), 'current', { opener: 'accountPassword' }],
  ['delete-account', (p) => enterOn(p, '[data-act="accountDelete"]'), 'password', { opener: 'accountDelete' }],
  ['delete-account-hold', async (p) => {
    await enterOn(p, '[data-act="accountDelete"]');
    await p.page.keyboard.type('secret');
    await p.press('Enter');
  }, 'cancel', { opener: 'accountDelete' }],
  ['sign-in', async (p) => { await p.emit('account-state-changed', signedOut); await enterOn(p, '[data-act="accountLogin"]'); }, 'email', { opener: 'accountLogin' }],
  ['password-reset', async (p) => { await enterOn(p, '[data-act="accountLogin"]'); await enterOn(p, '#modalHost [data-value="forgot"]'); }, 'email', { escapes: 2, opener: 'accountLogin' }],
];

test('every dialog takes the focus, keeps Tab inside, leaves the page behind inert, and Escape gives the focus back', { skip }, async () => {
  const p = await open(
    {
      GetAccountPromptState: [{ value: { shouldShow: true } }, { value: { shouldShow: false } }],
      DismissAccountPrompt: { value: null },
      RunCommand: { value: { success: true, output: 'hello' } },
      GetCommandLibrary: { value: kLibrary },
      SaveExportData: { value: 0 },
      ResolveTrustedDeviceApproval: { value: dashboard({ account: signedIn }) },
      RequiresLocalDataErasePassword: [{ value: true }, { value: false }],
      GetDeveloperState: { value: { loggingEnabled: false, logs: [] } },
      VerifyAccountDeletionPassword: { value: null },
      RefreshAccountProfile: { value: { displayName: 'Ann' } },
    },
    dashboard({ account: signedIn }),
  );
  for (const [name, openIt, initial, how = {}] of kDialogs) {
    if (openIt) await openIt(p);
    await p.settle();
    assert.equal(await dialogOpen(p), true, `${name}: open`);
    assert.equal(await focused(p), initial, `${name}: the focus on open`);
    // Behind: inert, so neither the focus nor a click reaches it.
    const behind = await p.page.evaluate(() => {
      const shell = document.querySelector('[data-role="shell"]');
      const tab = shell.querySelector('.tab');
      tab.focus();
      return [shell.inert, document.activeElement === tab];
    });
    assert.deepEqual(behind, [true, false], `${name}: the page behind is inert`);
    await p.shot(name);
    // Tab from the last control reaches the first, Shift+Tab from the first the last, and a
    // round of Tab presses stays inside.
    const stops = await stopsOf(p);
    assert.ok(stops.length > 0, `${name}: controls`);
    await p.page.evaluate(() => {
      const all = [...document.querySelectorAll('#modalHost button, #modalHost input, #modalHost select, #modalHost textarea, #modalHost [tabindex]')];
      all.filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0).at(-1).focus();
    });
    await p.press('Tab');
    assert.equal(await focused(p), stops[0], `${name}: Tab from the last control`);
    await p.press('Shift+Tab');
    assert.equal(await focused(p), stops.at(-1), `${name}: Shift+Tab from the first control`);
    const round = [];
    for (let i = 0; i < stops.length; i++) {
      await p.press('Tab');
      round.push(await focused(p));
    }
    assert.deepEqual(round, stops, `${name}: one round of Tab`);
    if (how.stays) {
      await p.press('Escape');
      assert.equal(await dialogOpen(p), true, `${name}: Escape leaves it open`);
      await how.close(p);
    } else {
      await p.press('Escape', how.escapes ?? 1);
    }
    await p.settle();
    assert.equal(await dialogOpen(p), false, `${name}: closed`);
    if (how.opener) assert.equal(await focused(p), how.opener, `${name}: the focus back on the opener`);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('closing gives the focus back to the opener, found again when a render drew it anew or took it away', { skip }, async () => {
  const p = await open({
    TestCommand: { value: { success: true, output: 'ok' } },
    DeleteCommand: { value: dashboard({ commands: kCommands.filter((c) => c.id !== 'backup') }) },
  });
  // Cancel of an editor opened by Enter on the table: back on the table, its row still picked.
  await p.page.focus('[data-role="items-table"]');
  await p.press('Home');
  await p.press('Enter');
  assert.equal(await p.text('#modalHost .dialog-title'), 'Edit Command or Sensor');
  await p.page.click('#modalHost [data-value="cancel"]');
  await p.settle();
  assert.equal(await focused(p), 'items-table');
  // The editor's test prompt over the editor: Escape goes back to the editor's Test button.
  await p.page.focus('[data-role="items-table"]');
  await p.press('End');
  await p.press('Enter');
  await p.page.focus('#modalHost [data-value="test"]');
  await p.press('Enter');
  assert.equal(await p.text('#modalHost .dialog-title'), 'Command Parameters');
  await p.press('Escape');
  assert.equal(await p.text('#modalHost .dialog-title'), 'Edit Command or Sensor');
  assert.equal(await focused(p), 'test');
  await p.press('Escape');
  // A confirmation starts on its safe button; the opener is gone once the item is: the focus goes
  // to what stood around it (the toolbar) rather than to nothing.
  await p.page.click('tr[data-id="backup"] td');
  await enterOn(p, '.tool[data-act="remove"]');
  assert.equal(await focused(p), 'cancel');
  await p.press('Shift+Tab');
  assert.equal(await focused(p), 'confirm');
  await p.press('Enter');
  assert.equal(await p.exists('tr[data-id="backup"]'), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.closest('[data-role="toolbar"]') !== null && !document.activeElement.disabled), true);
  // Escape on the account page closes the dialog over it and leaves the page where it is.
  await p.page.click('[data-role="avatar-button"]');
  await p.settle();
  await enterOn(p, '[data-act="accountLogin"]');
  await p.press('Escape');
  assert.equal(await dialogOpen(p), false);
  assert.equal(await p.exists('.account-screen'), true, 'still the account page');
  assert.equal(await focused(p), 'accountLogin');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('no key acts while the busy mask is up', { skip }, async () => {
  const p = await open({ SaveCommand: { hold: true } });
  await p.page.focus('[data-role="items-table"]');
  await p.press('ArrowDown');
  await p.press('Enter');
  await p.page.focus('#modalHost [data-value="save"]');
  await p.press('Enter');
  assert.equal(await p.text('[data-role="busy-mask"] .busy-text'), 'Saving command...');
  await p.press('Enter');
  await p.press('Escape');
  assert.equal((await p.calls('SaveCommand')).length, 1, 'Enter did not save again');
  assert.equal(await p.exists('#modalHost [data-role="command-editor"]'), true, 'Escape did not close the editor');
  await p.release('SaveCommand', { value: dashboard() });
  await p.settle();
  assert.equal(await dialogOpen(p), false);
  assert.equal(await focused(p), 'items-table');
  await p.close();
});

test('a keyboard-only walk: the third command picked, edited, saved and run, then a task deleted', { skip }, async () => {
  const p = await open({
    SaveCommand: { value: dashboard() },
    RunCommand: { value: { success: true, output: 'hello' } },
    DeleteSchedule: { value: dashboard({ schedules: [kTasks[1]] }) },
    RestartHostServices: { value: dashboard({ schedules: [kTasks[1]] }) },
  });
  // From the top of the page, Tab reaches the table: one stop, not one per row.
  const tabTo = async (want, key = 'Tab', most = 40) => {
    for (let i = 0; i < most; i++) {
      if ((await focused(p)) === want) return i;
      await p.press(key);
    }
    throw new Error(`${key} never reached ${want} (at ${await focused(p)})`);
  };
  const fromTop = await tabTo('items-table');
  await p.press('Tab');
  assert.equal(await focused(p), 'add', 'from the table Tab goes on below it');
  await p.press('Shift+Tab');
  await p.press('ArrowDown', 3);
  const picked = () => p.page.evaluate(() => document.querySelector('[data-role="items-table"] tr[aria-selected="true"]')?.dataset.id ?? null);
  assert.equal(await picked(), 'hello');
  assert.equal(
    await p.page.$eval('[data-role="items-table"]', (t) => t.getAttribute('aria-activedescendant') === t.querySelector('tr.selected').id),
    true,
    'assistive technology hears the picked row',
  );
  await p.shot('items-table');
  await p.press('Enter');
  assert.equal(await p.page.inputValue('#modalHost [data-role="name"]'), 'Say Hello');
  await tabTo('save');
  await p.press('Enter');
  assert.equal((await p.calls('SaveCommand'))[0].args[0].command.id, 'hello');
  assert.equal(await focused(p), 'items-table', 'back on the table after the save');
  await tabTo('run', 'Shift+Tab');
  await p.press('Enter');
  assert.equal(await focused(p), 'done');
  await p.press('Enter');
  assert.deepEqual((await p.calls('RunCommand')).map((c) => c.args), [['hello']]);
  // The tasks: their tab by Enter, then the table and the delete tool.
  await tabTo('schedules', 'Shift+Tab');
  await p.press('Enter');
  assert.equal(await p.text('.tab.active'), 'Scheduled Tasks');
  await tabTo('tasks-table');
  await p.press('ArrowDown');
  await tabTo('deleteSchedule', 'Shift+Tab');
  await p.press('Enter');
  assert.equal(await p.text('#modalHost .dialog-message'), 'Delete schedule?');
  await p.press('Tab');
  await p.press('Enter');
  assert.deepEqual((await p.calls('DeleteSchedule')).map((c) => c.args), [['morning']]);
  assert.deepEqual(await p.page.$$eval('[data-role="tasks-table"] tr[data-id]', (r) => r.map((x) => x.dataset.id)), ['evening']);
  assert.ok(fromTop < 25, `the table is ${fromTop} stops from the top`);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the focus survives renders: a poll, a tab pressed by Enter, an account event', { skip }, async () => {
  const changed = dashboard({ schedules: [{ ...kTasks[0], lastOutcome: 'Success' }, kTasks[1]] });
  const p = await open({ GetDashboard: [{ value: dashboard() }, { value: changed }] });
  // Enter on a tab, then Tab: the next tab, not the first control of the page.
  await enterOn(p, '[data-act="tab"][data-tab="schedules"]');
  assert.equal(await focused(p), 'schedules');
  await p.press('Tab');
  assert.equal(await focused(p), 'settings');
  // The poll draws the tasks anew: the focus stays on the table and its pick.
  await p.page.focus('[data-role="tasks-table"]');
  await p.press('End');
  const table = await p.page.evaluateHandle(() => document.querySelector('[data-role="tasks-table"]'));
  await p.advance(5000);
  assert.equal(await p.text('tr[data-id="morning"] td:nth-child(6)'), 'Success', 'the poll drew the tasks');
  assert.equal(await p.page.evaluate((t) => !t.isConnected, table), true, 'a new table');
  assert.equal(await focused(p), 'tasks-table');
  assert.equal(await p.page.$eval('[data-role="tasks-table"]', (t) => t.getAttribute('aria-activedescendant')), 'task-row-evening');
  await p.press('ArrowUp');
  assert.equal(await p.page.$eval('[data-role="tasks-table"] tr.selected', (r) => r.dataset.id), 'morning');
  // The title bar drawn anew by an account event keeps the focus on its pill.
  await p.page.focus('[data-role="account-pill"]');
  await p.emit('account-state-changed', signedIn);
  assert.equal(await p.text('[data-role="account-pill"]'), 'Signed in');
  assert.equal(await focused(p), 'account-pill');
  // The search field drawn anew by a poll (its toolbar was drawn before the typing) keeps the
  // focus and the caret.
  await enterOn(p, '[data-act="tab"][data-tab="items"]');
  await p.page.focus('[data-role="search"]');
  await p.page.keyboard.type('echo');
  await p.page.evaluate(() => document.querySelector('[data-role="search"]').setSelectionRange(1, 3));
  const field = await p.page.evaluateHandle(() => document.querySelector('[data-role="search"]'));
  await p.advance(5000);
  assert.equal(await p.page.evaluate((f) => !f.isConnected, field), true, 'a new field');
  assert.deepEqual(
    await p.page.evaluate(() => [document.activeElement.dataset.role, document.activeElement.value, document.activeElement.selectionStart, document.activeElement.selectionEnd]),
    ['search', 'echo', 1, 3],
  );
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the other tables: the devices table is one stop whose picked row alone lends Tab its buttons; the library picks by key', { skip }, async () => {
  const phone = (id, status) => ({ deviceID: id, name: `Phone ${id}`, model: 'M', status, lastSeen: '', lastIPAddress: '' });
  const devices = [phone('a', 'approved'), phone('b', 'removed')];
  const approvals = [{ id: 'ap-far', clientDeviceId: 'elsewhere', deviceName: 'Far Tablet', status: 'approved', platform: 'ipados' }];
  const library = [
    { name: 'Say', command: 'spd-say {params}', kind: 'command', category: 'Speech' },
    { name: 'Load', command: 'cat /proc/loadavg', kind: 'sensor', category: 'System' },
  ];
  const p = await open({ GetCommandLibrary: { value: library } }, dashboard({ trustedDevices: devices, cloudDevices: approvals }));
  await enterOn(p, '[data-act="tab"][data-tab="settings"]');
  // Which row buttons Tab reaches, by their rows.
  const reachable = () =>
    p.page.$$eval('[data-role="devices-table"] tbody button', (b) => b.filter((x) => x.tabIndex >= 0).map((x) => x.dataset.deviceId ?? x.dataset.approvalId));
  assert.deepEqual(await reachable(), []);
  await p.page.focus('[data-role="devices-table"]');
  await p.press('ArrowDown');
  assert.deepEqual(await reachable(), ['a', 'a']);
  await p.press('End');
  assert.equal(await p.page.$eval('[data-role="devices-table"] tr.selected', (r) => r.dataset.cloudRow), 'ap-far', 'the relay row');
  assert.equal(await p.page.$eval('[data-role="devices-table"]', (t) => t.getAttribute('aria-activedescendant')), 'cloud-row-ap-far');
  await p.press('Tab');
  assert.equal(await focused(p), 'deleteCloudDevice');
  await p.press('Shift+Tab');
  await p.press('ArrowUp');
  assert.equal(await p.page.$eval('[data-role="devices-table"] tr.selected', (r) => r.dataset.deviceRow), 'b');
  await p.press('Tab');
  assert.equal(await focused(p), 'reapproveTrustedDevice');
  // The library: the first entry is picked; a key picks the next, Enter takes it.
  await enterOn(p, '[data-act="tab"][data-tab="items"]');
  await enterOn(p, '.tool[data-act="add"]');
  await enterOn(p, '#modalHost [data-value="library"]');
  await p.page.focus('#modalHost [data-role="library-table"]');
  await p.press('ArrowDown');
  assert.match(await p.text('#modalHost [data-role="library-details"]'), /^Name:\nLoad/);
  await p.press('Enter');
  assert.equal(await p.page.inputValue('#modalHost [data-role="name"]'), 'Load');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a hold button holds by Space or Enter as by the pointer', { skip }, async () => {
  const p = await open();
  const results = () => p.page.evaluate(() => window.__services.results);
  for (const key of [' ', 'Enter']) {
    await p.page.evaluate(() => window.__services.track(window.__services.holdToConfirm()));
    await p.press('Shift+Tab');
    assert.equal(await focused(p), 'hold');
    // Let go early: nothing, and the bar is back at 0.
    await p.page.keyboard.down(key);
    await p.advance(1000);
    await p.page.keyboard.up(key);
    await p.advance(3000);
    assert.equal(await dialogOpen(p), true);
    assert.equal(await p.page.$eval('#modalHost [data-role="hold-bar"]', (b) => b.style.width), '0%');
    await p.page.keyboard.down(key);
    await p.advance(2000);
    await p.page.keyboard.up(key);
    await p.settle();
    assert.equal(await dialogOpen(p), false, `held by ${JSON.stringify(key)}`);
  }
  assert.deepEqual(await results(), [{ value: true }, { value: true }]);
  await p.close();
});

// A key whose release the page never saw (a file chooser or another window took it): the engine
// calls the key's next press a repeat. Once the page lost or regained the keyboard, that press is
// a press of its own and acts; without such a change it stays a repeat held into the dialog.
test('a press whose release went elsewhere is forgotten when the page loses or regains the keyboard', { skip }, async () => {
  const p = await open({ SaveExportData: { value: 4 } });
  const kCases = [
    ['no change of the keyboard', null, false],
    ['window blur', "window.dispatchEvent(new Event('blur'))", true],
    ['window focus', "window.dispatchEvent(new Event('focus'))", true],
    ['visibility change', "document.dispatchEvent(new Event('visibilitychange'))", true],
  ];
  for (const [label, change, acts] of kCases) {
    const before = (await p.calls('SaveExportData')).length;
    await p.page.focus('.tool[data-act="export"]');
    // Enter goes down on the tool and is not let go: the export dialog opens on "Export".
    await p.page.keyboard.down('Enter');
    await p.settle();
    assert.equal(await focused(p), 'confirm', `${label}: the dialog opened on its confirmation`);
    if (change) await p.page.evaluate(change);
    // The next press comes as a repeat.
    await p.page.keyboard.down('Enter');
    await p.page.keyboard.up('Enter');
    await p.settle();
    assert.equal((await p.calls('SaveExportData')).length, before + (acts ? 1 : 0), `${label}: Enter on "Export" ${acts ? 'exports' : 'does nothing'}`);
    if (acts) {
      assert.equal(await dialogOpen(p), false, `${label}: the dialog closed`);
      assert.equal(await focused(p), 'export', `${label}: back on the tool`);
    } else {
      await p.press('Escape');
    }
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});
