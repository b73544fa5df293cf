// The account page with its Cloud panel, the account panel of Settings, the e-mail banner, the
// avatar button, and the actions of the account and relay screens.
import { applyDashboard, state } from '../state/state.js';
import { html, trusted } from '../logic/html.js';
import { call } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { renderFull } from '../kit/render.js';
import { closeDialog, holdToConfirm, messageDialog } from '../kit/dialogs.js';
import { withBusy } from '../kit/busy.js';
import {
  avatarImage,
  cloudStatus,
  displayName,
  emailUnverified,
  hostQuotaText,
  kToneColours,
  relayRegistered,
  signedInUser,
} from '../logic/account_rules.js';
import { kGlyph } from '../kit/sheet_kit.js';
import {
  logout,
  openDeletion,
  openEmailChange,
  openPasswordChange,
  openSignIn,
  openVerification,
  refreshAccount,
  resendFromPage,
} from './account_sheets.js';
import { icon } from '../kit/icons.js';

const glyph = (name) => trusted(kGlyph[name]);
const chevron = html`<span class="wide-chevron" aria-hidden="true">${icon('chevron')}</span>`;

// The image source is set after rendering (no address goes through the markup); without an image
// the person glyph stays.
function avatarHtml(classes = 'avatar-face') {
  return html`<span class="${classes}" data-avatar aria-hidden="true"><span class="avatar-glyph">${glyph('person')}</span></span>`;
}

function wireAvatars(root) {
  const src = avatarImage(state.data?.accountProfile);
  for (const face of root.querySelectorAll('[data-avatar]')) {
    // A face kept from an earlier render may show an image already.
    const shown = face.querySelector(':scope > .avatar-img');
    if (!src) {
      if (shown) face.innerHTML = String(html`<span class="avatar-glyph">${glyph('person')}</span>`);
      continue;
    }
    if (shown?.getAttribute('src') === src) continue;
    const img = document.createElement('img');
    img.alt = '';
    img.className = 'avatar-img';
    img.src = src;
    face.replaceChildren(img);
  }
}

// --- the frame's places -----------------------------------------------------------------------

export function emailBannerHtml() {
  const account = state.data?.account;
  if (!emailUnverified(account)) return '';
  const email = String(account.user.email ?? '') || 'your email address';
  // The button is the title, its name the label (which begins with the title), stretched over
  // the whole banner; the line below it is read as the text it is.
  return html`<div class="banner banner-email" data-role="email-banner">
    <span class="banner-icon" aria-hidden="true">${glyph('envelope')}</span>
    <span class="banner-text"><button type="button" class="banner-title banner-stretch" data-act="accountVerifyEmail" aria-label="Email not verified. Open email verification.">Email not verified</button><span class="banner-detail">Tap to enter your verification code for ${email}.</span></span>${chevron}</div>`;
}

export function avatarButtonHtml() {
  return html`<button type="button" class="avatar" data-role="avatar-button" data-act="accountPage" data-tooltip="Open account" aria-label="Account">${avatarHtml()}</button>`;
}

// --- the Settings panel -----------------------------------------------------------------------

export function settingsPanelHtml(data) {
  const account = data.account;
  const user = signedInUser(account);
  if (!user) {
    return html`<section class="panel span-2" data-panel="account"><h3 class="panel-title">Account</h3>
      <button type="button" class="wide-button" data-act="accountPage"><span class="wide-icon glyph" aria-hidden="true">${glyph('person')}</span>
      <span class="wide-text"><span class="wide-title">Account: Not signed in</span></span>${chevron}</button></section>`;
  }
  const verified = Boolean(user.emailVerified);
  const warning = verified
    ? ''
    : html`<button type="button" class="wide-button wide-warning" data-act="accountVerifyEmail"><span class="wide-icon glyph" aria-hidden="true">${glyph('envelope')}</span>
      <span class="wide-text"><span class="wide-title">Email not verified</span><span class="wide-line">Enter your verification code or send a new code.</span></span>${chevron}</button>`;
  return html`<section class="panel span-2" data-panel="account"><h3 class="panel-title">Account</h3><div class="wide-list">${warning}
    <button type="button" class="wide-button" data-act="accountPage" data-role="account-entry">${avatarHtml('wide-icon avatar-face')}
    <span class="wide-text"><span class="wide-title">${displayName(account, data.accountProfile)}</span><span class="wide-line">${
      verified ? 'Email verified' : 'Email not verified'
    }</span></span>${chevron}</button></div></section>`;
}

// --- the Cloud panel --------------------------------------------------------------------------

function cloudButton(act, label, enabled, classes = 'btn') {
  return enabled
    ? html`<button type="button" class="${classes}" data-act="${act}">${label}</button>`
    : html`<button type="button" class="${classes}" data-act="${act}" disabled>${label}</button>`;
}

