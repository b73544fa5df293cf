// The page's small rules that need no document: server status by revision, the status texts,
// the update throttle, toast durations, the rate-limit countdown and the uptime carry-over.

// A status report is applied when it has a state and is not older than the one held (an equal
// revision is applied).
export function shouldApplyServerStatus(held, incoming) {
  if (!incoming || typeof incoming !== 'object' || !incoming.state) return false;
  return Number(incoming.revision ?? 0) >= Number(held?.revision ?? 0);
}

const kShownStates = new Set(['started', 'stopped', 'restarting', 'failed']);

// The state the page shows: "restarting" while a restart from the page or the tray runs.
export function shownServerState(status, restarting) {
  if (restarting) return 'restarting';
  return kShownStates.has(status?.state) ? status.state : 'stopped';
}

const kPillTexts = {
  restarting: 'Restarting server...',
  started: 'Server started',
  failed: 'Server failed',
  stopped: 'Server stopped',
};
export function serverPillText(shown) {
  return kPillTexts[shown] ?? kPillTexts.stopped;
}

// "http://" + the first local address (else localhost) + ":" + the port (else 8080).
export function serverAddress(diagnostics, config) {
  const ips = Array.isArray(diagnostics?.localIPs) ? diagnostics.localIPs : [];
  const ip = typeof ips[0] === 'string' && ips[0] !== '' ? ips[0] : 'localhost';
  const port = Number.isInteger(config?.port) && config.port > 0 ? config.port : 8080;
  return `http://${ip}:${port}`;
}

export function serverAddressLabel(shown) {
  return shown === 'started' ? 'Server running at' : 'Configured server address:';
}

// The title bar's host line, from the operating system's name (else the web view's platform).
export function hostLine(os, platformText) {
  const name = String(os || platformText || '').toLowerCase();
  if (name.includes('win')) return 'Windows Host';
  if (name.includes('linux')) return 'Linux Host';
  return 'Host';
}

export const kHour = 60 * 60 * 1000;
export const kDay = 24 * kHour;

// The focus / visibility / shown-from-tray throttle: a day since the last completed check and an
// hour since this page's last attempt.
export function updateCheckDue(now, checkedAt, lastAttemptAt) {
  return now - (checkedAt || 0) >= kDay && now - (lastAttemptAt || 0) >= kHour;
}

export function toastDuration(tone) {
  return tone === 'error' ? 10_000 : 5_000;
}

const kRateLimit = /Too many Cloud attempts\. Try again in (\d+) seconds\./i;

// The seconds of the relay's rate-limit message, or null when the text is another message.
export function rateLimitSeconds(message) {
  const m = kRateLimit.exec(String(message ?? ''));
  return m ? Number(m[1]) : null;
}

export function countdownText(seconds) {
  if (seconds <= 0) return 'You can try again now.';
  const prefix = 'Too many Cloud attempts. Try again in ';
  if (seconds >= 60) {
    const m = Math.floor(seconds / 60);
    const s = String(seconds % 60).padStart(2, '0');
    return `${prefix}${m}:${s}.`;
  }
  return `${prefix}${seconds} seconds.`;
}

// A fresh diagnostics answer, with the uptime carried on when the host reports 0 while the page
// already counted a positive uptime at a known sample time.
export function carryUptime(previous, sampledAt, next, now) {
  if (!next || typeof next !== 'object') return next;
  const old = Number(previous?.uptime);
  if (old > 0 && Number(next.uptime) === 0 && sampledAt > 0) {
    return { ...next, uptime: old + Math.floor((now - sampledAt) / 1000) };
  }
  return next;
}

// The uptime to show now: the sampled value plus the whole seconds since the sample.
export function liveUptime(diagnostics, sampledAt, now) {
  const base = Number(diagnostics?.uptime);
  if (!Number.isFinite(base)) return null;
  return base + (sampledAt > 0 ? Math.max(0, Math.floor((now - sampledAt) / 1000)) : 0);
}
