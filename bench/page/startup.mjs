// Where the window's start-up goes (printed, not a test): starts the real program under Xvfb in a
// private network namespace over a fresh data folder, in its smoke mode, and reads the page's
// timing from its report: from the program's process start to the page's navigation (the toolkit,
// the web view and its web process), the page's file, its script (fetched, parsed, started), the
// first GetDashboard, the diagnostics, the first render ("ready"), and the first paint; median and
// worst case of RUNS launches. The X server's own start is not counted: the clock starts with the
// program's process (from /proc, to 10 ms). Target: ready within 1,500 ms.
//   node bench/page/startup.mjs build/quobex-host [RUNS]
// QUOBEX_STARTUP_ENV="NAME=VALUE ..." adds to the program's environment (to compare settings).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { until } from './common.mjs';

const exe = path.resolve(process.argv[2] ?? 'build/quobex-host');
const runs = Number(process.argv[3] ?? 5);
const kTargetMs = 1500;
const smokeScript = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../tests/ui/smoke_report.js');
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const bootMs = Number(/btime (\d+)/.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

// The process's start, in milliseconds since 1970.
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return bootMs + (Number(fields[19]) * 1000) / ticks;
}

// Whether a process of a launch over dir is still alive: the web process outlives the program by
// a second or two, still writing its caches there.
function launchAlive(dir) {
  const mark = `XDG_CACHE_HOME=${path.join(dir, 'home/.cache')}\0`;
  return readdirSync('/proc').some((pid) => {
    try {
      return /^\d+$/.test(pid) && readFileSync(`/proc/${pid}/environ`, 'latin1').includes(mark);
    } catch {
      return false; // gone, or not ours to read
    }
  });
}

async function clear(dir) {
  await until(() => !launchAlive(dir), 10_000);
  rmSync(dir, { recursive: true, force: true });
}

async function launch(dir) {
  await clear(dir);
  for (const d of ['data', 'home/.config', 'home/.local/share', 'home/.cache', 'runtime']) mkdirSync(path.join(dir, d), { recursive: true });
  writeFileSync(path.join(dir, 'data/config.json'), JSON.stringify({ port: 18765, apiKeys: ['startup-bench-key-0123456789'], advertiseForIOS: false }));
  const env = {
    PATH: process.env.PATH,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    HOME: path.join(dir, 'home'),
    XDG_CONFIG_HOME: path.join(dir, 'home/.config'),
    XDG_DATA_HOME: path.join(dir, 'home/.local/share'),
    XDG_CACHE_HOME: path.join(dir, 'home/.cache'),
    XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
    QUOBEX_UI_SMOKE_DIR: path.join(dir, 'report'),
    QUOBEX_UI_SMOKE_SCRIPT: smokeScript,
    // More of the environment to try, as NAME=VALUE words.
    ...Object.fromEntries((process.env.QUOBEX_STARTUP_ENV ?? '').split(' ').filter(Boolean).map((w) => w.split('='))),
  };
  const pidFile = path.join(dir, 'pid');
  const script = `ip link set lo up && exec xvfb-run -a -s "-screen 0 1440x960x24" sh -c 'echo $$ >"$0"; exec "$1"' "${pidFile}" "${exe}"`;
  const child = spawn('unshare', ['-n', 'sh', '-c', script], { cwd: path.join(dir, 'data'), env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const pid = await until(() => existsSync(pidFile) && readFileSync(pidFile, 'utf8').trim(), 30_000);
  const start = pid ? await until(() => startedAt(pid), 1000) : null;
  const reportFile = path.join(dir, 'report/page-report.json');
  // The report is the call's argument list.
  const report = (await until(() => existsSync(reportFile) && JSON.parse(readFileSync(reportFile, 'utf8')), 60_000))?.[0];
  await exited;
  if (!start || report?.state !== 'ready' || !report.timing) throw new Error(`no ready report with timing: ${JSON.stringify(report)}`);
  const t = report.timing;
  const fromStart = (ms) => (ms === undefined ? undefined : t.origin + ms - start);
  return {
    navigation: fromStart(0),
    page: fromStart(t.page?.responseEnd),
    start: fromStart(t.marks['quobex:start']),
    dashboard: fromStart(t.marks['quobex:dashboard']),
    diagnostics: fromStart(t.marks['quobex:diagnostics']),
    ready: fromStart(t.marks['quobex:ready']),
    paint: fromStart(t.paint['first-contentful-paint'] ?? t.paint['first-paint']),
    report: fromStart(t.now),
  };
}

const kSteps = [
  ['navigation', 'the page\'s navigation begins (program start, toolkit, web view, web process)'],
  ['page', 'index.html received'],
  ['start', 'the script runs (parsed and evaluated)'],
  ['dashboard', 'the first GetDashboard answered'],
  ['diagnostics', 'the first GetDiagnostics answered'],
  ['ready', 'the first dashboard rendered (ready)'],
  ['paint', 'first contentful paint'],
  ['report', 'the splash has left (smoke report)'],
];

const work = path.join(os.tmpdir(), `quobex-startup-${process.pid}`);
const results = [];
try {
  for (let i = 0; i < runs; i++) results.push(await launch(work));
} finally {
  await clear(work);
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
console.log(`window start-up, milliseconds after the program's process started, median (worst) of ${runs}; load ${os.loadavg()[0].toFixed(1)}`);
// In the order they came, each with its share since the step before.
const steps = kSteps.map(([key, label]) => [label, results.map((r) => r[key]).filter((x) => x !== undefined)]);
let previous = 0;
for (const [label, xs] of steps.filter(([, xs]) => xs.length).sort((a, b) => median(a[1]) - median(b[1]))) {
  const m = median(xs);
  console.log(`  ${m.toFixed(0).padStart(6)} ms (worst ${Math.max(...xs).toFixed(0)})  +${(m - previous).toFixed(0).padStart(5)}  ${label}`);
  previous = m;
}
const ready = median(results.map((r) => r.ready));
console.log(`  target: ready <= ${kTargetMs} ms: ${ready <= kTargetMs ? 'met' : 'NOT met'}`);
