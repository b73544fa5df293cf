// Start-up: the splash's minimum time, the failed first dashboard, events before the first
// dashboard, the poll's order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const splashPhase = (p) =>
  p.page.evaluate(() => {
    const splash = document.getElementById('splash');
    if (!splash) return 'gone';
    return splash.classList.contains('leaving') ? 'leaving' : 'shown';
  });

test('the splash stays at least 1700 ms, and as long as a slow first dashboard', { skip }, async () => {
  const cases = [
    // first dashboard's delay, then [time to advance, splash phase after it]
    { delay: 0, steps: [[1699, 'shown'], [1, 'leaving'], [279, 'leaving'], [1, 'gone']] },
    { delay: 3000, steps: [[1700, 'shown'], [1299, 'shown'], [1, 'leaving'], [280, 'gone']] },
  ];
  for (const c of cases) {
    const dashboard = c.delay ? { value: suite.fx.dashboard, delay: c.delay } : { value: suite.fx.dashboard };
    const p = await suite.rig.open({ answers: answersFrom(suite.fx, { GetDashboard: dashboard }) });
    await p.settle();
    assert.equal(await splashPhase(p), 'shown');
    assert.equal(await p.page.evaluate(() => document.getElementById('app').getAttribute('aria-hidden')), 'true');
    let elapsed = 0;
    for (const [ms, phase] of c.steps) {
      await p.advance(ms);
      elapsed += ms;
      assert.equal(await splashPhase(p), phase, `delay ${c.delay}, at ${elapsed} ms`);
    }
    assert.equal(await p.page.evaluate(() => document.getElementById('app').hasAttribute('aria-hidden')), false);
    assert.equal(await p.text('[data-role="server-pill"]'), 'Server started');
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('a failed first dashboard leaves only the error text, and nothing runs after it', { skip }, async () => {
  const p = await suite.rig.open({
    answers: answersFrom(suite.fx, { GetDashboard: { error: 'config.json: <unexpected> end of JSON input' } }),
  });
  await p.until(() => document.body.dataset.state === 'error');
  const page = await p.page.evaluate(() => ({
    children: [...document.body.children].map((e) => e.tagName),
    text: document.querySelector('pre')?.textContent,
    margin: getComputedStyle(document.querySelector('pre')).margin,
  }));
  assert.deepEqual(page, { children: ['PRE'], text: 'config.json: <unexpected> end of JSON input', margin: '20px' });
  await p.advance(60_000);
  await p.page.evaluate(() => {
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await p.emit('host-window-shown');
  await p.settle();
  assert.deepEqual(await p.callNames(), ['GetDashboard']);
  await p.close();
});

test('a later foreground refresh that fails leaves the error text too, and stops everything', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), harness: true });
  await p.answer('GetDashboard', { error: 'settings: config.json is a folder' });
  await p.page.evaluate(() => void window.__services.foregroundRefresh());
  await p.settle();
  assert.equal(await p.text('body > pre'), 'settings: config.json is a folder');
  const before = (await p.calls()).length;
  await p.advance(30_000);
  await p.page.evaluate(() => {
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await p.emit('host-window-shown');
  await p.emit('account-state-changed', { isSignedIn: true });
  assert.equal((await p.calls()).length, before);
  assert.equal(await p.page.evaluate(() => document.body.children.length), 1);
  await p.close();
});

test('the poll asks for the dashboard, then the diagnostics once it has answered, every 5 s', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await p.answer('GetDashboard', { value: suite.fx.dashboard, delay: 1000 });
  const start = (await p.calls()).length;
  const since = async () => (await p.callNames()).slice(start);
  await p.advance(4999);
  assert.deepEqual(await since(), []);
  await p.advance(1);
  assert.deepEqual(await since(), ['GetDashboard']);
  await p.advance(999);
  assert.deepEqual(await since(), ['GetDashboard']);
  await p.advance(1);
  assert.deepEqual(await since(), ['GetDashboard', 'GetDiagnostics']);
  await p.advance(4000);
  assert.deepEqual(await since(), ['GetDashboard', 'GetDiagnostics', 'GetDashboard']);
  await p.close();
});

test('events before the first dashboard: the account is kept for it, the others dropped', { skip }, async () => {
  const p = await suite.rig.open({ answers: answersFrom(suite.fx, { GetDashboard: { hold: true } }) });
  await p.emit('account-state-changed', { isSignedIn: true, isLoading: false, user: { id: 'u1', email: 'a@b.c' } });
  await p.emit('cloud-state-changed', { status: 'Connected' });
  await p.emit('host-window-shown');
  await p.emit('diagnostics-log-entry', { id: 1, message: 'early' });
  assert.equal(await p.release('GetDashboard', { value: suite.fx.dashboard }), true);
  await p.until(() => document.body.dataset.state === 'ready');
  assert.equal(await p.text('[data-role="account-pill"]'), 'Signed in');
  const names = await p.callNames();
  assert.equal(names.includes('GetServerStatus'), false, 'host-window-shown had no effect');
  await p.close();
});

test('operations that are not there yet fail quietly', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  // The profile is refreshed for a signed-in user only.
  await p.emit('account-state-changed', { isSignedIn: true, isLoading: false, user: { id: 'u1', email: 'a@b.c' } });
  await p.settle();
  const names = await p.callNames();
  for (const op of ['GetAccountPromptState', 'RefreshCommandLibrary', 'RefreshAccountProfile']) {
    assert.ok(names.includes(op), `${op} was asked for`);
  }
  assert.equal(await p.exists('#modalHost > *'), false, 'no dialog');
  assert.equal(await p.page.evaluate(() => document.body.dataset.state), 'ready');
  assert.deepEqual(p.errors, []);
  await p.close();
});
