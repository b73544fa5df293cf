// The page's report for the program's smoke mode (the window test and the start-up benchmarks):
// handed to quobex-host by the file named in QUOBEX_UI_SMOKE_SCRIPT, read only when
// QUOBEX_UI_SMOKE_DIR is set. The file is one function expression; the program calls it with
// { reportCall, restart } and runs it in the page at the end of each load.
//
// It waits until the page shows a dashboard answer (or its error), lets it paint, then reports
// through `reportCall`. It knows the page only by what any version of it has: the placeholder's
// data-state, tabs marked with data-tab or role="tab" once they are on screen and uncovered, or
// the lone <pre> of a failed first dashboard; the report carries the page's text and input values
// for the checks. With `restart` the page first restarts the host services through the bound
// operation its settings use, and the report says how that went ("restarted").
(({ reportCall, restart: restartFirst }) => {
  let sent = false;
  const restart = () => (restartFirst
    ? Promise.resolve(window.quobex.call('RestartHostServices')).then(
      (d) => ({ ok: true, state: d?.serverStatus?.state ?? '', error: d?.serverStatus?.error ?? '' }),
      (e) => ({ ok: false, error: String(e?.message ?? e) }))
    : Promise.resolve(null));
  const text = (id) => document.getElementById(id)?.textContent ?? '';
  // The host line's title names the host and its version: "NAME · Quobex VERSION".
  const about = () => document.querySelector('[data-role="host-line"]')?.title ?? '';
  const aboutPart = (i) => {
    const t = about(), cut = t.lastIndexOf(' \u00b7 Quobex ');
    return cut < 0 ? '' : i === 0 ? t.slice(0, cut) : t.slice(cut + ' \u00b7 Quobex '.length);
  };
  const onTop = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  };
  const tabs = () => [...document.querySelectorAll('[data-tab], [role="tab"]')].filter(onTop);
  const shown = () => [document.body.innerText, ...[...document.querySelectorAll('input, textarea')].map((e) => e.value)].join('\n');
  // Where the start-up went, in milliseconds since the page's navigation began (at origin, in
  // milliseconds since 1970): the page's marks and its first paint.
  const timing = () => {
    const at = (list) => Object.fromEntries(list.map((e) => [e.name, Math.round(e.startTime)]));
    const nav = performance.getEntriesByType('navigation')[0];
    return { origin: performance.timeOrigin, now: Math.round(performance.now()),
             marks: at(performance.getEntriesByType('mark')), paint: at(performance.getEntriesByType('paint')),
             page: nav ? { responseEnd: Math.round(nav.responseEnd), domInteractive: Math.round(nav.domInteractive) } : null };
  };
  const check = () => {
    if (sent || !document.body) return;
    const lonePre = document.body.children.length === 1 && document.body.firstElementChild.tagName === 'PRE';
    const marked = document.body.dataset.state;
    // A page with tabs is ready once they are uncovered (a splash has left).
    const hasTabs = document.querySelector('[data-tab], [role="tab"]') !== null;
    const state = hasTabs ? (tabs().length > 0 ? 'ready' : '')
                : marked === 'ready' || marked === 'error' ? marked : lonePre ? 'error' : '';
    if (state !== 'ready' && state !== 'error') return;
    sent = true;
    requestAnimationFrame(() => requestAnimationFrame(() => restart().then((restarted) => {
      const pill = document.querySelector('[data-role="server-pill"]');
      const report = { state, hostName: text('host-name') || aboutPart(0), version: text('version') || aboutPart(1),
                       serverState: pill ? pill.dataset.serverState : text('server-state'),
                       status: text('status') || (document.querySelector('pre')?.textContent ?? ''), title: document.title,
                       tabs: tabs().map((t) => (t.dataset.tab || t.textContent || '').trim()), text: shown(),
                       timing: timing(), restarted };
      window.quobex.call(reportCall, report);
    })));
  };
  new MutationObserver(check).observe(document.documentElement, { attributes: true, subtree: true, childList: true });
  // A splash may leave by an animation alone.
  document.addEventListener('animationend', check, true);
  document.addEventListener('transitionend', check, true);
  check();
})
