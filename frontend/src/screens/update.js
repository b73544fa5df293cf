// The update offer: restored from storage at start, replaced or removed by checks, shown as a
// banner until dismissed and as the status bar's link while it exists. Offers exist only for a
// host that identifies itself as "windows".
import { state, debug } from '../state/state.js';
import { call, errorText } from '../state/bridge.js';
import { html } from '../logic/html.js';
import { acceptOffer, dismissedValue, hostIdentity, offerFromResponse, storageKey } from '../logic/update_offer.js';
import { updateCheckDue } from '../logic/rules.js';
import { kServiceHost, kWebsiteHost } from '../logic/addresses.js';
import { defineAction } from '../kit/actions.js';
import { refreshStatus } from '../kit/render.js';
import { showToast } from '../kit/toast.js';
import { icon } from '../kit/icons.js';

const kHosts = { websiteHost: kWebsiteHost, serviceHost: kServiceHost };

function read(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function write(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage failures are ignored: the page then behaves as if nothing was stored.
  }
}
function remove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}

function identity() {
  return hostIdentity(state.data);
}

export function restoreOffer() {
  const id = identity();
  if (!id) return;
  const key = storageKey(id.platform, 'offer');
  const text = read(key);
  if (text === null) return;
  let stored = null;
  try {
    stored = JSON.parse(text);
  } catch {
    stored = null;
  }
  const offer = acceptOffer(stored, id, kHosts);
  if (offer) {
    state.offeredUpdate = offer;
  } else {
    remove(key);
  }
}

export async function runUpdateCheck() {
  const id = identity();
  if (state.updateCheckInFlight || !id) return;
  state.updateCheckInFlight = true;
  state.lastUpdateAttemptAt = Date.now();
  try {
    const response = await call('CheckForUpdate');
    if (response?.updateAvailable === true) {
      if (response.action !== 'download') return;
      const offer = acceptOffer(offerFromResponse(response), identity() ?? id, kHosts);
      if (!offer) return;
      state.offeredUpdate = offer;
      write(storageKey(id.platform, 'offer'), JSON.stringify(offer));
    } else if (response?.updateAvailable === false) {
      state.offeredUpdate = null;
      remove(storageKey(id.platform, 'offer'));
    } else {
      return;
    }
    write(storageKey(id.platform, 'checkedAt'), String(Date.now()));
    refreshStatus();
  } catch (error) {
    debug('Update check failed', error);
  } finally {
    state.updateCheckInFlight = false;
  }
}

// Focus, visibility and the window shown from the tray: a check when the last completed one is a
// day old and this page's last attempt an hour old.
export function throttledUpdateCheck() {
  const id = identity();
  if (!id) return;
  const checkedAt = Number(read(storageKey(id.platform, 'checkedAt')) ?? 0) || 0;
  if (updateCheckDue(Date.now(), checkedAt, state.lastUpdateAttemptAt)) runUpdateCheck();
}

function isDismissed(offer) {
  const id = identity();
  return Boolean(id) && read(storageKey(id.platform, 'dismissed')) === dismissedValue(offer);
}

export function updateBannerHtml() {
  const offer = state.offeredUpdate;
  if (!offer || isDismissed(offer)) return '';
  return html`<div class="banner tone-update" role="status" data-role="update-banner" data-body-act="update-open">
    <span class="banner-icon" aria-hidden="true">${icon('import')}</span>
    <div class="banner-text"><div class="banner-title">Version ${offer.version} is available</div>
      <div class="banner-detail">Open downloads and start the update.</div></div>
    <button type="button" class="btn btn-primary" data-act="update-open">Download</button>
    <button type="button" class="banner-close" data-act="update-dismiss" aria-label="Dismiss">${icon('close')}</button>
  </div>`;
}

export function updateLinkHtml() {
  const offer = state.offeredUpdate;
  if (!offer) return '';
  return html`<span class="update-part" data-role="update-link"><span class="dot" aria-hidden="true"></span><button type="button" class="link" data-act="update-open" data-tooltip="Download version ${offer.version}">Update available</button></span>`;
}

async function openOffer() {
  const offer = state.offeredUpdate;
  if (!offer) return;
  try {
    await call('OpenAvailableUpdate', offer.actionURL);
  } catch (error) {
    showToast('Could not open download', errorText(error), 'error');
  }
}

defineAction('update-open', openOffer);
defineAction('update-dismiss', () => {
  const offer = state.offeredUpdate;
  const id = identity();
  if (!offer || !id) return;
  write(storageKey(id.platform, 'dismissed'), dismissedValue(offer));
  refreshStatus();
});
