// The Diagnostics tab from the page's diagnostics copy, its ticking uptime, and the support mail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, asWindows, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

test('the tiles and the Network text share the diagnostics counts; the uptime tile ticks', { skip }, async () => {
  const diagnostics = { ...suite.fx.diagnostics, commands: 4, sensors: 2, schedules: 9, uptime: 86400 + 3600 + 58 };
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDiagnostics: { value: diagnostics } }) });
  await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
  await p.settle();
  const tiles = await p.page.$$eval('.tile', (t) => t.map((x) => [x.querySelector('.tile-label').textContent, x.querySelector('.tile-value').textContent]));
  assert.deepEqual(tiles, [
    ['Commands', '4'],
    ['Sensors', '2'],
    ['Schedules', '9'],
    ['Uptime', '1d 1h 0m'],
  ]);
  const network = await p.text('[data-role="network-text"]');
  assert.match(network, /^Commands: 4\nSensors: 2\nSchedules: 9$/m);
  assert.match(network, /^Server uptime: 1d 1h 0m$/m);
  await p.advance(2000);
  assert.equal(await p.text('[data-live="uptime"]'), '1d 1h 1m');
  assert.match(await p.text('[data-role="cloud-text"]'), /^Backend: cloudflare\nTransport: event\nStatus: Signed out\n/);
  await p.close();
});

test('the Network text speaks of the host it runs on: Linux with its check, Windows with PowerShell', { skip }, async () => {
  const networkOf = async (fixtures, diagnostics) => {
    const p = await openStarted(suite.rig, { answers: answersFrom(fixtures, { GetDiagnostics: { value: diagnostics } }) });
    await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
    await p.settle();
    const network = await p.text('[data-role="network-text"]');
    await p.close();
    return network;
  };
  const checked = {
    ...suite.fx.diagnostics,
    windowsFirewall: { tcp8080Present: false, udp5353Present: true, advice: 'as below' },
    linuxNetwork: {
      port: 8080,
      listening: true,
      listener: '0.0.0.0:8080',
      firewall: 'ufw',
      portRule: 'unknown',
      mdnsRule: 'allowed',
      advice: 'ufw is active; whether it lets TCP port 8080 in can be read only as root. If phones cannot connect, run: sudo ufw allow 8080/tcp',
    },
  };
  const linux = await networkOf(suite.fx, checked);
  assert.match(
    linux,
    /\nLinux network check:\n- Listener: 0\.0\.0\.0:8080\n- Firewall: ufw \(active\)\n- TCP 8080 rule: Unknown \(only root can read the rules\)\n- Bonjour UDP 5353 rule: Allowed\n- Advice: .*run: sudo ufw allow 8080\/tcp$/,
  );
  assert.doesNotMatch(linux, /Windows|PowerShell/);
  const windows = asWindows(suite.fx);
  const onWindows = await networkOf(windows, {
    ...windows.diagnostics,
    windowsFirewall: { tcp8080Present: false, udp5353Present: false, advice: 'Recommended Administrator PowerShell commands: New-NetFirewallRule' },
  });
  assert.match(onWindows, /\nWindows firewall:\n- Quobex TCP rule: Missing\n/);
  assert.doesNotMatch(onWindows, /Linux network check/);
});

test('Contact Support hands the composed body to the host; a failure names the mailbox', { skip }, async () => {
  const p = await openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      DeviceName: { value: 'study-pc' },
      OpenSupportEmail: [{ value: null }, { error: '' }],
    }),
  });
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.page.click('[data-act="contactSupport"]');
  await p.settle();
  const [sent] = await p.calls('OpenSupportEmail');
  const lines = sent.args[0].split('\n');
  assert.deepEqual(lines.slice(0, 7), ['', '', '', "Please don't edit below this line", `\u2014${'-'.repeat(30)}`, 'Quobex diagnostics', 'Account registered: No']);
  assert.equal(lines.at(-1), 'Device: study-pc');
  assert.equal(await p.exists('#modalHost .sheet'), false);
  await p.page.click('[data-act="contactSupport"]');
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-title'), 'Could Not Open Mail');
  assert.equal(await p.text('#modalHost .dialog-message'), 'Quobex could not open your default mail app. You can email support@quobex.app.');
  await p.close();
});

// Counts what the page writes into the document from now on; each record as "type target".
const kCountWrites = () => {
  window.__writes = [];
  const what = (n) => (n.nodeType === Node.TEXT_NODE ? `#text in ${n.parentElement?.dataset.live ?? n.parentElement?.tagName}` : `${n.tagName}[${n.dataset.role ?? n.dataset.live ?? n.className}]`);
  new MutationObserver((list) => window.__writes.push(...list.map((m) => `${m.type} ${what(m.target)}`))).observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });
};

test('at rest the poll and the ticker write nothing into the page, on every tab; a new uptime is one text written in place', { skip }, async () => {
  // An uptime past a day shows minutes: it reads the same for a minute (the fake host answers the
  // same figure at every poll, so it stays).
  const diagnostics = { ...suite.fx.diagnostics, uptime: 86400 + 3600, appUptime: 7 };
  const cases = [
    ['items', suite.fx.dashboard],
    ['items', { ...suite.fx.dashboard, commands: [] }],
    ['schedules', suite.fx.dashboard],
    ['diagnostics', suite.fx.dashboard],
  ];
  for (const [tab, dashboard] of cases) {
    const p = await openStarted(suite.rig, { answers: answersFrom({ ...suite.fx, dashboard }, { GetDiagnostics: { value: diagnostics } }) });
    await p.page.click(`[data-act="tab"][data-tab="${tab}"]`);
    await p.advance(1200);
    await p.page.evaluate(kCountWrites);
    const polls = (await p.calls('GetDashboard')).length;
    await p.advance(11000);
    assert.ok((await p.calls('GetDashboard')).length >= polls + 2, `${tab}: the poll ran`);
    assert.deepEqual(await p.page.evaluate(() => window.__writes), [], `${tab} (${dashboard.commands?.length} items): nothing written at rest`);
    assert.deepEqual(p.errors, []);
    await p.close();
  }

  // Under an hour the tile changes each second: the tick rewrites its text node and nothing else.
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDiagnostics: { value: { ...diagnostics, uptime: 100 } } }) });
  await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
  await p.advance(1200);
  await p.page.evaluate(kCountWrites);
  const before = await p.text('[data-live="uptime"]');
  await p.advance(1000);
  assert.notEqual(await p.text('[data-live="uptime"]'), before);
  assert.deepEqual(await p.page.evaluate(() => window.__writes), ['characterData #text in uptime']);
  await p.close();
});
