// The DOM-free models of the Settings, Diagnostics and developer screens: the API key list, the
// device table's rows, the diagnostics and relay texts, the support mail body and the console's
// entry fields.

const text = (v) => (v === null || v === undefined ? '' : String(v));
const blank = (v) => text(v).trim() === '';

// The settings' key list: apiKeys when it is a list, else the legacy apiKey alone, else none.
export function apiKeysOf(config) {
  if (Array.isArray(config?.apiKeys)) return config.apiKeys.map(text);
  if (!blank(config?.apiKey)) return [text(config.apiKey)];
  return [];
}

// --- uptime -----------------------------------------------------------------------------------

const kUnits = [
  ['y', 365 * 86400],
  ['w', 7 * 86400],
  ['d', 86400],
  ['h', 3600],
  ['m', 60],
  ['s', 1],
];

// Written by its largest unit and the two below it ("1d 1h 1m", "1h 0m 0s"); under a minute as
// seconds alone.
export function uptimeText(seconds) {
  let rest = Math.max(0, Math.floor(Number(seconds) || 0));
  const first = kUnits.findIndex(([, size]) => rest >= size);
  if (first < 0 || first === kUnits.length - 1) return `${rest}s`;
  const parts = [];
  for (const [letter, size] of kUnits.slice(first, first + 3)) {
    const n = Math.floor(rest / size);
    rest -= n * size;
    parts.push(`${n}${letter}`);
  }
  return parts.join(' ');
}

// --- diagnostics ------------------------------------------------------------------------------

// The three counts of the Diagnostics tab; the tiles and the text read them from here alone.
export function diagnosticsCounts(diagnostics) {
  const n = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  return { commands: n(diagnostics?.commands), sensors: n(diagnostics?.sensors), schedules: n(diagnostics?.schedules) };
}

const yesNo = (present) => (present ? 'Present' : 'Missing');

// The Windows host's network profiles and firewall rules.
function windowsNetworkLines(d) {
  const lines = [];
  const profiles = Array.isArray(d.windowsNetworkProfiles) ? d.windowsNetworkProfiles : [];
  if (profiles.length) {
    lines.push('', 'Windows network profiles:');
    for (const p of profiles) {
      const label = [p?.name, p?.interfaceAlias].filter((v) => !blank(v)).join(' / ') || 'Unknown profile';
      const category = text(p?.networkCategory) || (p?.isPrivate ? 'Private' : 'Unknown');
      lines.push(`- ${label}: ${category}`);
      if (!blank(p?.advice)) lines.push(`  Advice: ${text(p.advice)}`);
      if (!blank(p?.error)) lines.push(`  Error: ${text(p.error)}`);
    }
  }
  const fw = d.windowsFirewall;
  if (fw && typeof fw === 'object' && Object.keys(fw).length) {
    lines.push('', 'Windows firewall:');
    if (fw.isRefreshing) {
      lines.push('- Status: Checking Windows network and firewall settings\u2026');
    } else {
      if (typeof fw.tcp8080Present === 'boolean') lines.push(`- Quobex TCP rule: ${yesNo(fw.tcp8080Present)}`);
      if (typeof fw.udp5353Present === 'boolean') lines.push(`- Bonjour UDP 5353 rule: ${yesNo(fw.udp5353Present)}`);
      if (!blank(fw.advice)) lines.push(`- Advice: ${text(fw.advice)}`);
      if (!blank(fw.error)) lines.push(`- Error: ${text(fw.error)}`);
    }
  }
  return lines;
}

const kRuleTexts = { allowed: 'Allowed', missing: 'Missing', unknown: 'Unknown (only root can read the rules)' };

// What the Linux host's check found: the listener, the active firewall and what it lets in.
function linuxNetworkLines(linux, fw, port) {
  const lines = ['', 'Linux network check:'];
  if (fw && fw.isRefreshing) {
    lines.push('- Status: Checking the listener and the firewall\u2026');
    return lines;
  }
  const checked = text(linux.port) || port;
  lines.push(`- Listener: ${blank(linux.listener) ? `none on port ${checked}` : text(linux.listener)}`);
  if (blank(linux.firewall)) {
    lines.push('- Firewall: none active (ufw, firewalld and nftables checked)');
  } else {
    lines.push(`- Firewall: ${text(linux.firewall)} (active)`);
    if (!blank(linux.portRule)) lines.push(`- TCP ${checked} rule: ${kRuleTexts[linux.portRule] ?? text(linux.portRule)}`);
    if (!blank(linux.mdnsRule)) lines.push(`- Bonjour UDP 5353 rule: ${kRuleTexts[linux.mdnsRule] ?? text(linux.mdnsRule)}`);
  }
  if (!blank(linux.advice)) lines.push(`- Advice: ${text(linux.advice)}`);
  return lines;
}

