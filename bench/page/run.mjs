// The page benchmarks (printed, not a test) in Debian's Chromium (headless) and in the window's
// own engine, WebKitGTK, under Xvfb: the same in-page suite (suite.js) in both, with the built
// page, the fake shell and the host's fixtures; every figure is the time a person waits for, up to
// the end of the frame that shows the result, median and worst case, beside a baseline of the same
// run and engine.
//   QUOBEX_PAGE_FIXTURES=build/page-fixtures QUOBEX_PAGE_DIST=build/frontend-dist node bench/page/run.mjs
// QUOBEX_BENCH_ENGINES=chromium,webkit picks the engines; QUOBEX_BENCH_WEBKIT names the runner
// (default build/bench_page_webkit, from `ninja -C build bench_page_webkit`); QUOBEX_BENCH_RUNS
// the runs per figure (20); QUOBEX_BENCH_QUICK=1 leaves out the 10,000-item sizes.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { copyFile, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { distDir, loadFixtures } from '../../frontend/test/support/rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
// The page's own tools, from its node_modules.
const fromFrontend = createRequire(path.join(repo, 'frontend/package.json'));
const { build } = fromFrontend('esbuild');
const { chromium } = fromFrontend('playwright-core');
const engines = (process.env.QUOBEX_BENCH_ENGINES ?? 'chromium,webkit').split(',');
const runner = process.env.QUOBEX_BENCH_WEBKIT ?? path.join(repo, 'build/bench_page_webkit');
const options = {
  runs: Number(process.env.QUOBEX_BENCH_RUNS ?? 20),
  sizes: process.env.QUOBEX_BENCH_QUICK ? [10, 1000] : [10, 1000, 10000],
  filterSizes: process.env.QUOBEX_BENCH_QUICK ? [1000] : [1000, 10000],
  // "n" keeps every row (it is in both kinds); "calc 1" narrows the rows letter by letter.
  words: ['n', 'calc 1'],
};
const kTargets = { render: 30, settings: 30, devices: 60, keyMedian: 16, keyMax: 50, perEvent: 1 };
const kViewport = { width: 1280, height: 800 };

// The page folder both engines load: the built page with the suite in place of its script.
async function pageFolder() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'quobex-page-bench-'));
  const fixtures = await loadFixtures();
  await build({
    entryPoints: [path.join(here, 'suite.js')],
    outfile: path.join(dir, 'bench.js'),
    bundle: true,
    format: 'esm',
    minify: true,
    target: ['es2022'],
    logLevel: 'warning',
    define: { QUOBEX_BENCH_FIXTURES: JSON.stringify(fixtures), QUOBEX_BENCH_OPTIONS: JSON.stringify(options) },
  });
  const index = await readFile(path.join(distDir, 'index.html'), 'utf8');
  await writeFile(path.join(dir, 'index.html'), index.replace('src="main.js"', 'src="bench.js"'));
  for (const name of ['style.css', 'app-icon.png']) await copyFile(path.join(distDir, name), path.join(dir, name));
  return dir;
}

async function inChromium(dir) {
  const browser = await chromium.launch({
    executablePath: process.env.QUOBEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: kViewport, locale: 'en-US', timezoneId: 'UTC' });
    const origin = 'http://127.0.0.1:9';
    await context.route('**/*', (route) => route.abort());
    await context.route(`${origin}/**`, async (route) => {
      const name = path.basename(new URL(route.request().url()).pathname) || 'index.html';
      const file = path.join(dir, name);
      if (!existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
      const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
      return route.fulfill({ status: 200, headers: { 'content-type': types[path.extname(name)] }, body: await readFile(file) });
    });
    const page = await context.newPage();
    // The suite's keystrokes, through Chromium's own keyboard input.
    await page.exposeFunction('__benchKey', (key) => page.keyboard.press(key));
    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => window.__benchResult, null, { timeout: 600_000, polling: 500 });
    return await page.evaluate(() => window.__benchResult);
  } finally {
    await browser.close();
  }
}

