// What the page benchmarks share: a dashboard grown to n commands, the median, and waiting.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until test gives a truthy value; null after ms (the benchmark then says what it missed).
export async function until(test, ms) {
  const limit = Date.now() + ms;
  while (Date.now() < limit) {
    const value = test();
    if (value) return value;
    await sleep(10);
  }
  return null;
}

export function withCommands(dashboard, n) {
  const base = dashboard.commands;
  const commands = Array.from({ length: n }, (_, i) => ({
    ...base[i % base.length],
    id: `bench-${i}`,
    name: `${base[i % base.length].name} ${i}`,
  }));
  return { ...dashboard, commands, config: { ...dashboard.config, commands } };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// A dashboard with keys API keys and phones trusted phones, none of them pending (so that no
// approval dialog covers the page).
export function withSettings(dashboard, keys, phones) {
  const apiKeys = Array.from({ length: keys }, (_, i) => `key-${i}-${'x'.repeat(24)}`);
  const statuses = ['approved', 'approved', 'rejected', 'removed'];
  const trustedDevices = Array.from({ length: phones }, (_, i) => ({
    deviceID: `device-${i}`,
    name: `Phone ${i}`,
    model: 'iPhone 15 Pro',
    systemName: 'iOS',
    systemVersion: '18.2',
    appVersion: '3.1.0',
    firstSeen: '2026-03-01T10:00:00Z',
    lastSeen: '2026-03-07T11:59:00Z',
    lastIPAddress: `192.168.${Math.floor(i / 250)}.${i % 250}`,
    status: statuses[i % 4],
    apiKeyName: 'API Key 1',
  }));
  return { ...dashboard, config: { ...dashboard.config, apiKeys }, trustedDevices };
}
