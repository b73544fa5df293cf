// Dialogs and the poll around them: the poll pauses while a dialog or Settings shows, the
// rate-limit countdown, the parameters prompt, hold-to-confirm, the busy mask of Diagnostics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kPollNames = new Set(['GetDashboard', 'GetDiagnostics']);
const pollCalls = async (p) => (await p.callNames()).filter((n) => kPollNames.has(n)).length;

test('no bridge calls from the poll while Settings or a dialog shows', { skip }, async () => {
  const cases = [
    ['settings tab', (p) => p.page.click('[data-act="tab"][data-tab="settings"]')],
    ['message dialog', (p) => p.page.evaluate(() => void window.__services.messageDialog('Hello'))],
    ['parameters prompt', (p) => p.page.evaluate(() => void window.__services.parametersPrompt('Args?'))],
  ];
  for (const [what, open] of cases) {
    const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), harness: true });
    await open(p);
    await p.settle();
    const before = await p.calls();
    await p.advance(20_000);
    assert.deepEqual(await p.calls(), before, `${what}: no calls at all`);
    await p.close();
  }
  // And the poll goes on once the Settings tab is left.
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  const atSettings = await pollCalls(p);
  await p.advance(10_000);
  assert.equal(await pollCalls(p), atSettings);
  await p.page.click('[data-act="tab"][data-tab="items"]');
  await p.advance(5000);
  assert.equal(await pollCalls(p), atSettings + 2);
  await p.close();
});

test('a dialog that opens while the poll waits keeps its content; the dashboard is applied', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), harness: true });
  await p.answer('GetDashboard', { hold: true });
  await p.advance(5000);
  await p.page.evaluate(() => void window.__services.messageDialog('Stay'));
  await p.release('GetDashboard', { value: { ...suite.fx.dashboard, serverStatus: { state: 'stopped', revision: 9 } } });
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-message'), 'Stay');
  // Applied: its revision 9 now holds, so an older report is ignored at the next status refresh.
  await p.emit('tray-server-restart', { phase: 'succeeded', status: { state: 'started', revision: 1 } });
  assert.equal(await p.text('[data-role="server-pill"]'), 'Server stopped');
  await p.close();
});

test('the rate-limit message counts down from 2:05 to "You can try again now."', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDiagnostics: [{ value: suite.fx.diagnostics }, { error: 'relay: Too many Cloud attempts. Try again in 125 seconds.' }],
    }),
  });
  await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
  await p.settle();
  const line = () => p.text('#modalHost .dialog-message');
  const steps = [
    [0, 'Too many Cloud attempts. Try again in 2:05.'],
    [1000, 'Too many Cloud attempts. Try again in 2:04.'],
    [64_000, 'Too many Cloud attempts. Try again in 1:00.'],
    [1000, 'Too many Cloud attempts. Try again in 59 seconds.'],
    [58_000, 'Too many Cloud attempts. Try again in 1 seconds.'],
    [1000, 'You can try again now.'],
    [5000, 'You can try again now.'],
  ];
  for (const [ms, text] of steps) {
    await p.advance(ms);
    assert.equal(await line(), text);
  }
  await p.page.click('#modalHost [data-value="ok"]');
  assert.equal(await p.exists('#modalHost > *'), false);
  await p.close();
});

test('Diagnostics loads under the busy mask; a failure shows in a message dialog', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDiagnostics: [{ value: suite.fx.diagnostics }, { value: suite.fx.diagnostics, delay: 500 }, { error: 'diagnostics: no settings' }] }),
  });
  await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
  assert.equal(await p.text('[data-role="busy-mask"] .busy-text'), 'Loading diagnostics...');
  await p.advance(500);
  assert.equal(await p.exists('[data-role="busy-mask"]'), false);
  assert.equal(await p.text('.tab.active'), 'Diagnostics');
  assert.deepEqual(
    await p.page.evaluate(() => [...document.querySelectorAll('.tool')].map((b) => b.dataset.tooltip)),
    [
      'Open commands and sensors',
      'Open scheduled tasks',
      'Import commands and scheduled tasks',
      'Export commands and scheduled tasks',
      'Refresh diagnostics',
    ],
  );
  await p.page.click('[data-act="refreshDiagnostics"]');
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-message'), 'diagnostics: no settings');
  assert.equal(await p.exists('[data-role="busy-mask"]'), false);
  await p.close();
});

test('the parameters prompt gives the text untrimmed; Escape and Cancel give none', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), harness: true });
  const prompt = async (how) => {
    await p.page.evaluate(() =>
      window.__services.track(window.__services.commandParameterPrompt({ name: '  Echo  ', allowParameters: true })),
    );
    assert.equal(await p.text('#modalHost .dialog-title'), 'Command Parameters');
    assert.equal(await p.text('#modalHost .dialog-message'), 'Enter parameters for Echo. Leave blank to send none.');
    assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.role), 'parameters', 'the field has the focus');
    await how();
    await p.settle();
    assert.equal(await p.exists('#modalHost > *'), false);
    return p.page.evaluate(() => window.__services.results.pop());
  };
  const typed = '  two  words \t';
  assert.deepEqual(await prompt(async () => { await p.page.keyboard.type(typed); await p.page.keyboard.press('Enter'); }), { value: typed });
  assert.deepEqual(await prompt(async () => { await p.page.keyboard.type('x'); await p.page.click('#modalHost [data-value="confirm"]'); }), { value: 'x' });
  assert.deepEqual(await prompt(async () => { await p.page.keyboard.type('x'); await p.page.keyboard.press('Escape'); }), { value: null });
  assert.deepEqual(await prompt(() => p.page.click('#modalHost [data-value="cancel"]')), { value: null });
  // A command that takes no parameters runs with an empty text and no prompt.
  await p.page.evaluate(() => window.__services.track(window.__services.commandParameterPrompt({ name: 'x', allowParameters: false })));
  await p.settle();
  assert.deepEqual(await p.page.evaluate(() => window.__services.results.pop()), { value: '' });
  assert.equal(await p.exists('#modalHost > *'), false);
  await p.close();
});

