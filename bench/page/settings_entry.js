// The page with the Settings render and the console's append reachable by the benchmark.
import { applyDashboard, start } from '../../frontend/src/app.js';
import { renderFull } from '../../frontend/src/render.js';
import { state } from '../../frontend/src/state.js';

window.__bench = {
  // Milliseconds for each of runs: apply the dashboard and render the Settings tab, up to layout.
  settings(text, runs) {
    const times = [];
    state.activeTab = 'settings';
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      applyDashboard(JSON.parse(text));
      renderFull();
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  },
  // Milliseconds for each of runs from the apply to the end of the next frame, whose own style,
  // layout and paint (panels that come into view included) a forced layout does not show; and,
  // for the last run, the milliseconds and frames until the device table holds every row.
  async settingsFrame(text, runs, rows) {
    const times = [];
    const frameDone = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const shown = () => document.querySelectorAll('[data-role="device-rows"] tr').length;
    state.activeTab = 'settings';
    let filled = null;
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      applyDashboard(JSON.parse(text));
      renderFull();
      await frameDone();
      times.push(performance.now() - t0);
      if (i === runs - 1) {
        let frames = 1;
        while (shown() < rows) {
          await frameDone();
          frames++;
        }
        filled = { ms: performance.now() - t0, frames };
      }
    }
    return { times, filled };
  },
  // Opens the console, then pushes count log events through the shell's event path; gives the
  // total milliseconds (up to layout) and whether the frame was rebuilt meanwhile.
  burst(count) {
    state.activeTab = 'developer';
    state.consoleOpen = true;
    renderFull();
    const shell = document.querySelector('[data-role="shell"]');
    const t0 = performance.now();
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
    void document.body.offsetHeight;
    const ms = performance.now() - t0;
    return {
      ms,
      rebuilt: document.querySelector('[data-role="shell"]') !== shell,
      rows: document.querySelectorAll('[data-role="console-row"]').length,
    };
  },
};
start();
