// The DOM-free models of the Settings, Diagnostics and developer screens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  apiKeysOf,
  approvalDetails,
  cloudRuntimeText,
  consoleRow,
  deviceRows,
  keepNewest,
  networkText,
  supportBody,
  uptimeText,
} from '../../src/logic/settings_model.js';

// Console times are local: pinned here.
process.env.TZ = 'UTC';

test('uptime is written by its largest unit', () => {
  const m = 60;
  const h = 3600;
  const d = 86400;
  const cases = [
    [0, '0s'],
    [59, '59s'],
    [60, '1m 0s'],
    [3599, '59m 59s'],
    [h, '1h 0m 0s'],
    [d + h + m + 1, '1d 1h 1m'],
    [6 * d + 23 * h + 59 * m + 59, '6d 23h 59m'],
    [7 * d, '1w 0d 0h'],
    [2 * 7 * d + 3 * d + 5 * h + 7, '2w 3d 5h'],
    [364 * d, '52w 0d 0h'],
    [365 * d, '1y 0w 0d'],
    [2 * 365 * d + 3 * 7 * d + 4 * d + 10 * h, '2y 3w 4d'],
    [59.9, '59s'],
    [-5, '0s'],
  ];
  for (const [seconds, text] of cases) assert.equal(uptimeText(seconds), text, String(seconds));
});

test('the key list: apiKeys, else the legacy key, else none', () => {
  assert.deepEqual(apiKeysOf({ apiKeys: [' a ', 'b'], apiKey: 'x' }), [' a ', 'b']);
  assert.deepEqual(apiKeysOf({ apiKeys: null, apiKey: 'legacy' }), ['legacy']);
  assert.deepEqual(apiKeysOf({ apiKey: '  ' }), []);
  assert.deepEqual(apiKeysOf(undefined), []);
});

const kDiagnostics = {
  success: true,
  hostName: 'Study PC',
  os: 'linux',
  port: 8181,
  uptime: 90061,
  appUptime: 3725,
  bonjourEnabled: true,
  bonjourType: '_quobex._tcp',
  localIPs: ['192.168.1.20', '10.0.0.5'],
  networkInterfaces: [
    { name: 'eth0', flags: 'up|broadcast', ipv4: ['192.168.1.20'] },
    { name: 'wlan0', flags: '', ipv4: [] },
  ],
  commands: 7,
  sensors: 3,
  schedules: 2,
  windowsNetworkProfiles: [
    { name: 'Home', interfaceAlias: 'Wi-Fi', networkCategory: 'Public', advice: 'Switch to Private.' },
    { isPrivate: true, error: 'access denied' },
  ],
  windowsFirewall: { tcp8080Present: true, udp5353Present: false, advice: 'Add the rule.' },
};

test('the Network text from a fixture map, exactly', () => {
  const got = networkText({
    diagnostics: kDiagnostics,
    config: { name: 'ignored', port: 1 },
    serverURL: 'http://192.168.1.20:8181',
    platform: 'Linux x86_64',
    uptime: 90061,
  });
  assert.equal(
    got,
    [
      'Server URL: http://192.168.1.20:8181',
      'Host name: Study PC',
      'OS: linux',
      'Port: 8181',
      'Local IPs: 192.168.1.20, 10.0.0.5',
      'Bonjour for iOS: Enabled (_quobex._tcp)',
      'Server uptime: 1d 1h 1m',
      'App uptime: 3725s',
      'Commands: 7',
      'Sensors: 3',
      'Schedules: 2',
      '',
      'Network interfaces:',
      '- eth0: 192.168.1.20 [up|broadcast]',
      '- wlan0: No IPv4',
      '',
      'Windows network profiles:',
      '- Home / Wi-Fi: Public',
      '  Advice: Switch to Private.',
      '- Unknown profile: Private',
      '  Error: access denied',
      '',
      'Windows firewall:',
      '- Quobex TCP rule: Present',
      '- Bonjour UDP 5353 rule: Missing',
      '- Advice: Add the rule.',
    ].join('\n'),
  );
});

