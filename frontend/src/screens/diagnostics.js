// The Diagnostics tab: four tiles and the "Network" and "Cloud Runtime" texts, all from the page's
// diagnostics copy (the counts too, so the tiles and the text always agree).
import { html } from '../logic/html.js';
import { liveUptime, serverAddress } from '../logic/rules.js';
import { cloudRuntimeText, diagnosticsCounts, networkText, uptimeText } from '../logic/settings_model.js';

// The lines whose figures move on their own, marked live (the frame rewrites only those texts).
const kLiveLines = [
  ['Server uptime: ', 'server-uptime'],
  ['App uptime: ', 'app-uptime'],
];
function liveLines(text) {
  return html`${String(text)
    .split('\n')
    .map((line, i) => {
      const live = kLiveLines.find(([head]) => line.startsWith(head));
      const value = live ? html`${live[0]}<span data-live="${live[1]}">${line.slice(live[0].length)}</span>` : line;
      return i === 0 ? value : html`\n${value}`;
    })}`;
}

export function render(s) {
  const data = s.data ?? {};
  const diagnostics = data.diagnostics ?? {};
  const counts = diagnosticsCounts(diagnostics);
  const uptime = liveUptime(diagnostics, s.diagnosticsSampledAt, Date.now()) ?? 0;
  const tile = (value, label, live = '') =>
    live
      ? html`<div class="tile"><div class="tile-value" data-live="${live}">${value}</div><div class="tile-label">${label}</div></div>`
      : html`<div class="tile"><div class="tile-value">${value}</div><div class="tile-label">${label}</div></div>`;
  const network = networkText({
    diagnostics,
    config: data.config,
    serverURL: serverAddress(data.diagnostics, data.config),
    platform: navigator.platform,
    uptime,
  });
  // The tab scrolls as a whole and has nothing to focus below its toolbar: it is a stop of its own,
  // so that the keyboard reaches and scrolls all of it.
  return html`<section class="screen diagnostics-screen" data-scroll-key="diagnostics" tabindex="0" role="region" aria-label="Diagnostics">
    <div class="tiles">${tile(counts.commands, 'Commands')}${tile(counts.sensors, 'Sensors')}${tile(counts.schedules, 'Schedules')}${tile(uptimeText(uptime), 'Uptime', 'uptime')}</div>
    <section class="panel" data-panel="network"><h3 class="panel-title">Network</h3><pre class="diag-text" data-role="network-text">${liveLines(network)}</pre></section>
    <section class="panel" data-panel="cloud"><h3 class="panel-title">Cloud Runtime</h3><pre class="diag-text" data-role="cloud-text">${cloudRuntimeText(data.cloud)}</pre>
      <p class="note">Diagnostics omit account credentials, host tokens, API keys, encryption keys and protected payloads.</p></section>
  </section>`;
}
