// The Diagnostics tab: four tiles and the "Network" and "Cloud Runtime" texts, all from the page's
// diagnostics copy (the counts too, so the tiles and the text always agree).
import { html } from '../logic/html.js';
import { liveUptime, serverAddress } from '../logic/rules.js';
import { cloudRuntimeText, diagnosticsCounts, networkText, uptimeText } from '../logic/settings_model.js';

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
  return html`<section class="screen diagnostics-screen" data-scroll-key="diagnostics">
    <div class="tiles">${tile(counts.commands, 'Commands')}${tile(counts.sensors, 'Sensors')}${tile(counts.schedules, 'Schedules')}${tile(uptimeText(uptime), 'Uptime', 'uptime')}</div>
    <section class="panel" data-panel="network"><h3 class="panel-title">Network</h3><pre class="diag-text" data-role="network-text">${network}</pre></section>
    <section class="panel" data-panel="cloud"><h3 class="panel-title">Cloud Runtime</h3><pre class="diag-text" data-role="cloud-text">${cloudRuntimeText(data.cloud)}</pre>
      <p class="note">Diagnostics omit account credentials, host tokens, API keys, encryption keys and protected payloads.</p></section>
  </section>`;
}
