// The page benchmarks, run inside the page in any engine: the real page with the fake shell and
// the host's fixtures (bundled in by run.mjs), measuring what a person waits for. Each timed step
// starts at the beginning of a frame (where the engine hands input to the page) and ends once that
// frame's style, layout and paint are done; its median and worst case are given, beside a
// baseline measured the same way in the same run: a plain table of as many rows built by one
// assignment of markup (nothing of the page in it). A keystroke is typed on the keyboard instead
// and timed from its key down, beside the same keys typed into a bare field.
// The results go to window.__benchResult and, in the WebKit runner, to its "bench" handler.
import { installFakeShell } from '../../frontend/test/support/fake_shell.js';
import { start } from '../../frontend/src/app.js';
import { renderFull } from '../../frontend/src/kit/render.js';
import { applyDashboard, state } from '../../frontend/src/state/state.js';
import { median, withCommands, withSettings } from './common.mjs';

/* global QUOBEX_BENCH_FIXTURES, QUOBEX_BENCH_OPTIONS */
const fixtures = QUOBEX_BENCH_FIXTURES;
const options = QUOBEX_BENCH_OPTIONS;

const frameStart = () => new Promise((resolve) => requestAnimationFrame(resolve));
// After the rendering of the current frame: a task queued from inside the frame's callbacks
// runs once the frame's style, layout and paint are over.
const frameEnd = () => new Promise((resolve) => setTimeout(resolve, 0));

// Milliseconds of one step, work at the start of a frame through the end of that frame, and of
// the work's own script (the rest is the frame's style, layout and paint).
async function timed(work) {
  await frameStart();
  const t0 = performance.now();
  work();
  const script = performance.now() - t0;
  await frameEnd();
  return { ms: performance.now() - t0, script };
}

const summary = (times, scripts) => ({ median: median(times), max: Math.max(...times), script: median(scripts), runs: times.length });

async function series(runs, work, before = () => {}) {
  const times = [];
  const scripts = [];
  for (let i = 0; i < runs; i++) {
    before(i);
    const { ms, script } = await timed(() => work(i));
    times.push(ms);
    scripts.push(script);
  }
  return summary(times, scripts);
}

// --- the baseline -------------------------------------------------------------------------------

// A plain table of n rows and eight text cells, put where the page's content goes.
function plainTableMarkup(n) {
  let rows = '';
  for (let i = 0; i < n; i++) {
    rows += `<tr><td>Command ${i}</td><td>echo ${i}</td><td>yes</td><td>Command</td><td>Never</td><td>Unknown</td><td></td><td>0</td></tr>`;
  }
  return `<table><thead><tr><th>Name</th><th>Command</th><th>Enabled</th><th>Type</th><th>Last Run</th><th>Last Outcome</th><th>Last Response</th><th># Runs</th></tr></thead><tbody>${rows}</tbody></table>`;
}

async function baseline(n, runs) {
  const markup = plainTableMarkup(n);
  const content = () => document.querySelector('[data-role="content"]');
  const saved = content().innerHTML;
  await series(3, () => (content().innerHTML = markup), () => (content().innerHTML = ''));
  const result = await series(runs, () => (content().innerHTML = markup), () => (content().innerHTML = ''));
  content().innerHTML = saved;
  return result;
}

// --- the sections ---------------------------------------------------------------------------------

function useDashboard(dashboard) {
  // The fake shell answers the page's own 5 s poll with the same dashboard, so the size holds.
  window.__fakeShell.answer('GetDashboard', { value: dashboard });
}

// A full render of the Commands & Sensors tab from a dashboard's JSON text (parsed as the shell's
// bridge does), as after a poll or an action: each run's dashboard differs from the last in the
// first command's run count (a row in view).
async function fullRender(n, runs) {
  const text = JSON.stringify(withCommands(fixtures.dashboard, n));
  useDashboard(JSON.parse(text));
  state.activeTab = 'items';
  state.filter = '';
  const step = (i) => {
    const dashboard = JSON.parse(text);
    if (dashboard.commands?.[0]) dashboard.commands[0].numRuns = i + 1;
    applyDashboard(dashboard);
    renderFull();
  };
  await series(3, step);
  return series(runs, step);
}

// Commands & Sensors opened from Scheduled Tasks with n commands: the tab's content is new.
async function tabSwitch(n, runs) {
  const text = JSON.stringify(withCommands(fixtures.dashboard, n));
  useDashboard(JSON.parse(text));
  applyDashboard(JSON.parse(text));
  state.filter = '';
  return opened('items', 'schedules', runs);
}