function cloudPanelHtml(data) {
  const cloud = data.cloud ?? {};
  const shown = cloudStatus(cloud, data.account);
  const registered = relayRegistered(cloud);
  const quota = hostQuotaText(cloud);
  const signedIn = Boolean(data.account?.isSignedIn);
  const toggle = cloud.enabled
    ? html`<input type="checkbox" class="switch" data-role="cloud-switch" data-act="cloudToggle" checked>`
    : html`<input type="checkbox" class="switch" data-role="cloud-switch" data-act="cloudToggle">`;
  return html`<section class="panel span-2" data-panel="cloud"><h3 class="panel-title">Cloud</h3>
    <div class="cloud-status" data-role="cloud-status" data-tone="${shown.tone}"><span class="cloud-dot" data-role="cloud-dot" aria-hidden="true"></span>
      <div><div class="cloud-label" data-role="cloud-label">${shown.label}</div><div class="muted" data-role="cloud-detail">${shown.detail}</div></div></div>
    <label class="switch-row">${toggle}<span data-role="cloud-switch-label">Enable Cloud Access${quota ? ` \u00b7 ${quota}` : ''}</span></label>
    <div class="actions actions-start">${cloudButton('cloudRegister', registered ? 'Repair Registration' : 'Register', signedIn, 'btn btn-primary')}
      ${cloudButton('cloudUploadSnapshot', 'Upload Snapshot Now', Boolean(cloud.eligible))}
      ${cloudButton('cloudTest', 'Test Connection', registered)}
      ${cloudButton('cloudRemove', 'Remove from Cloud Account.', registered, 'btn btn-danger')}</div></section>`;
}

// --- the account page -------------------------------------------------------------------------

function signedOutHtml() {
  return html`<div class="account-column"><div class="panel account-status"><span class="wide-icon glyph" aria-hidden="true">${glyph('person')}</span><span class="wide-title">Account: Not signed in</span></div>
    <section class="panel" data-panel="optional-account"><h3 class="panel-title">Optional Account</h3>
      <p class="note">Local hosts, commands, sensors, history, and settings stay on this device.</p>
      <div class="actions actions-start"><button type="button" class="btn btn-primary" data-act="accountRegister">Create Account</button>
      <button type="button" class="btn" data-act="accountLogin">Log In</button></div></section></div>`;
}

function emailCardHtml(user) {
  const email = String(user.email ?? '');
  if (user.emailVerified) {
    return html`<section class="panel email-card" data-panel="email"><div class="email-head"><span class="email-glyph tone-green" aria-hidden="true">${glyph('check')}</span>
      <div><div class="wide-title">Email</div><div class="email-state">Verified</div><div class="muted">${email}</div></div></div>
      <p class="note">Email verified.</p></section>`;
  }
  return html`<section class="panel email-card warm" data-panel="email"><div class="email-head"><span class="email-glyph tone-yellow" aria-hidden="true">${glyph('envelope')}</span>
    <div><div class="wide-title">Email</div><div class="email-state">Not verified</div><div class="muted">${email}</div></div></div>
    <p>Enter the 6-digit code sent to your email address.</p>
    <p class="note">Code sent to: ${email}<br>Verification helps protect your account and makes password recovery possible.</p>
    <div class="actions actions-start"><button type="button" class="btn btn-primary" data-act="accountVerifyEmail">Enter Code</button>
    <button type="button" class="btn" data-act="accountResendVerification">Resend Code</button></div></section>`;
}

function signedInHtml(data, user) {
  return html`<div class="account-grid">
    <div class="panel account-status" data-panel="account-status">${avatarHtml('account-avatar avatar-face')}<div><div class="wide-title" data-role="display-name">${displayName(
      data.account,
      data.accountProfile,
    )}</div><div class="muted">${String(user.email ?? '')}</div></div></div>
    ${emailCardHtml(user)}${cloudPanelHtml(data)}
    <section class="panel span-2" data-panel="account-actions"><h3 class="panel-title">Account Actions</h3><div class="actions actions-start">
      <button type="button" class="btn" data-act="accountRefresh"><span class="btn-glyph" aria-hidden="true">${glyph('arrow')}</span>Refresh Account Status</button>
      <button type="button" class="btn" data-act="accountEmail"><span class="btn-glyph" aria-hidden="true">${glyph('envelope')}</span>Change Email</button>
      <button type="button" class="btn" data-act="accountPassword"><span class="btn-glyph" aria-hidden="true">${glyph('key')}</span>Change Password</button>
      <button type="button" class="btn btn-danger" data-act="accountLogout">Log Out</button></div></section>
    <section class="panel span-2" data-panel="account-danger"><h3 class="panel-title">Danger Zone</h3>
      <p class="note">Deleting your account removes your server account. Local hosts, commands, sensors, history, and settings on this device are not deleted.</p>
      <div class="actions actions-start"><button type="button" class="btn btn-danger" data-act="accountDelete">Delete Account</button></div></section>
  </div>`;
}

export function render(s) {
  if (s.activeTab !== 'account') return '';
  const data = s.data ?? {};
  const user = signedInUser(data.account);
  return html`<section class="screen account-screen" data-scroll-key="account">
    <div class="developer-head"><button type="button" class="btn back" data-act="tab" data-tab="settings">${icon('left')} Settings</button>
      <h2 class="developer-title">Account</h2></div>
    ${user ? signedInHtml(data, user) : signedOutHtml()}</section>`;
}

