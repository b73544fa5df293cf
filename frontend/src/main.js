import { call, errorText, on } from './bridge.js';

const byId = (id) => document.getElementById(id);

function show(state, text) {
  document.body.dataset.state = state;
  byId('status').textContent = text;
}

function render(dashboard) {
  const config = dashboard?.config ?? {};
  const status = dashboard?.serverStatus ?? {};
  byId('host-name').textContent = config.name || 'Unnamed host';
  byId('version').textContent = `${dashboard?.appVersion ?? '?'} (build ${dashboard?.buildNumber ?? '?'})`;
  byId('server-state').textContent = status.error ? `${status.state}: ${status.error}` : status.state || 'unknown';
  byId('details').hidden = false;
  show('ready', 'Connected to the host.');
}

async function refresh() {
  try {
    render(await call('GetDashboard'));
  } catch (error) {
    byId('details').hidden = true;
    show('error', errorText(error));
  }
}

on('host-window-shown', () => {
  const note = byId('last-event');
  note.textContent = `Window shown at ${new Date().toLocaleTimeString()}.`;
  note.hidden = false;
  refresh();
});

refresh();