// Tab to opened from tab from, through its frame; the first three runs warm up.
async function opened(to, from, runs) {
  const times = [];
  const scripts = [];
  for (let i = 0; i < runs + 3; i++) {
    state.activeTab = from;
    renderFull();
    await frameStart();
    await frameEnd();
    const { ms, script } = await timed(() => {
      state.activeTab = to;
      renderFull();
    });
    if (i < 3) continue;
    times.push(ms);
    scripts.push(script);
  }
  return summary(times, scripts);
}

// Presses a key on the window as the keyboard does, so that the engine's own text input runs as
// it does for a person (a value set by script takes another path): the WebKit runner's "key"
// handler takes GDK's key names, Chromium's Playwright keyboard (bound by run.mjs as __benchKey)
// its own.
const kKeyNames = {
  webkit: { clear: ['ctrl+a', 'BackSpace'], ' ': 'space' },
  chromium: { clear: ['Control+A', 'Backspace'], ' ': 'Space' },
};
async function press(key) {
  const webkit = window.webkit?.messageHandlers?.key;
  const names = kKeyNames[webkit ? 'webkit' : 'chromium'];
  // One key after the other, as the keyboard sends them.
  for (const name of [names[key] ?? key].flat()) {
    if (webkit) webkit.postMessage(name);
    else await window.__benchKey(name);
  }
}

// One keystroke: from its keydown as the page gets it (anywhere in a frame, as a person's is)
// through the end of the frame that shows what its input event changed; the script is the
// keydown through the input event's own handlers.
function keystroke(key) {
  return new Promise((resolve, reject) => {
    let t0 = null;
    // The last key down before the input event (Backspace after select-all) is the one timed.
    const down = () => {
      t0 = performance.now();
    };
    const done = () => {
      const script = performance.now() - t0;
      document.removeEventListener('keydown', down, true);
      document.removeEventListener('input', done);
      clearTimeout(lost);
      requestAnimationFrame(() => setTimeout(() => resolve({ ms: performance.now() - t0, script }), 0));
    };
    const lost = setTimeout(() => reject(new Error(`the key "${key}" changed no field (focus: ${document.activeElement?.outerHTML?.slice(0, 120)}, keydown seen: ${t0 !== null})`)), 5000);
    document.addEventListener('keydown', down, true);
    document.addEventListener('input', done);
    press(key).catch(reject);
  });
}

const kFrameMs = 1000 / 60;

// Typing a word letter by letter into field(), then clearing it (select all and Backspace): each
// run is one keystroke; the first word warms up.
async function typing(field, word, runs) {
  const cycle = word.length + 1;
  const times = [];
  const scripts = [];
  for (let i = 0; i < runs + cycle; i++) {
    field().focus();
    await frameStart();
    await frameEnd();
    // A person's key comes at any point of a frame: the runs' keys are spread over one.
    await new Promise((resolve) => setTimeout(resolve, ((i * 7) % runs) * (kFrameMs / runs)));
    const k = i % cycle;
    const { ms, script } = await keystroke(k < word.length ? word[k] : 'clear');
    if (i < cycle) continue;
    times.push(ms);
    scripts.push(script);
  }
  return summary(times, scripts);
}