function inWebKit(dir) {
  if (!existsSync(runner)) throw new Error(`${runner} is missing: ninja -C build bench_page_webkit`);
  return new Promise((resolve, reject) => {
    execFile(
      'xvfb-run',
      ['-a', '-s', '-screen 0 1440x960x24', runner, dir, 'index.html', '600'],
      { maxBuffer: 16 << 20, env: { ...process.env, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' } },
      (error, stdout, stderr) => {
        // The page's console comes first; the result is the last line.
        const line = stdout.trim().split('\n').pop();
        if (error || !line?.startsWith('{')) {
          return reject(new Error(`the WebKit runner failed: ${error?.message ?? ''}\n${stdout.slice(-4000)}\n${stderr}`));
        }
        resolve(JSON.parse(line));
      },
    );
  });
}

const ms = (x) => `${x.toFixed(1).padStart(7)} ms`;
const figure = (s) => `${ms(s.median)} (worst ${ms(s.max).trim()}, script ${ms(s.script).trim()})`;
const met = (ok) => (ok ? 'met' : 'NOT met');

function print(name, r) {
  if (r.error) {
    console.log(`${name}: the suite failed: ${r.error}`);
    return;
  }
  const n = options.runs;
  console.log(`\n== ${name}, ${r.viewport.join('x')} (${r.engine})`);
  console.log(`a frame with nothing changed ${figure(r.floor.empty)}; with one text changed ${figure(r.floor.text)}`);
  console.log(`full render of Commands & Sensors (a new dashboard, one row in view changed) through its frame, median (worst) of ${n}; baseline: a plain table of as many rows`);
  for (const x of r.render) {
    console.log(
      `  ${String(x.n).padStart(6)} commands  ${figure(x.page)}   baseline ${figure(x.baseline)}   x${(x.page.median / x.baseline.median).toFixed(2)} of baseline`,
    );
  }
  const at1000 = r.render.find((x) => x.n === 1000);
  if (at1000) console.log(`  target 1,000 commands <= ${kTargets.render} ms at the median: ${met(at1000.page.median <= kTargets.render)}`);
  if (r.tabSwitch) console.log(`Commands & Sensors opened from Scheduled Tasks with ${r.tabSwitch.n} commands, through its frame: ${figure(r.tabSwitch.page)}`);
  console.log(`one filter keystroke, from its key down through the frame that shows it (the keyboard typing the word letter by letter, then select-all and Backspace), median (worst) of ${n}`);
  for (const x of r.filter) {
    console.log(
      `  ${String(x.n).padStart(6)} items, "${x.word}"  ${figure(x.page)}   baseline (a bare field) ${figure(x.baseline)}   +${(x.page.median - x.baseline.median).toFixed(1)} ms`,
    );
  }
  const keys = r.filter.filter((x) => x.n === 1000);
  if (keys.length) {
    const worstMedian = Math.max(...keys.map((x) => x.page.median));
    const worst = Math.max(...keys.map((x) => x.page.max));
    console.log(`  target 1,000 items <= ${kTargets.keyMedian} ms median, <= ${kTargets.keyMax} ms worst: ${met(worstMedian <= kTargets.keyMedian && worst <= kTargets.keyMax)}`);
  }
  console.log(`scrolling Commands & Sensors by a screen with ${r.scroll.n} items, the frame: ${figure(r.scroll.page)}`);
  const s = r.settings;
  console.log(`Settings render (a new dashboard of the same settings) through its frame, median (worst) of ${n}`);
  console.log(`    1 key,     0 phones  ${figure(s.small.frame)}`);
  console.log(
    `  100 keys, 1,000 phones  ${figure(s.big.frame)}   x${(s.big.frame.median / s.small.frame.median).toFixed(2)} of 1 key, ` +
      `x${(s.big.frame.median / s.baseline.median).toFixed(2)} of a plain 1,000-row table (${ms(s.baseline.median).trim()})`,
  );
  console.log(`  device table complete: ${ms(s.big.complete.ms).trim()} after the render began, ${s.big.complete.frames} frame(s)`);
  console.log(`  opened from Commands & Sensors (every panel new) ${figure(s.big.open)}; with 1 key and 0 phones ${figure(s.small.open)}`);
  console.log(
    `  target <= ${kTargets.settings} ms through the frame, table complete <= ${kTargets.devices} ms: ` +
      met(s.big.frame.median <= kTargets.settings && s.big.complete.ms <= kTargets.devices),
  );
  const c = r.console;
  console.log(
    `console: 1,000 log events while open, through the frame: ${ms(c.ms).trim()}, ${c.perEvent.toFixed(3)} ms per event; ` +
      `${c.rows} rows; frame rebuilt: ${c.rebuilt ? 'yes' : 'no'}; target <= ${kTargets.perEvent} ms per event: ${met(c.perEvent <= kTargets.perEvent && !c.rebuilt)}`,
  );
}

const dir = await pageFolder();
try {
  for (const engine of engines) {
    try {
      const result = engine === 'webkit' ? await inWebKit(dir) : await inChromium(dir);
      print(engine === 'webkit' ? 'WebKitGTK (the window\'s engine, under Xvfb)' : 'Chromium (headless)', result);
    } catch (error) {
      console.log(`${engine}: ${error.message}`);
      process.exitCode = 1;
    }
  }
} finally {
  await rm(dir, { recursive: true, force: true });
}
