// Every dialog and sheet the page opens, reached by clicks as a person reaches them, and the
// check of how a sheet lies in the window: its head, its body scrolled to its end and its button
// row one below the other, the body's last element whole above the buttons, and the last line of
// its text the topmost element at its own bottom row. Shared by the Chromium test and the test in
// the window's own engine; the page-side functions close over nothing, so that either engine can
// run their source.

const kLongOutput = [...Array.from({ length: 119 }, (_, i) => `line ${i + 1} of the run`), 'hello kb'].join('\n');
const kLongDetails = 'A note that goes on. '.repeat(400);

const command = (id, name, extra = {}) => ({ id, name, command: `echo ${id}`, kind: 'command', isEnabled: true, numRuns: 0, ...extra });
const kCommands = [
  command('hello', 'Say Hello', { command: 'echo hello {params}', allowParameters: true }),
  command('disk', 'Disk', { kind: 'sensor' }),
];
const kTask = { id: 'morning', name: 'Morning', commandID: 'hello', commandName: 'Say Hello', scheduleType: 'daily', isEnabled: true, timeOfDayMinutes: 450 };
const kPhone = { deviceID: 'ph-1', name: 'Ann Phone', model: 'Phone 15', lastSeen: '2026-03-07T11:59:00Z', lastIPAddress: '10.0.0.5', status: 'approved' };
const kUser = { id: 'u1', email: 'ann@example.com', emailVerified: false, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' };
const kImport = {
  commands: Array.from({ length: 300 }, (_, i) => command(`imp-${i}`, `Imported ${i}`)),
  scheduledTasks: [{ id: 'imp-t', name: 'Imported task', commandID: 'imp-1', scheduleType: 'daily' }],
};
const kLibrary = [
  { name: 'Disk usage', command: 'df -h', kind: 'sensor', category: 'System', details: kLongDetails },
  { name: 'Say hello', command: 'echo {params}', kind: 'command', category: 'Basics', allowParameters: true },
];

// The fake shell's answers for the tour, over the fixtures of the host.
export function tourAnswers(fx) {
  const commands = kCommands;
  const dashboard = {
    ...fx.dashboard,
    commands,
    schedules: [kTask],
    trustedDevices: [kPhone],
    config: { ...fx.dashboard.config, commands, apiKeys: ['key-one'] },
    account: { user: kUser, isSignedIn: true, isLoading: false },
    accountProfile: { displayName: 'Ann', isRefreshing: false },
  };
  return {
    GetDashboard: { value: dashboard },
    GetDiagnostics: { value: fx.diagnostics },
    GetServerStatus: { value: fx.dashboard.serverStatus },
    CheckForUpdate: { value: { updateAvailable: false } },
    GetAccountPromptState: [{ value: { shouldShow: true } }, { value: { shouldShow: false } }],
    DismissAccountPrompt: { value: null },
    RefreshAccountProfile: { value: { displayName: 'Ann', isRefreshing: false } },
    RefreshCloudHostQuota: { value: dashboard },
    RunCommandWithParameters: { value: { success: true, output: kLongOutput } },
    RunCommand: { value: { success: true, output: 'done' } },
    TestCommand: { value: { success: true, output: kLongOutput } },
    GetCommandLibrary: { value: kLibrary },
    OpenImportData: { value: JSON.stringify(kImport) },
    ResolveTrustedDeviceApproval: { value: dashboard },
    RequiresLocalDataErasePassword: [{ value: true }, { value: false }],
    VerifyAccountDeletionPassword: { value: null },
  };
}

// A step: act (run in the page; none: only the wait), then wait until ready holds in the page. A stop: check (name) is
// the sheet to check once its steps are done. Each function runs in the page on its own.
const step = (act, ready) => ({ act, ready });
const check = (name) => ({ check: name });

export const kTour = [
  step(null, () => Boolean(document.querySelector('#modalHost [data-value="later"]'))),
  check('account prompt'),
  step(() => document.querySelector('#modalHost [data-value="later"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('tbody tr[data-id="hello"] td').click(), () => !document.querySelector('.tool[data-act="remove"]').disabled),
  step(() => document.querySelector('.tool[data-act="remove"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('confirm "Remove selected item?"'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('.tool[data-act="run"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="parameters"]'))),
  check('parameter prompt'),
  step(() => {
    document.querySelector('#modalHost [data-role="parameters"]').value = 'kb';
    document.querySelector('#modalHost [data-value="confirm"]').click();
  }, () => Boolean(document.querySelector('#modalHost [data-role="run-output"]'))),
  check('run result with a long output'),
  step(() => document.querySelector('#modalHost [data-value="done"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('.tool[data-act="edit"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="command-editor"]'))),
  check('command editor'),
  step(() => document.querySelector('#modalHost [data-value="test"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="parameters"]'))),
  check('parameter prompt over the editor'),
  step(() => document.querySelector('#modalHost [data-value="confirm"]').click(), () => document.querySelector('#modalHost [data-role="result-title"]')?.textContent === 'Success'),
  check('command editor with a long test result'),
  step(() => document.querySelector('#modalHost [data-value="delete"]').click(), () => !document.querySelector('#modalHost [data-role="command-editor"]')),
  check('confirm "Delete this command or sensor?"'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('.tool[data-act="add"]').click(), () => Boolean(document.querySelector('#modalHost [data-value="library"]'))),
  step(() => document.querySelector('#modalHost [data-value="library"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="library-details"]')?.textContent)),
  check('command library with long details'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => Boolean(document.querySelector('#modalHost [data-value="library"]'))),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('.tool[data-act="export"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('export'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('.tool[data-act="import"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="transfer-dialog"]'))),
  check('import of 301 items'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('[data-act="tab"][data-tab="schedules"]').click(), () => Boolean(document.querySelector('tbody tr[data-id="morning"]'))),
  step(() => document.querySelector('.tool[data-act="addSchedule"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="task-editor"]'))),
  check('task editor'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('tbody tr[data-id="morning"] td').click(), () => !document.querySelector('.tool[data-act="deleteSchedule"]').disabled),
  step(() => document.querySelector('.tool[data-act="deleteSchedule"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('confirm "Delete schedule?"'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => window.__fakeShell.emit('trusted-device-approval-requested', { deviceID: 'ph-2', name: 'New Phone', model: 'Phone 16', lastIPAddress: '10.0.0.7', status: 'pending', appVersion: '2.0' }),
    () => Boolean(document.querySelector('#modalHost [data-role="approval"]'))),
  check('device approval'),
  step(() => document.querySelector('#modalHost [data-value="reject"]').click(), () => Boolean(document.querySelector('#modalHost [data-value="ok"]'))),
  check('message "Device Denied"'),
  step(() => document.querySelector('#modalHost [data-value="ok"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('[data-act="tab"][data-tab="settings"]').click(), () => Boolean(document.querySelector('[data-act="showApiKeyQR"]'))),
  step(() => document.querySelector('[data-act="showApiKeyQR"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="qr"]'))),
  check('API key QR code'),
  step(() => document.querySelector('#modalHost [data-value="done"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="downloadHostApp"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('download'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="deleteTrustedDevice"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="hold"]'))),
  check('hold to delete a device'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="eraseLocalData"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('erase: first sheet'),
  step(() => document.querySelector('#modalHost [data-value="continue"]').click(), () => Boolean(document.querySelector('#modalHost [data-field="password"]'))),
  check('erase: password'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="eraseLocalData"]').click(), () => Boolean(document.querySelector('#modalHost [data-value="continue"]'))),
  step(() => document.querySelector('#modalHost [data-value="continue"]').click(), () => Boolean(document.querySelector('#modalHost [data-role="hold"]'))),
  check('erase: hold to erase'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => document.querySelector('[data-role="avatar-button"]').click(), () => Boolean(document.querySelector('[data-act="accountDelete"]'))),
  step(() => document.querySelector('[data-panel="email"] [data-act="accountVerifyEmail"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('account: verify email'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="accountEmail"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('account: change email'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="accountPassword"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('account: change password'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
  step(() => document.querySelector('[data-act="accountDelete"]').click(), () => Boolean(document.querySelector('#modalHost [data-field="password"]'))),
  check('account: delete'),
  step(() => {
    document.querySelector('#modalHost [data-field="password"]').value = 'secret';
    document.querySelector('#modalHost [data-value="submit"]').click();
  }, () => Boolean(document.querySelector('#modalHost [data-role="hold"]'))),
  check('account: hold to delete'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),

  step(() => window.__fakeShell.emit('account-state-changed', { isSignedIn: false, isLoading: false }), () => Boolean(document.querySelector('[data-act="accountLogin"]'))),
  step(() => document.querySelector('[data-act="accountLogin"]').click(), () => Boolean(document.querySelector('#modalHost .sheet'))),
  check('account: sign in'),
  step(() => document.querySelector('#modalHost [data-value="forgot"]').click(), () => document.querySelector('#modalHost .dialog-title')?.textContent === 'Reset Password'),
  check('account: reset password'),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => Boolean(document.querySelector('#modalHost [data-value="forgot"]'))),
  step(() => document.querySelector('#modalHost [data-value="cancel"]').click(), () => !document.querySelector('#modalHost > *')),
];

// How the open sheet lies, run in the page: gives the faults found (none: an empty list) with
// what was measured. The body is scrolled to its end first, as a person scrolls to read it all.
export function sheetFaults() {
  const faults = [];
  const sheet = document.querySelector('#modalHost .sheet');
  if (!sheet) return { faults: ['no sheet is open'] };
  const rect = (e) => e.getBoundingClientRect();
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const scrolls = (e) => {
    const o = getComputedStyle(e).overflowY;
    return (o === 'auto' || o === 'scroll') && e.scrollHeight > e.clientHeight + 1;
  };
  const s = rect(sheet);
  if (s.top < -0.5 || s.left < -0.5 || s.bottom > innerHeight + 0.5 || s.right > innerWidth + 0.5) faults.push('the sheet is not wholly in the window');
  const head = sheet.querySelector(':scope > .dialog-head, :scope > .account-head, :scope > .approval-head');
  // A sheet laid out flat (no body of its own) is read as one: the sheet scrolls, and its last
  // button row is the foot.
  const body = sheet.querySelector(':scope > .sheet-body') ?? sheet;
  const foot = sheet.querySelector(':scope > .sheet-foot') ?? [...sheet.querySelectorAll(':scope > .actions, :scope > .account-buttons')].at(-1);
  body.scrollTop = body.scrollHeight;
  const b = rect(body);
  if (head && body !== sheet && rect(head).bottom > b.top + 0.5) faults.push('the head reaches over the body');
  const last = [...body.children].filter((e) => shown(e) && e !== head && e !== foot && !(foot && foot.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING)).at(-1);
  if (!last) return { faults: [...faults, 'the body shows nothing'] };
  const l = rect(last);
  const measured = { body: [b.top, b.bottom], last: [last.className || last.tagName, l.top, l.bottom] };
  if (l.bottom > b.bottom + 0.5) faults.push(`the body's last element (${measured.last[0]}) ends below the body's view`);
  if (foot) {
    const f = rect(foot);
    measured.foot = [f.top, f.bottom];
    if (body !== sheet && f.top < b.bottom - 0.5) faults.push('the button row reaches over the body');
    if (f.top < l.bottom - 0.5) faults.push(`the button row covers the body's last element (${measured.last[0]})`);
    for (const button of foot.querySelectorAll('button')) {
      if (!shown(button)) continue;
      const r = rect(button);
      if (r.top < s.top || r.bottom > s.bottom + 0.5 || r.bottom > innerHeight + 0.5) faults.push(`"${button.textContent.trim()}" is not wholly in view`);
    }
  } else {
    faults.push('the sheet has no button row');
  }
  // The last line of text in the body (not one inside a list that scrolls by itself) is what is
  // drawn at its own bottom row: nothing lies over it.
  const walker = document.createTreeWalker(last, NodeFilter.SHOW_TEXT);
  let text = null;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim()) continue;
    let nested = false;
    for (let at = n.parentElement; at && at !== body; at = at.parentElement) nested ||= scrolls(at);
    if (nested || !shown(n.parentElement)) continue;
    text = n;
  }
  if (text) {
    const range = document.createRange();
    range.selectNodeContents(text);
    const line = [...range.getClientRects()].filter((r) => r.width > 0).at(-1);
    if (line) {
      const x = line.left + line.width / 2;
      const y = line.bottom - 1;
      const hit = document.elementFromPoint(x, y);
      measured.lastLine = [text.data.trim().split('\n').at(-1).slice(0, 40), y, hit?.className || hit?.tagName || null];
      if (!hit || !text.parentElement.contains(hit)) faults.push(`the last line "${measured.lastLine[0]}" is not the topmost element at its bottom row (${measured.lastLine[2]} is)`);
    }
  }
  return { faults, measured };
}
