// The page's render benchmark (printed, not a test): in headless Chromium with the fake shell,
// the time to apply one dashboard and render the frame with 10, 1,000 and 10,000 commands,
// median of 20 runs each, with the ratio to the 10-command baseline of the same run.
//   QUOBEX_PAGE_FIXTURES=build/page-fixtures QUOBEX_PAGE_DIST=build/frontend-dist node bench/page/render.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, answersFrom, loadFixtures } from '../../frontend/test/support/rig.mjs';
import { median, withCommands } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kRuns = 20;
const kSizes = [10, 1000, 10000];
const kTargetMs = 30; // a full render with 1,000 commands

const fixtures = await loadFixtures();
const rig = await Rig.launch();
try {
  // Real time here: the page starts as it does in the window.
  const p = await rig.open({ answers: answersFrom(fixtures), entry: path.join(here, 'bench_entry.js'), realTime: true });
  await p.until(() => !document.getElementById('splash'), null, 10_000);
  const results = [];
  for (const n of kSizes) {
    const text = JSON.stringify(withCommands(fixtures.dashboard, n));
    await p.page.evaluate(([t]) => window.__bench.measure(t, 3), [text]); // warm-up
    const times = await p.page.evaluate(([t, runs]) => window.__bench.measure(t, runs), [text, kRuns]);
    results.push({ n, median: median(times), bytes: text.length });
  }
  await p.close();
  const base = results[0].median;
  console.log(`page render, median of ${kRuns} (parse + apply + full render + layout):`);
  for (const r of results) {
    console.log(
      `  ${String(r.n).padStart(6)} commands  ${r.median.toFixed(2).padStart(8)} ms  ` +
        `x${(r.median / base).toFixed(2)} of 10  (${(r.bytes / 1024).toFixed(0)} KiB of JSON)`,
    );
  }
  const at1000 = results.find((r) => r.n === 1000).median;
  console.log(`  target: 1,000 commands <= ${kTargetMs} ms: ${at1000 <= kTargetMs ? 'met' : 'NOT met'}`);
} finally {
  await rig.close();
}
