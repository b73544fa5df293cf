// The benchmarks' page script for the program's smoke mode (QUOBEX_UI_SMOKE_SCRIPT), like
// tests/ui/smoke_report.js: a function expression the program calls with { reportCall } at the end
// of each load. Once the tabs are uncovered it opens the tab named by data-tab="__TAB__" (the
// benchmark puts the name in), unless the page already shows a tab it was made again on, waits
// until no busy mask covers it, and reports { tab, resumed, timing } through `reportCall`.
(({ reportCall }) => {
  const wanted = '__TAB__';
  // As a person who answered "Not Now" before: no optional-account prompt is open over the tab
  // (an open dialog keeps a hidden window's page, as the person's work).
  window.quobex.call('DismissAccountPrompt').catch(() => {});
  let sent = false;
  const onTop = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  };
  const active = () => document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tab ?? '';
  const uncovered = () => [...document.querySelectorAll('[role="tab"]')].some(onTop);
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = async (test) => {
    while (!test()) await new Promise((r) => setTimeout(r, 20));
  };
  const check = async () => {
    if (sent || !document.body || !uncovered()) return;
    sent = true;
    const resumed = window.location.hash !== '';
    if (!resumed && wanted !== '' && active() !== wanted) {
      document.querySelector(`[role="tab"][data-tab="${wanted}"]`)?.click();
      await until(() => active() === wanted && uncovered());
    }
    await painted();
    const marks = Object.fromEntries(performance.getEntriesByType('mark').map((e) => [e.name, Math.round(e.startTime)]));
    window.quobex.call(reportCall, { tab: active(), resumed, at: Date.now(), origin: Math.round(performance.timeOrigin), marks });
  };
  // Watches only until the report is sent: the window then measured is the page's own.
  const watch = new MutationObserver(() => (sent ? watch.disconnect() : check()));
  watch.observe(document.documentElement, { attributes: true, subtree: true, childList: true });
  document.addEventListener('animationend', check, true);
  document.addEventListener('transitionend', check, true);
  check();
})
