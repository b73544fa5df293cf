// What the program holds in the tray (printed, not a test): starts quobex-host under Xvfb in a
// private network namespace over a fresh data folder, with a session bus and a tray host of its
// own (bench_page_tray_helper), opens the Diagnostics tab, and reads the proportional set size
// (PSS) of the program and every process below it: shown, then RELEASE_MS after its window was
// closed to the tray (the program's QUOBEX_WINDOW_RELEASE_DELAY_MS, 60 s unless given). Beside
// them, in the same X server, a blank WebKit view in a window of its own: the ratios to it are the
// figures. Then a left click on the tray icon shows the window again; printed: how long until the
// page made again had reported, and on which tab. Target: at most 120 MB in the tray, back within 1 s
// on the tab it was left on.
//   node bench/page/tray_memory.mjs build/quobex-host [build/bench_page_tray_helper] [RELEASE_MS]
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, until } from './common.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const exe = path.resolve(process.argv[2] ?? 'build/quobex-host');
const helper = path.resolve(process.argv[3] ?? path.join(path.dirname(exe), 'bench_page_tray_helper'));
const releaseMs = Number(process.argv[4] ?? 60_000);
const kSettleMs = 5000;
const kLimitMb = 120;

for (const tool of ['xvfb-run', 'unshare', 'dbus-run-session']) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
  } catch {
    console.log(`${tool} is not installed`);
    process.exit(1);
  }
}
if (!existsSync(helper)) {
  console.log(`no helper at ${helper}: build the target bench_page_tray_helper`);
  process.exit(1);
}

function children(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((t) =>
      readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
  } catch {
    return [];
  }
}
function tree(pid) {
  return [pid, ...children(pid).flatMap(tree)];
}
const nameOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};
// PSS in MB of one process, from smaps_rollup (0 once it is gone).
function pssMb(pid) {
  try {
    const kb = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
    return kb / 1024;
  } catch {
    return 0;
  }
}
function measure(root) {
  const parts = tree(root).map((pid) => ({ pid, name: nameOf(pid), mb: pssMb(pid) })).filter((p) => p.mb > 0);
  return { parts, total: parts.reduce((sum, p) => sum + p.mb, 0) };
}
const mb = (n) => `${n.toFixed(1)} MB`;
function print(title, m, baseline) {
  console.log(`${title}: ${mb(m.total)}${baseline ? `  (${(m.total / baseline).toFixed(2)} x the blank view)` : ''}`);
  for (const p of m.parts) console.log(`    ${`${p.name} [${p.pid}]`.padEnd(28)} ${mb(p.mb).padStart(10)}`);
}

const work = mkdtempSync(path.join(os.tmpdir(), 'quobex-tray-memory.'));
for (const d of ['data', 'home/.config', 'home/.local/share', 'home/.cache', 'runtime', 'report']) {
  mkdirSync(path.join(work, d), { recursive: true });
}
writeFileSync(path.join(work, 'data/config.json'), JSON.stringify({ port: 18767, apiKeys: ['tray-memory-bench-key-0123456789'], advertiseForIOS: false }));
// Closing the window goes straight to the tray, without the notice.
writeFileSync(path.join(work, 'data/tray-close-notice.json'), JSON.stringify({ dontShowAgain: true }));
writeFileSync(path.join(work, 'open-tab.js'), readFileSync(path.join(here, 'open_tab.js'), 'utf8').replaceAll('__TAB__', 'diagnostics'));
// Inside the X server and the session bus: the tray host first, then the program.
writeFileSync(path.join(work, 'inside.sh'), `
echo "$DISPLAY" >"${work}/display"
echo "$XAUTHORITY" >"${work}/xauth"
echo "$DBUS_SESSION_BUS_ADDRESS" >"${work}/bus"
# Detached, so that it is no process of the program's.
( "${helper}" watch >"${work}/items.log" 2>&1 & )
i=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true; do
  i=$((i + 1)); [ $i -gt 500 ] && break; sleep 0.02
done
echo $$ >"${work}/pid"
exec "${exe}"
`);
const env = {
  PATH: process.env.PATH,
  GDK_BACKEND: 'x11',
  NO_AT_BRIDGE: '1',
  HOME: path.join(work, 'home'),
  XDG_CONFIG_HOME: path.join(work, 'home/.config'),
  XDG_DATA_HOME: path.join(work, 'home/.local/share'),
  XDG_CACHE_HOME: path.join(work, 'home/.cache'),
  XDG_RUNTIME_DIR: path.join(work, 'runtime'),
  QUOBEX_UI_SMOKE_DIR: path.join(work, 'report'),
  QUOBEX_UI_SMOKE_SCRIPT: path.join(work, 'open-tab.js'),
  QUOBEX_UI_SMOKE_KEEP_OPEN: '1',
  QUOBEX_WINDOW_RELEASE_DELAY_MS: String(releaseMs),
};
const script = `ip link set lo up && exec xvfb-run -a -s "-screen 0 1440x960x24" dbus-run-session -- sh "${work}/inside.sh"`;
const child = spawn('unshare', ['-n', 'sh', '-c', script], { cwd: path.join(work, 'data'), env, stdio: ['ignore', 'ignore', 'pipe'] });
let childErr = '';
child.stderr.on('data', (d) => (childErr += d));
const exited = new Promise((resolve) => child.on('exit', resolve));