// The "Network" panel's text. input: diagnostics, config, serverURL, platform (the web view's
// platform text), uptime (the seconds to show).
export function networkText({ diagnostics, config, serverURL, platform, uptime }) {
  const d = diagnostics ?? {};
  const counts = diagnosticsCounts(d);
  const ips = Array.isArray(d.localIPs) ? d.localIPs.filter((ip) => !blank(ip)) : [];
  const port = d.port || config?.port || 8080;
  let bonjour = d.bonjourEnabled ? 'Enabled' : 'Disabled';
  // Switched on, and the host says why nothing is advertised.
  if (d.bonjourEnabled && !blank(d.bonjourNotAdvertised)) bonjour += `, not advertised: ${text(d.bonjourNotAdvertised)}`;
  else if (!blank(d.bonjourType)) bonjour += ` (${text(d.bonjourType)})`;
  const appUptime = d.appUptime === undefined || d.appUptime === null ? 'Unknown' : `${text(d.appUptime)}s`;
  const lines = [
    `Server URL: ${serverURL}`,
    `Host name: ${text(d.hostName) || text(config?.name) || 'Unknown'}`,
    `OS: ${text(d.os) || text(platform) || 'Unknown'}`,
    `Port: ${port}`,
    `Local IPs: ${ips.length ? ips.join(', ') : 'None found'}`,
    `Bonjour for iOS: ${bonjour}`,
    `Server uptime: ${uptimeText(uptime)}`,
    `App uptime: ${appUptime}`,
    `Commands: ${counts.commands}`,
    `Sensors: ${counts.sensors}`,
    `Schedules: ${counts.schedules}`,
  ];
  const interfaces = Array.isArray(d.networkInterfaces) ? d.networkInterfaces : [];
  if (interfaces.length) {
    lines.push('', 'Network interfaces:');
    for (const i of interfaces) {
      const v4 = Array.isArray(i?.ipv4) && i.ipv4.length ? i.ipv4.join(', ') : 'No IPv4';
      lines.push(`- ${text(i?.name)}: ${v4}${blank(i?.flags) ? '' : ` [${text(i.flags)}]`}`);
    }
  }
  const linux = d.linuxNetwork && typeof d.linuxNetwork === 'object' ? d.linuxNetwork : null;
  if (linux) {
    lines.push(...linuxNetworkLines(linux, d.windowsFirewall, port));
  } else {
    lines.push(...windowsNetworkLines(d));
  }
  return lines.join('\n');
}

// The "Cloud Runtime" panel's text from the relay state.
export function cloudRuntimeText(cloud) {
  const c = cloud ?? {};
  const num = (v) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : 0);
  const none = (v) => (blank(v) ? 'None' : text(v));
  return [
    `Backend: ${text(c.backendMode) || 'cloudflare'}`,
    `Transport: ${text(c.transport) || 'event'}`,
    `Status: ${text(c.status) || 'Unknown'}`,
    `Host ID: ${text(c.hostId) || 'Not registered'}`,
    `Event connected: ${c.eventConnected ? 'Yes' : 'No'}`,
    `Connection count: ${num(c.eventConnectionCount)}`,
    `Reconnect count: ${num(c.eventReconnectCount)}`,
    `Reconnect attempt: ${num(c.eventReconnectAttempt)}`,
    `Last event type: ${none(c.lastEventType)}`,
    `Last request ID: ${none(c.lastRequestId)}`,
    `Last safe error code: ${none(c.lastErrorCode)}`,
  ].join('\n');
}

// --- support mail -----------------------------------------------------------------------------