export function wire(root) {
  wireAvatars(root);
  const dot = root.querySelector('[data-role="cloud-dot"]');
  const tone = root.querySelector('[data-role="cloud-status"]')?.dataset.tone;
  if (dot && tone) dot.style.background = kToneColours[tone];
}

// --- account actions --------------------------------------------------------------------------

defineAction('accountLogin', () => openSignIn('login'));
defineAction('accountRegister', () => openSignIn('register'));
defineAction('accountRefresh', () => refreshAccount());
defineAction('accountEmail', () => openEmailChange());
defineAction('accountPassword', () => openPasswordChange());
defineAction('accountVerifyEmail', () => openVerification());
defineAction('accountResendVerification', () => resendFromPage());
defineAction('accountLogout', () => logout());
defineAction('accountDelete', () => openDeletion());

// --- relay actions ----------------------------------------------------------------------------

// A relay operation under the busy mask; its dashboard is applied and the page rendered. Gives
// whether it succeeded.
async function relayOperation(mask, name, ...args) {
  const ok = await withBusy(mask, async () => applyDashboard(await call(name, ...args)));
  if (ok) renderFull();
  return ok;
}

defineAction('cloudToggle', async (input) => {
  const on = Boolean(input.checked);
  const ok = await withBusy(on ? 'Enabling cloud access...' : 'Disabling cloud access...', async () => {
    try {
      applyDashboard(await call('SetCloudEnabled', on));
    } catch (error) {
      if (state.data) state.data.cloud = { ...(state.data.cloud ?? {}), enabled: !on };
      throw error;
    }
  });
  if (!ok) {
    renderFull();
    return;
  }
  renderFull();
  if (on) await messageDialog('Cloud access enabled.', 'Cloud Enabled');
  else await messageDialog('Cloud access disabled.', 'Cloud Disabled');
});

defineAction('cloudRegister', async () => {
  const cloud = state.data?.cloud ?? {};
  const repairing = relayRegistered(cloud) || String(cloud.hostId ?? '').trim() !== '';
  const ok = await relayOperation(repairing ? 'Repairing cloud registration...' : 'Registering cloud host...', 'RegisterCloudHost');
  if (ok) await messageDialog(repairing ? 'Cloud registration repaired.' : 'Cloud host registered.');
});

defineAction('cloudUploadSnapshot', async () => {
  if (await relayOperation('Uploading cloud snapshot...', 'UploadCloudSnapshotNow')) await messageDialog('Cloud snapshot uploaded.');
});

defineAction('cloudTest', async () => {
  if (await relayOperation('Testing cloud connection...', 'TestCloudConnection')) await messageDialog('Cloud connection succeeded.');
});

defineAction('cloudRemove', async () => {
  const held = await holdToConfirm({
    title: 'Remove This Host from Your Cloud Account?',
    message:
      'This cannot be undone. This host registration, pending Cloud requests, device approvals, and Cloud encryption keys will be permanently removed, freeing one of your five host slots. Local commands, sensors, schedules, and settings remain on this computer. Enabling Cloud again will require a fresh registration and device approval.',
    label: 'Hold to Remove Host',
    workingLabel: 'Removing host...',
  });
  if (!held) return;
  if (await relayOperation('Removing host from Cloud account...', 'RemoveCloudHostFromAccount')) {
    await messageDialog('This host was removed and one Cloud host slot was freed.', 'Host Removed');
  }
});

defineAction('refreshCloudDevices', async () => {
  if (await relayOperation('Refreshing cloud devices...', 'RefreshCloudDevices')) {
    await messageDialog('Cloud devices refreshed.', 'Cloud Devices');
  }
});

const approvalOf = (id) => (state.data?.cloudDevices ?? []).find((a) => a?.id === id) ?? null;

defineAction('selectCloudDevice', (row) => {
  state.selectedCloudApprovalID = row.dataset.cloudRow;
  state.selectedDeviceID = '';
  renderFull();
});

// The relay deletes a phone by its relay device ID; the approval's own ID names the row.
defineAction('deleteCloudDevice', async (button) => {
  const id = button.dataset.approvalId;
  const deviceId = button.dataset.deviceId;
  const name = String(approvalOf(id)?.deviceName ?? '').trim() || 'this cloud device';
  const held = await holdToConfirm({
    title: `Delete ${name} Permanently?`,
    message:
      'This cannot be undone. The cloud device registration will be deleted from your account, removed from this list, and the device will no longer have cloud access. The same app installation can request access again later as a new cloud device.',
    label: 'Hold to Delete Cloud Device',
    workingLabel: 'Deleting cloud device...',
  });
  if (!held) return;
  const ok = await withBusy('Deleting cloud device...', async () => applyDashboard(await call('DeleteCloudDevice', deviceId)));
  if (!ok) return;
  state.selectedCloudApprovalID = '';
  closeDialog();
  renderFull();
});