const fail = async (what) => {
  console.log(`${what}; see ${work}\n${childErr.slice(-2000)}`);
  const pid = existsSync(path.join(work, 'pid')) ? Number(readFileSync(path.join(work, 'pid'), 'utf8')) : 0;
  if (pid) process.kill(pid, 'SIGTERM');
  child.kill('SIGTERM');
  process.exit(1);
};

const reportFile = path.join(work, 'report/page-report.json');
const report = () => (existsSync(reportFile) ? JSON.parse(readFileSync(reportFile, 'utf8'))[0] : null);
if (!(await until(() => existsSync(reportFile), 120_000))) await fail('the page did not report');
const host = Number(readFileSync(path.join(work, 'pid'), 'utf8'));
const hostEnv = { ...env, DISPLAY: readFileSync(path.join(work, 'display'), 'utf8').trim(),
                  XAUTHORITY: readFileSync(path.join(work, 'xauth'), 'utf8').trim(), DBUS_SESSION_BUS_ADDRESS: readFileSync(path.join(work, 'bus'), 'utf8').trim() };
console.log(`page reported, on the tab "${report()?.tab}"`);
await sleep(kSettleMs);
const shown = measure(host);

// The blank view, beside the program in the same X server.
// The helpers run in the program's network namespace: the X server's and the bus's sockets are there.
const inside = (...args) => ['-t', String(host), '-n', helper, ...args];
const blank = spawn('nsenter', inside('blank'), { env: hostEnv, stdio: ['ignore', 'pipe', 'pipe'] });
blank.stderr.on('data', (d) => (childErr += d));
let blankOut = '';
blank.stdout.on('data', (d) => (blankOut += d));
if (!(await until(() => blankOut.includes('ready'), 60_000))) await fail('the blank view did not load');
await sleep(kSettleMs);
const baseline = measure(blank.pid);  // nsenter and the view below it
blank.kill('SIGTERM');
await new Promise((resolve) => blank.on('exit', resolve));

const webOf = (root) => tree(root).filter((p) => nameOf(p).startsWith('WebKitWebProces'));
const item = /^item (\S+)/m.exec(readFileSync(path.join(work, 'items.log'), 'utf8'))?.[1];
if (!item) await fail('the tray icon did not register');
execFileSync('nsenter', inside('close', 'Quobex Host'), { env: hostEnv });
const hiddenAt = Date.now();
const gone = await until(() => webOf(host).length === 0, releaseMs + 120_000);
const goneMs = Date.now() - hiddenAt;
// A minute (the delay) after hiding, or once the web process has gone when that took longer.
await sleep(Math.max(0, releaseMs + kSettleMs - (Date.now() - hiddenAt)));
const hidden = measure(host);
const hiddenFor = Date.now() - hiddenAt;

const before = statSync(reportFile).mtimeMs;
const showAt = Date.now();
execFileSync('nsenter', inside('activate', item), { env: hostEnv });
const back = await until(() => existsSync(reportFile) && statSync(reportFile).mtimeMs !== before && report(), 60_000);
const backMs = Date.now() - showAt;

console.log(`proportional set size (PSS), the program and every process below it:`);
print('  blank WebKit view in a window', baseline);
print('  program, window shown', shown, baseline.total);
print(`  program, ${(hiddenFor / 1000).toFixed(0)} s after closing to the tray`, hidden, baseline.total);
console.log(`  the web process ${gone ? `ended ${goneMs} ms after the window hid` : 'did not end'} (delay ${releaseMs} ms)`);
console.log(`  in the tray: ${mb(hidden.total)} (${hidden.total <= kLimitMb ? 'within' : 'OVER'} the ${kLimitMb} MB target), ` +
            `${(hidden.total / shown.total * 100).toFixed(0)} % of the shown figure`);
const readyMs = back ? back.at - showAt : 0;
console.log(back ? `  shown again from the tray: the page was ready ${readyMs} ms after the click, on the tab "${back.tab}"` +
                   ` (${readyMs <= 1000 ? 'within' : 'OVER'} 1 s; its report, with a snapshot, written after ${backMs} ms)`
                 : '  shown again from the tray: the page did not report within 60 s');
if (back) {
  const steps = Object.entries(back.marks ?? {}).map(([k, v]) => `${k.replace('quobex:', '')} +${v}`).join(', ');
  console.log(`    the page's navigation began ${back.origin - showAt} ms after the click; then ${steps} ms`);
}

if (!gone || !back) console.log(`the program's output:\n${childErr.slice(-3000)}`);
process.kill(host, 'SIGTERM');
await Promise.race([exited, sleep(20_000)]);