// input: account (the page's account state), appVersion, buildNumber, os, platform, deviceName.
export function supportBody({ account, appVersion, buildNumber, os, platform, deviceName }) {
  const user = account?.user;
  const lines = ['', '', '', "Please don't edit below this line", `\u2014${'-'.repeat(30)}`, 'Quobex diagnostics'];
  lines.push(`Account registered: ${user ? 'Yes' : 'No'}`);
  if (user) {
    lines.push(`Registered email: ${text(user.email)}`, `Account ID: ${text(user.id)}`);
  }
  lines.push(`App version: ${text(appVersion) || 'Unknown'} (${text(buildNumber) || 'Unknown'})`);
  lines.push(`OS: ${text(os) || text(platform) || 'Unknown'}`);
  lines.push(`Device: ${text(deviceName) || 'Unknown'}`);
  return lines.join('\n');
}

// --- connected devices ------------------------------------------------------------------------

const kTone = { approved: 'green', pending: 'yellow', denied: 'red', revoked: 'red', rejected: 'red', removed: 'red' };

export function statusTone(status) {
  return kTone[String(status ?? '').toLowerCase()] ?? '';
}

// "Never" without a time, the text itself when it is no time, else formatTime's text.
export function lastSeenText(value, formatTime) {
  if (blank(value)) return 'Never';
  const ms = Date.parse(text(value));
  if (!Number.isFinite(ms) || Date.parse(text(value)) <= Date.parse('0001-01-02T00:00:00Z')) {
    return Number.isFinite(ms) ? 'Never' : text(value);
  }
  return formatTime(new Date(ms));
}

// The local rows of the device table, in the dashboard's order, with their relay match.
export function deviceRows(trustedDevices, cloudDevices, formatTime) {
  const approvals = (Array.isArray(cloudDevices) ? cloudDevices : []).filter(
    (c) => c && String(c.status ?? '').toLowerCase() !== 'revoked',
  );
  const byClient = new Map();
  for (const a of approvals) if (!blank(a.clientDeviceId) && !byClient.has(a.clientDeviceId)) byClient.set(a.clientDeviceId, a);
  return (Array.isArray(trustedDevices) ? trustedDevices : []).map((d) => {
    const cloud = byClient.get(d.deviceID) ?? null;
    const status = text(d.status);
    const reapprove = status === 'removed' || status === 'rejected';
    return {
      id: text(d.deviceID),
      name: text(d.name) || text(d.deviceID),
      model: text(d.model) || 'Unknown',
      badges: cloud ? ['Local', 'Cloud'] : ['Local'],
      statuses: cloud ? [status, text(cloud.status)] : [status],
      statusText: cloud ? `${status} / cloud ${text(cloud.status)}` : status,
      lastSeen: lastSeenText(d.lastSeen, formatTime),
      ip: text(d.lastIPAddress) || 'Unknown',
      actions: [reapprove ? 'reapproveTrustedDevice' : 'removeTrustedDevice', 'deleteTrustedDevice'],
    };
  });
}

// The detail rows of the approval dialog.
export function approvalDetails(device) {
  const d = device ?? {};
  const system = [d.systemName, d.systemVersion].filter((v) => !blank(v)).join(' ');
  const rows = [
    ['Identifier', text(d.deviceID)],
    ['Model', text(d.model) || 'Unknown'],
    ['Operating System', system || 'Unknown'],
    ['IP Address', text(d.lastIPAddress) || 'Unknown'],
  ];
  if (!blank(d.apiKeyName)) rows.push(['API Key', text(d.apiKeyName)]);
  if (!blank(d.appVersion)) rows.push(['App Version', text(d.appVersion)]);
  return rows;
}

// --- console ----------------------------------------------------------------------------------

export const kMaxLogs = 500;

export function keepNewest(logs, max = kMaxLogs) {
  const list = Array.isArray(logs) ? logs : [];
  return list.length > max ? list.slice(list.length - max) : list;
}

const two = (n) => String(n).padStart(2, '0');

// One console row's fields; the time as local hh:mm:ss.
export function consoleRow(entry) {
  const e = entry ?? {};
  const ms = Date.parse(text(e.timestamp));
  let time = '--:--:--';
  if (!blank(e.timestamp) && Number.isFinite(ms)) {
    const t = new Date(ms);
    time = `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
  }
  const meta = e.metadata && typeof e.metadata === 'object' ? Object.entries(e.metadata) : [];
  const level = (text(e.level) || 'info').toLowerCase();
  return {
    time,
    category: (text(e.category) || 'app').toUpperCase(),
    level: level.toUpperCase(),
    tone: ['success', 'warning', 'error', 'debug'].includes(level) ? level : 'info',
    message: text(e.message),
    metadata: meta.map(([k, v]) => `${k}=${text(v)}`).join(' '),
  };
}
