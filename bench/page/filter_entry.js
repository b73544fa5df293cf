// The page with its dashboard step reachable by the filter benchmark; keystrokes go through the
// real search field, so the measured work is the page's own input handler and render.
import { applyDashboard, start } from '../../frontend/src/app.js';
import { renderFull } from '../../frontend/src/render.js';

window.__bench = {
  // The fake shell answers the page's 5 s poll with the same dashboard, so the size holds.
  load(text) {
    window.__fakeShell.answer('GetDashboard', { value: JSON.parse(text) });
    applyDashboard(JSON.parse(text));
    renderFull();
  },
  // Milliseconds for each keystroke: one character typed into the search field (its input event
  // filters and renders the tab), up to the layout it needs. Each run types one more character,
  // then clears the field outside the measured time.
  keystrokes(word, runs) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const search = document.querySelector('[data-role="search"]');
      search.focus();
      search.value = word.slice(0, (i % word.length) + 1);
      const t0 = performance.now();
      search.dispatchEvent(new Event('input', { bubbles: true }));
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
      if (i % word.length === word.length - 1) {
        const field = document.querySelector('[data-role="search"]');
        field.value = '';
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }
    return times;
  },
};
start();
