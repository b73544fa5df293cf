// The page with its dashboard step and full render reachable by the benchmark.
import { applyDashboard, start } from '../../frontend/src/app.js';
import { renderFull } from '../../frontend/src/render.js';

window.__bench = {
  // Milliseconds for each of runs: parse the dashboard's JSON text (as the shell's bridge does),
  // apply it and render the frame, up to the layout it needs.
  measure(text, runs) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      applyDashboard(JSON.parse(text));
      renderFull();
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  },
};
start();
