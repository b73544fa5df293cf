// Server status by revision, the failure banner, the tray's restart events and the toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const withStatus = (status) => ({ ...suite.fx.dashboard, serverStatus: status });
const pill = (p) => p.page.evaluate(() => document.querySelector('[data-role="server-pill"]').dataset.serverState);

// Asks the page to fetch the server status (the window shown from the tray does).
async function reportStatus(p, status) {
  await p.answer('GetServerStatus', { value: status });
  await p.emit('host-window-shown');
  await p.settle();
}

test('server statuses apply by revision: lower ignored, equal applied, no state ignored', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDashboard: { value: withStatus({ state: 'started', revision: 5 }) } }),
  });
  const cases = [
    [{ state: 'stopped', revision: 4 }, 'started'],
    [{ state: 'stopped', revision: 5 }, 'stopped'],
    [{ state: '', revision: 9 }, 'stopped'],
    [{ revision: 9 }, 'stopped'],
    [{ state: 'started', revision: 6 }, 'started'],
    [{ state: 'failed', revision: 5 }, 'started'],
  ];
  for (const [status, shown] of cases) {
    await reportStatus(p, status);
    assert.equal(await pill(p), shown, JSON.stringify(status));
  }
  assert.equal(await p.text('[data-role="server-address"]'), `Server running at http://localhost:${suite.fx.dashboard.config.port}`);
  await p.close();
});

test('a dismissed failure banner returns for the next failed revision and hides during a restart', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: withStatus({ state: 'failed', error: 'Local server could not start on port 8080: busy', revision: 3 }) },
    }),
  });
  const banner = () => p.text('[data-role="server-banner"] .banner-detail');
  assert.equal(await banner(), 'Local server could not start on port 8080: busy');
  assert.equal(await p.text('[data-role="server-address"]'), `Configured server address: http://localhost:${suite.fx.dashboard.config.port}`);
  await p.page.click('[data-role="server-banner"] [data-act="server-banner-dismiss"]');
  assert.equal(await banner(), null);
  assert.equal(await p.exists('[data-role="banner-stack"]'), false, 'no stack without banners');
  assert.equal(await p.page.evaluate(() => document.querySelector('.shell').classList.contains('has-banners')), false);
  // The same revision stays dismissed through a full render.
  await p.advance(5000);
  assert.equal(await banner(), null);
  await reportStatus(p, { state: 'failed', revision: 4 });
  assert.equal(await banner(), 'Check Settings and restart the server.');
  // A click on the banner's body dismisses it too.
  await p.page.click('[data-role="server-banner"] .banner-title');
  assert.equal(await banner(), null);
  await reportStatus(p, { state: 'failed', revision: 5 });
  assert.notEqual(await banner(), null);
  await p.emit('tray-server-restart', { phase: 'restarting', status: { state: 'restarting', revision: 6 } });
  assert.equal(await banner(), null, 'hidden while the tray restart runs');
  assert.equal(await p.text('[data-role="server-pill"]'), 'Restarting server...');
  await p.close();
});

test('the failure banner enters once per revision; its button opens Settings', { skip }, async () => {
  const p = await suite.rig.open({ answers: answersFrom(suite.fx, { GetDashboard: { value: withStatus({ state: 'failed', revision: 1 }) } }) });
  await p.settle();
  const entering = () => p.page.evaluate(() => document.querySelector('[data-role="server-banner"]').classList.contains('entering'));
  assert.equal(await entering(), true, 'the first showing enters with the animation');
  await p.advance(1980);
  await p.advance(5000);
  assert.equal(await entering(), false, 'later renders of the same revision do not');
  await p.page.click('[data-role="server-banner"] [data-act="settingsTab"]');
  assert.equal(await p.text('.tab.active'), 'Settings');
  await p.close();
});

test('the tray restart: toasts and the banner', { skip }, async () => {
  const cases = [
    {
      event: { phase: 'succeeded', status: { state: 'started', revision: 3 } },
      toast: ['Quobex restarted.', 'The server restarted successfully.', 'status'],
      banner: false,
      pill: 'started',
    },
    {
      event: { phase: 'failed', status: { state: 'failed', error: 'port busy', revision: 3 }, error: 'port busy' },
      toast: null,
      banner: true,
      pill: 'failed',
    },
    {
      event: { phase: 'failed', status: { state: 'started', revision: 3 }, error: 'reload: bad JSON' },
      toast: ['Quobex restart failed.', 'The server could not be restarted. Error: reload: bad JSON', 'alert'],
      banner: false,
      pill: 'started',
    },
    {
      event: { phase: 'failed', status: { state: 'started', revision: 3 } },
      toast: ['Quobex restart failed.', 'The server could not be restarted. Open Settings and try again.', 'alert'],
      banner: false,
      pill: 'started',
    },
    { event: { phase: 'odd', status: { state: 'failed', revision: 3 } }, toast: null, banner: false, pill: 'restarting' },
  ];
  for (const c of cases) {
    const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
    await p.emit('tray-server-restart', { phase: 'restarting', status: { state: 'restarting', revision: 2 } });
    assert.equal(await pill(p), 'restarting');
    await p.emit('tray-server-restart', c.event);
    const seen = await p.page.evaluate(() => {
      const t = document.querySelector('.toast');
      return t && [t.querySelector('.banner-title').textContent, t.querySelector('.banner-detail').textContent, t.getAttribute('role')];
    });
    assert.deepEqual(seen, c.toast, JSON.stringify(c.event));
    assert.equal(await p.exists('[data-role="server-banner"]'), c.banner, JSON.stringify(c.event));
    assert.equal(await pill(p), c.pill, JSON.stringify(c.event));
    await p.close();
  }
});

test('a second toast replaces the first at once; errors stay 10 s, others 5 s', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  const toasts = () =>
    p.page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => [t.dataset.toastId, t.querySelector('.banner-title').textContent, t.className]));
  const ok = { phase: 'succeeded', status: { state: 'started', revision: 2 } };
  const bad = { phase: 'failed', status: { state: 'started', revision: 3 } };

  await p.emit('tray-server-restart', ok);
  let shown = await toasts();
  assert.equal(shown.length, 1);
  assert.equal(shown[0][1], 'Quobex restarted.');
  await p.advance(16); // the next animation frame makes it visible
  assert.match((await toasts())[0][2], /visible/);
  await p.advance(4984 - 1);
  assert.equal((await toasts()).length, 1, 'a success toast is still there just before 5 s');
  await p.advance(1);
  assert.match((await toasts())[0][2], /closing/);
  await p.advance(200);
  assert.deepEqual(await toasts(), [], 'removed 200 ms after closing');

  await p.emit('tray-server-restart', ok);
  await p.advance(1000);
  await p.emit('tray-server-restart', bad);
  shown = await toasts();
  assert.equal(shown.length, 1);
  assert.equal(shown[0][1], 'Quobex restart failed.');
  assert.equal(Number(shown[0][0]), 3, 'toasts are numbered for the page lifetime');
  await p.advance(9999);
  assert.doesNotMatch((await toasts())[0][2], /closing/, 'the first toast timer was cancelled');
  await p.advance(1);
  assert.match((await toasts())[0][2], /closing/);
  await p.advance(200);
  assert.deepEqual(await toasts(), []);

  // The close button dismisses at once.
  await p.emit('tray-server-restart', ok);
  await p.page.click('.toast [data-act="toast-dismiss"]');
  assert.match((await toasts())[0][2], /closing/);
  await p.advance(200);
  assert.deepEqual(await toasts(), []);
  await p.close();
});