test('the parameters prompt sets the open dialog aside and puts it back', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), harness: true });
  await p.page.evaluate(() => window.__services.track(window.__services.confirmDialog('Delete it?', { destructive: true, confirmLabel: 'Delete' })));
  await p.page.evaluate(() => window.__services.track(window.__services.parametersPrompt('Args?')));
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#modalHost .sheet').length), 1, 'one dialog at a time');
  await p.page.keyboard.type('a');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-message'), 'Delete it?');
  assert.match(await p.page.evaluate(() => document.querySelector('#modalHost [data-value="confirm"]').className), /btn-danger/);
  await p.page.click('#modalHost [data-value="confirm"]');
  await p.settle();
  assert.deepEqual(await p.page.evaluate(() => window.__services.results), [{ value: 'a' }, { value: true }]);
  assert.equal(await p.exists('#modalHost > *'), false);
  await p.close();
});

test('hold-to-confirm: two seconds held confirm, an early release resets, Cancel declines', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), harness: true });
  await p.page.evaluate(() => window.__services.track(window.__services.holdToConfirm()));
  const view = () =>
    p.page.evaluate(() => ({
      hint: document.querySelector('[data-role="hold-hint"]')?.textContent,
      bar: document.querySelector('[data-role="hold-bar"]')?.style.width,
    }));
  assert.equal(await p.text('#modalHost .dialog-title'), 'Delete Permanently?');
  assert.equal((await view()).hint, 'Hold continuously for 2 seconds');
  const box = await p.page.locator('[data-role="hold"]').boundingBox();
  await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.page.mouse.down();
  await p.advance(1000);
  const half = await view();
  assert.match(half.hint, /^Holding\.\.\. (4[89]|50)%$/);
  await p.page.mouse.up();
  assert.deepEqual(await view(), { hint: 'Hold continuously for 2 seconds', bar: '0%' });
  await p.advance(3000);
  assert.equal(await p.exists('#modalHost > *'), true, 'a released hold does not confirm');
  await p.page.mouse.down();
  await p.advance(1999);
  assert.equal(await p.exists('#modalHost > *'), true);
  await p.advance(1);
  assert.equal(await p.exists('#modalHost > *'), false);
  assert.deepEqual(await p.page.evaluate(() => window.__services.results), [{ value: true }]);
  await p.page.mouse.up();

  await p.page.evaluate(() => window.__services.track(window.__services.holdToConfirm({ title: 'Erase?' })));
  await p.page.click('#modalHost [data-value="cancel"]');
  await p.settle();
  assert.deepEqual(await p.page.evaluate(() => window.__services.results), [{ value: true }, { value: false }]);
  await p.close();
});

test('the busy mask covers dialogs; failures go to an error toast with a title, else a dialog', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { Work: [{ value: 1, delay: 300 }, { error: 'save: disk full' }, { error: 'port must be between 1024 and 65535' }] }),
    harness: true,
  });
  await p.page.evaluate(() => void window.__services.messageDialog('Under the mask'));
  await p.page.evaluate(() => window.__services.track(window.__services.withBusy('Saving...', () => window.__services.call('Work'))));
  const covering = await p.page.evaluate(() => {
    const mask = document.querySelector('[data-role="busy-mask"]');
    const overlay = document.querySelector('#modalHost .overlay');
    return [mask?.textContent, Number(getComputedStyle(mask).zIndex) > Number(getComputedStyle(overlay).zIndex)];
  });
  assert.deepEqual(covering, ['Saving...', true]);
  await p.advance(300);
  assert.equal(await p.exists('[data-role="busy-mask"]'), false);
  await p.page.click('#modalHost [data-value="ok"]');

  await p.page.evaluate(() => window.__services.track(window.__services.withBusy('Saving...', () => window.__services.call('Work'), 'Could not save')));
  await p.settle();
  assert.equal(await p.exists('[data-role="busy-mask"]'), false);
  assert.deepEqual(
    await p.page.evaluate(() => [...document.querySelectorAll('.toast .banner-title, .toast .banner-detail')].map((e) => e.textContent)),
    ['Could not save', 'save: disk full'],
  );
  await p.page.evaluate(() => window.__services.track(window.__services.withBusy('Saving...', () => window.__services.call('Work'))));
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-message'), 'port must be between 1024 and 65535');
  await p.page.click('#modalHost [data-value="ok"]');
  await p.settle();
  assert.deepEqual(await p.page.evaluate(() => window.__services.results), [{ value: true }, { value: false }, { value: false }]);
  await p.close();
});

test('events after the first dashboard replace their parts of the dashboard', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await p.emit('account-state-changed', { isSignedIn: true, isLoading: false, user: { id: 'u1', email: 'a@b.c' } });
  assert.equal(await p.text('[data-role="account-pill"]'), 'Signed in');
  // Opening Settings through its button refreshes the relay quota for a signed-in user.
  await p.page.click('[data-act="settingsTab"]');
  await p.settle();
  const names = await p.callNames();
  assert.ok(names.includes('RefreshCloudHostQuota'));
  assert.equal(await p.text('.tab.active'), 'Settings');
  assert.equal(await p.exists('#modalHost > *'), false, 'the missing operation only goes to the console');
  await p.close();
});
