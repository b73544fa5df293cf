// The Settings and console benchmark (printed, not a test): in headless Chromium with the fake
// shell, a full render of the Settings tab with 100 API keys and 1,000 phones against a baseline
// of 1 key and no phones (median of 20 runs each); the same up to the end of the next frame, whose
// style, layout and paint a forced layout leaves out (panels out of view are skipped until a frame
// finds them), with the time until the device table holds every row (it fills in later frames);
// and a burst of 1,000 log events while the console is open, per event against one full render of
// the baseline page.
//   QUOBEX_PAGE_FIXTURES=build/page-fixtures QUOBEX_PAGE_DIST=build/frontend-dist node bench/page/settings.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, answersFrom, loadFixtures } from '../../frontend/test/support/rig.mjs';
import { median } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kRuns = 20;
const kBurst = 1000;
const kSettingsTargetMs = 30;
const kEventTargetMs = 1;

function withSettings(dashboard, keys, phones) {
  const apiKeys = Array.from({ length: keys }, (_, i) => `key-${i}-${'x'.repeat(24)}`);
  const statuses = ['approved', 'pending', 'rejected', 'removed'];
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
    // None pending, so that no approval dialog covers the measured page.
    status: statuses[i % 4] === 'pending' ? 'approved' : statuses[i % 4],
    apiKeyName: 'API Key 1',
  }));
  return { ...dashboard, config: { ...dashboard.config, apiKeys }, trustedDevices };
}

const fixtures = await loadFixtures();
const rig = await Rig.launch();
try {
  const p = await rig.open({ answers: answersFrom(fixtures), entry: path.join(here, 'settings_entry.js'), realTime: true });
  await p.until(() => !document.getElementById('splash'), null, 10_000);
  const measure = async (keys, phones) => {
    const text = JSON.stringify(withSettings(fixtures.dashboard, keys, phones));
    await p.page.evaluate(([t]) => window.__bench.settings(t, 3), [text]); // warm-up
    return median(await p.page.evaluate(([t, runs]) => window.__bench.settings(t, runs), [text, kRuns]));
  };
  const base = await measure(1, 0);
  const big = await measure(100, 1000);
  const throughFrame = async (keys, phones) => {
    const text = JSON.stringify(withSettings(fixtures.dashboard, keys, phones));
    const run = await p.page.evaluate(([t, runs, rows]) => window.__bench.settingsFrame(t, runs, rows), [text, kRuns, Math.max(phones, 1)]);
    return { ms: median(run.times), filled: run.filled };
  };
  const baseFrame = await throughFrame(1, 0);
  const bigFrame = await throughFrame(100, 1000);
  const burst = await p.page.evaluate((n) => window.__bench.burst(n), kBurst);
  await p.close();
  const perEvent = burst.ms / kBurst;
  console.log(`Settings tab, median of ${kRuns} (apply + full render + layout):`);
  console.log(`    1 key,     0 phones  ${base.toFixed(2).padStart(8)} ms  (baseline)`);
  console.log(`  100 keys, 1,000 phones  ${big.toFixed(2).padStart(8)} ms  x${(big / base).toFixed(2)} of baseline`);
  console.log(`  target <= ${kSettingsTargetMs} ms: ${big <= kSettingsTargetMs ? 'met' : 'NOT met'}`);
  console.log(`the same through the end of the next frame (its style, layout and paint), median of ${kRuns}:`);
  console.log(`    1 key,     0 phones  ${baseFrame.ms.toFixed(2).padStart(8)} ms`);
  console.log(`  100 keys, 1,000 phones  ${bigFrame.ms.toFixed(2).padStart(8)} ms  x${(bigFrame.ms / baseFrame.ms).toFixed(2)}`);
  console.log(`  every device row in: ${bigFrame.filled.ms.toFixed(1)} ms after the apply, ${bigFrame.filled.frames} frames`);
  console.log(`console burst of ${kBurst} log events while open:`);
  console.log(
    `  ${burst.ms.toFixed(1)} ms in all, ${perEvent.toFixed(3)} ms per event, x${(perEvent / base).toFixed(2)} of one baseline render; ` +
      `${burst.rows} rows shown; frame rebuilt: ${burst.rebuilt ? 'yes' : 'no'}`,
  );
  console.log(
    `  target <= ${kEventTargetMs} ms per event without a full render: ${perEvent <= kEventTargetMs && !burst.rebuilt ? 'met' : 'NOT met'}`,
  );
} finally {
  await rig.close();
}