test('the Bonjour line says why nothing is advertised while it is switched on', () => {
  const line = (diagnostics) =>
    networkText({ diagnostics, config: {}, serverURL: 'x', platform: '', uptime: 0 })
      .split('\n')
      .find((l) => l.startsWith('Bonjour for iOS:'));
  const cause = 'the Avahi daemon is not running';
  for (const [diagnostics, want] of [
    [{ bonjourEnabled: true, bonjourType: '_quobex._tcp', bonjourNotAdvertised: cause }, `Enabled, not advertised: ${cause}`],
    [{ bonjourEnabled: true, bonjourType: '_quobex._tcp' }, 'Enabled (_quobex._tcp)'],
    [{ bonjourEnabled: true, bonjourType: '_quobex._tcp', bonjourNotAdvertised: '' }, 'Enabled (_quobex._tcp)'],
    [{ bonjourEnabled: false, bonjourType: '_quobex._tcp', bonjourNotAdvertised: cause }, 'Disabled (_quobex._tcp)'],
  ]) {
    assert.equal(line(diagnostics), `Bonjour for iOS: ${want}`, JSON.stringify(diagnostics));
  }
});

test('the Network text falls back when the map lacks values; a refreshing firewall says so', () => {
  const got = networkText({
    diagnostics: { windowsFirewall: { isRefreshing: true, tcp8080Present: false } },
    config: { name: 'From Settings', port: 9090 },
    serverURL: 'http://localhost:9090',
    platform: '',
    uptime: 59,
  });
  assert.equal(
    got,
    [
      'Server URL: http://localhost:9090',
      'Host name: From Settings',
      'OS: Unknown',
      'Port: 9090',
      'Local IPs: None found',
      'Bonjour for iOS: Disabled',
      'Server uptime: 59s',
      'App uptime: Unknown',
      'Commands: 0',
      'Sensors: 0',
      'Schedules: 0',
      '',
      'Windows firewall:',
      '- Status: Checking Windows network and firewall settings\u2026',
    ].join('\n'),
  );
  assert.match(networkText({ diagnostics: {}, config: {}, serverURL: 'x', platform: 'P', uptime: 0 }), /^Port: 8080$/m);
});

test('a Linux host shows what its check found instead of the Windows sections', () => {
  const tail = (diagnostics) =>
    networkText({ diagnostics: { port: 8181, ...diagnostics }, config: {}, serverURL: 'x', platform: '', uptime: 0 })
      .split('\n')
      .slice(12);
  const fw = { tcp8080Present: false, udp5353Present: false, advice: 'ignored' };
  assert.deepEqual(
    tail({
      windowsFirewall: fw,
      linuxNetwork: {
        port: 8181,
        listening: true,
        listener: '0.0.0.0:8181',
        firewall: 'ufw',
        portRule: 'unknown',
        mdnsRule: 'missing',
        advice: 'ufw is active. Run: sudo ufw allow 8181/tcp',
      },
    }),
    [
      'Linux network check:',
      '- Listener: 0.0.0.0:8181',
      '- Firewall: ufw (active)',
      '- TCP 8181 rule: Unknown (only root can read the rules)',
      '- Bonjour UDP 5353 rule: Missing',
      '- Advice: ufw is active. Run: sudo ufw allow 8181/tcp',
    ],
  );
  assert.deepEqual(tail({ windowsFirewall: { tcp8080Present: true, udp5353Present: true }, linuxNetwork: { port: 8181 } }), [
    'Linux network check:',
    '- Listener: none on port 8181',
    '- Firewall: none active (ufw, firewalld and nftables checked)',
  ]);
  // Before the first sample.
  assert.deepEqual(tail({ windowsFirewall: { isRefreshing: true }, linuxNetwork: { port: 8181 } }), [
    'Linux network check:',
    '- Status: Checking the listener and the firewall\u2026',
  ]);
  for (const line of tail({ windowsFirewall: fw, windowsNetworkProfiles: [{ name: 'Home' }], linuxNetwork: { port: 1 } })) {
    assert.doesNotMatch(line, /Windows|PowerShell/);
  }
});

test('the Cloud Runtime text: defaults and values', () => {
  assert.equal(
    cloudRuntimeText({ status: 'Disabled' }),
    [
      'Backend: cloudflare',
      'Transport: event',
      'Status: Disabled',
      'Host ID: Not registered',
      'Event connected: No',
      'Connection count: 0',
      'Reconnect count: 0',
      'Reconnect attempt: 0',
      'Last event type: None',
      'Last request ID: None',
      'Last safe error code: None',
    ].join('\n'),
  );
  const full = cloudRuntimeText({
    backendMode: 'cloudflare',
    transport: 'event',
    status: 'Online',
    hostId: 'h-1',
    eventConnected: true,
    eventConnectionCount: 3,
    eventReconnectCount: 2,
    eventReconnectAttempt: 1,
    lastEventType: 'command.request',
    lastRequestId: 'r-9',
    lastErrorCode: 'timeout',
  });
  assert.match(full, /^Host ID: h-1\nEvent connected: Yes\nConnection count: 3\nReconnect count: 2\nReconnect attempt: 1\n/m);
  assert.match(full, /Last event type: command.request\nLast request ID: r-9\nLast safe error code: timeout$/);
});