// One keystroke in the search field with n items, beside the same keystrokes into a bare field
// of the same size that nothing listens to (what the engine itself takes for a keystroke).
async function keystrokes(n, word, runs) {
  const text = JSON.stringify(withCommands(fixtures.dashboard, n));
  useDashboard(JSON.parse(text));
  state.activeTab = 'items';
  state.filter = '';
  applyDashboard(JSON.parse(text));
  renderFull();
  const search = () => document.querySelector('[data-role="search"]');
  const page = await typing(search, word, runs);
  const bare = document.createElement('input');
  const box = search().getBoundingClientRect();
  bare.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:9`;
  document.body.append(bare);
  const baseline = await typing(() => bare, word, runs);
  bare.remove();
  search().value = '';
  state.filter = '';
  return { page, baseline };
}

// Scrolling the Commands & Sensors tab by one screen at a time with n items, down and back.
async function scrolling(n, runs) {
  const text = JSON.stringify(withCommands(fixtures.dashboard, n));
  useDashboard(JSON.parse(text));
  state.activeTab = 'items';
  state.filter = '';
  state.scrollPositions = {};
  applyDashboard(JSON.parse(text));
  renderFull();
  await frameStart();
  const screen = () => document.querySelector('[data-scroll-key="items"]');
  const steps = Math.max(1, Math.floor(runs / 2));
  return series(runs, (i) => {
    const el = screen();
    const down = Math.floor(i / steps) % 2 === 0;
    el.scrollTop += down ? el.clientHeight : -el.clientHeight;
  });
}

// The Settings tab with keys and phones: the render through its frame, and for the last run the
// time until the device table is complete (every phone's row in place).
async function settings(keys, phones, runs) {
  const text = JSON.stringify(withSettings(fixtures.dashboard, keys, phones));
  useDashboard(JSON.parse(text));
  state.activeTab = 'settings';
  state.scrollPositions = {};
  const step = () => {
    applyDashboard(JSON.parse(text));
    renderFull();
  };
  await series(3, step);
  const frame = await series(runs, step);
  await frameStart();
  const t0 = performance.now();
  step();
  let frames = 1;
  await frameEnd();
  while (!deviceTableComplete(phones)) {
    await frameStart();
    await frameEnd();
    frames++;
  }
  const complete = { ms: performance.now() - t0, frames };
  // Settings opened from Commands & Sensors: every panel is new.
  const open = await opened('settings', 'items', runs);
  state.activeTab = 'items';
  renderFull();
  return { frame, complete, open };
}

// Every phone of the dashboard has its place in the table: its row, or, in a table drawn as a
// window, its share of a spacer's height (drawn in the frame that scrolls it into view).
function deviceTableComplete(phones) {
  const body = document.querySelector('[data-role="device-rows"]');
  if (!body) return false;
  const spacers = [...body.querySelectorAll(':scope > tr.row-spacer')];
  const stood = spacers.reduce((sum, s) => sum + Number(s.dataset.rows), 0);
  return body.querySelectorAll('tr[data-device-row]').length + stood >= phones;
}

// A burst of log events while the console is open: the events, then the frame that shows them.
async function consoleBurst(count) {
  state.activeTab = 'developer';
  state.consoleOpen = true;
  renderFull();
  await frameStart();
  const shell = document.querySelector('[data-role="shell"]');
  const { ms } = await timed(() => {
    for (let i = 0; i < count; i++) {
      window.__fakeShell.emit('diagnostics-log-entry', {
        id: i,
        timestamp: '2026-03-07T12:00:00Z',
        level: ['info', 'warning', 'error', 'debug', 'success'][i % 5],
        category: 'http',
        message: `Request ${i} handled`,
        metadata: { path: '/status', ip: '192.168.1.40' },
      });
    }
  });
  const result = {
    ms,
    perEvent: ms / count,
    rebuilt: document.querySelector('[data-role="shell"]') !== shell,
    rows: document.querySelectorAll('[data-role="console-row"]').length,
  };
  state.consoleOpen = false;
  document.getElementById('modalHost')?.replaceChildren();
  state.activeTab = 'items';
  renderFull();
  return result;
}

async function run() {
  const started = performance.now();
  while (document.getElementById('splash')) await new Promise((resolve) => setTimeout(resolve, 50));
  const runs = options.runs;
  const out = { engine: navigator.userAgent, viewport: [innerWidth, innerHeight], render: [], filter: [], settings: null };
  // What any frame costs here: nothing changed, and one text of the status bar changed.
  out.floor = {
    empty: await series(runs, () => {}),
    text: await series(runs, (i) => (document.querySelector('[data-role="statusbar"] .hint').textContent = `Double-click row to edit ${i}`)),
  };
  for (const n of options.sizes) {
    out.render.push({ n, page: await fullRender(n, runs), baseline: await baseline(n, runs) });
  }
  out.tabSwitch = { n: 1000, page: await tabSwitch(1000, runs) };
  for (const n of options.filterSizes) {
    for (const word of options.words) {
      out.filter.push({ n, word, ...(await keystrokes(n, word, runs)) });
    }
  }
  out.scroll = { n: 1000, page: await scrolling(1000, runs) };
  const big = await settings(100, 1000, runs);
  const small = await settings(1, 0, runs);
  out.settings = { big, small, baseline: await baseline(1000, runs) };
  out.console = await consoleBurst(1000);
  out.totalMs = performance.now() - started;
  return out;
}

function report(result) {
  window.__benchResult = result;
  window.webkit?.messageHandlers?.bench?.postMessage(JSON.stringify(result));
}

window.addEventListener('error', (event) => report({ error: `${event.message} at ${event.filename}:${event.lineno}` }));
installFakeShell({
  answers: {
    GetDashboard: { value: fixtures.dashboard },
    GetDiagnostics: { value: fixtures.diagnostics },
    GetServerStatus: { value: fixtures.dashboard.serverStatus },
    GetAccountPromptState: { value: { shouldShow: false } },
    CheckForUpdate: { value: { updateAvailable: false } },
  },
  storage: {},
});
start();
run().then(report, (error) => report({ error: `${error?.message ?? error}\n${error?.stack ?? ''}` }));