test('the support mail body, with and without an account', () => {
  const rule = `\u2014${'-'.repeat(30)}`;
  assert.equal(
    supportBody({ account: { isSignedIn: false }, appVersion: '1.0.2', buildNumber: '1', os: 'linux', deviceName: 'pc' }),
    `\n\n\nPlease don't edit below this line\n${rule}\nQuobex diagnostics\nAccount registered: No\nApp version: 1.0.2 (1)\nOS: linux\nDevice: pc`,
  );
  assert.equal(
    supportBody({ account: { user: { email: 'a@b.c', id: 'u1' } }, platform: 'Linux x86_64' }),
    `\n\n\nPlease don't edit below this line\n${rule}\nQuobex diagnostics\nAccount registered: Yes\nRegistered email: a@b.c\nAccount ID: u1\nApp version: Unknown (Unknown)\nOS: Linux x86_64\nDevice: Unknown`,
  );
});

test('device rows: badges, status text, last seen and actions', () => {
  const when = (d) => `at ${d.toISOString()}`;
  const devices = [
    { deviceID: 'p1', name: 'Phone', model: 'iPhone', status: 'approved', lastSeen: '2026-03-07T12:00:00Z', lastIPAddress: '10.0.0.2' },
    { deviceID: 'p2', name: '', model: '', status: 'removed', lastSeen: '', lastIPAddress: '' },
    { deviceID: 'p3', name: 'Pad', status: 'rejected', lastSeen: 'not a time' },
    { deviceID: 'p4', name: 'Old', status: 'pending', lastSeen: '0001-01-01T00:00:00Z' },
  ];
  const cloud = [
    { clientDeviceId: 'p1', status: 'approved' },
    { clientDeviceId: 'p3', status: 'revoked' },
  ];
  const rows = deviceRows(devices, cloud, when);
  assert.deepEqual(
    rows.map((r) => [r.id, r.name, r.model, r.badges.join('+'), r.statusText, r.lastSeen, r.ip, r.actions[0]]),
    [
      ['p1', 'Phone', 'iPhone', 'Local+Cloud', 'approved / cloud approved', 'at 2026-03-07T12:00:00.000Z', '10.0.0.2', 'removeTrustedDevice'],
      ['p2', 'p2', 'Unknown', 'Local', 'removed', 'Never', 'Unknown', 'reapproveTrustedDevice'],
      ['p3', 'Pad', 'Unknown', 'Local', 'rejected', 'not a time', 'Unknown', 'reapproveTrustedDevice'],
      ['p4', 'Old', 'Unknown', 'Local', 'pending', 'Never', 'Unknown', 'removeTrustedDevice'],
    ],
  );
  assert.ok(rows.every((r) => r.actions[1] === 'deleteTrustedDevice'));
  assert.deepEqual(deviceRows(null, null, when), []);
});

test('approval details leave out the API key and app version when unset', () => {
  assert.deepEqual(approvalDetails({ deviceID: 'd', systemName: 'iOS', systemVersion: '18.1' }), [
    ['Identifier', 'd'],
    ['Model', 'Unknown'],
    ['Operating System', 'iOS 18.1'],
    ['IP Address', 'Unknown'],
  ]);
  const full = approvalDetails({ deviceID: 'd', model: 'M', lastIPAddress: '1.2.3.4', apiKeyName: 'API Key 2', appVersion: '3.0' });
  assert.deepEqual(full.slice(4), [
    ['API Key', 'API Key 2'],
    ['App Version', '3.0'],
  ]);
});

test('console rows and the newest 500', () => {
  assert.deepEqual(consoleRow({ timestamp: '2026-03-07T09:05:03Z', level: 'warning', category: 'http', message: 'm', metadata: { a: '1', b: 'x y' } }), {
    time: '09:05:03',
    category: 'HTTP',
    level: 'WARNING',
    tone: 'warning',
    message: 'm',
    metadata: 'a=1 b=x y',
  });
  const bare = consoleRow({ timestamp: 'bad' });
  assert.deepEqual([bare.time, bare.category, bare.level, bare.tone, bare.metadata], ['--:--:--', 'APP', 'INFO', 'info', '']);
  const many = Array.from({ length: 620 }, (_, i) => ({ id: i }));
  const kept = keepNewest(many);
  assert.equal(kept.length, 500);
  assert.equal(kept[0].id, 120);
  assert.equal(kept[499].id, 619);
});
