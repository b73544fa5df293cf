// The account sheets: the optional-account prompt, sign-in and registration, e-mail
// verification, the two password-reset steps, e-mail and password change, log-out and account
// deletion. They replace each other in the one dialog host.
import { state } from '../state/state.js';
import { html } from '../logic/html.js';
import { call, errorText } from '../state/bridge.js';
import { renderFull } from '../kit/render.js';
import { closeDialog, confirmDialog, holdToConfirm, messageDialog } from '../kit/dialogs.js';
import { withBusy } from '../kit/busy.js';
import {
  deletionFailure,
  emailValid,
  logoutWording,
  passwordChangeProblem,
  resetProblem,
  signInProblem,
  codeValid,
} from '../logic/account_rules.js';
import { accountSheet, button, holdControl, holdMarkup, inputRow } from '../kit/sheet_kit.js';

const kEmailPlaceholder = 'name@example.com';
const kCodePlaceholder = '123456';

// The account state an operation answered puts itself in place of the dashboard's.
function setAccount(account) {
  if (state.data && account && typeof account === 'object') state.data.account = account;
}

const userEmail = () => String(state.data?.account?.user?.email ?? '');

const primaryOf = (kit) => kit.sheet.querySelector('[data-value="submit"]');

// Runs a submit: the working state around the call, a failure in the error line.
async function submit(kit, label, work) {
  try {
    return { ok: true, value: await kit.working(primaryOf(kit), label, work) };
  } catch (error) {
    kit.error(errorText(error));
    return { ok: false, error };
  }
}

// --- the optional-account prompt --------------------------------------------------------------

// Opens the prompt; the start-up goes on while it shows.
export function showAccountPrompt() {
  accountSheet({
    icon: 'person',
    title: 'Create a Quobex account?',
    lead: 'An account is optional. Quobex works without one on this device.',
    body: html`<ul class="benefits"><li>Use the same account across supported platforms.</li><li>Recover your account if you change devices.</li></ul>`,
    buttons: html`${button('register', 'Create Account', 'btn btn-primary')}${button('login', 'Log In')}${button('later', 'Not Now', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'later') {
        try {
          await call('DismissAccountPrompt');
        } catch {
          // The prompt closes either way; the host offers it again next time.
        }
        closeDialog();
      } else {
        openSignIn(value === 'register' ? 'register' : 'login');
      }
    },
  });
}

// --- sign-in and registration -----------------------------------------------------------------

const kSignInHints = {
  register: 'Use a password of 8 to 200 characters. Your account remains optional for local use.',
  login: 'Log in with your existing Quobex account.',
};

export function openSignIn(mode = 'login', email = '') {
  let current = mode === 'register' ? 'register' : 'login';
  const kit = accountSheet({
    icon: 'person',
    title: 'Quobex Account',
    body: html`<div class="segmented" role="group"><button type="button" class="segment" data-act="dialog" data-value="mode-register">Create Account</button><button type="button" class="segment" data-act="dialog" data-value="mode-login">Log In</button></div>
      <div class="input-card">${inputRow({ name: 'email', label: 'Email', kind: 'email', glyph: 'envelope', value: email, placeholder: kEmailPlaceholder })}
      ${inputRow({ name: 'password', label: 'Password', kind: 'password', glyph: 'key' })}
      ${inputRow({ name: 'confirm', label: 'Confirm Password', kind: 'password', glyph: 'key' })}</div>
      <p class="account-hint" data-role="hint"></p>`,
    buttons: html`${button('forgot', 'Forgot Password?', 'btn btn-link')}${button('submit', '', 'btn btn-primary', 'person')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'mode-register' || value === 'mode-login') {
        show(value === 'mode-register' ? 'register' : 'login');
        kit.hideError();
      } else if (value === 'forgot') {
        openPasswordReset(kit.value('email').trim());
      } else if (value === 'cancel') {
        closeDialog();
      } else if (value === 'submit') {
        const problem = signInProblem({
          mode: current,
          email: kit.value('email'),
          password: kit.value('password'),
          confirm: kit.value('confirm'),
        });
        if (problem) {
          kit.error(problem);
          return;
        }
        const registering = current === 'register';
        const credentials = { email: kit.value('email').trim(), password: kit.value('password') };
        const done = await submit(kit, registering ? 'Creating Account...' : 'Logging In...', () =>
          call(registering ? 'RegisterAccount' : 'LoginAccount', credentials),
        );
        if (!done.ok) return;
        setAccount(done.value);
        closeDialog();
        renderFull();
        await messageDialog('You are signed in.', 'Account Ready');
      }
    },
  });
  const submitButton = primaryOf(kit);
  const face = submitButton.innerHTML;
  function show(next) {
    current = next;
    kit.sheet.dataset.mode = next;
    kit.sheet.querySelector('[data-row="confirm"]').hidden = next !== 'register';
    kit.sheet.querySelector('[data-value="forgot"]').hidden = next !== 'login';
    kit.sheet.querySelector('[data-role="hint"]').textContent = kSignInHints[next];
    for (const segment of kit.sheet.querySelectorAll('.segment')) {
      const on = segment.dataset.value === `mode-${next}`;
      segment.classList.toggle('active', on);
      segment.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    submitButton.innerHTML = face + (next === 'register' ? 'Create Account' : 'Log In');
  }
  show(current);
  kit.field('email').focus();
  return kit;
}

// --- e-mail verification ----------------------------------------------------------------------

function markVerified() {
  const account = state.data?.account;
  if (account?.user) state.data.account = { ...account, user: { ...account.user, emailVerified: true } };
}

export function openVerification() {
  const kit = accountSheet({
    icon: 'envelope',
    tone: 'green',
    title: 'Enter Verification Code',
    lead: 'Enter the 6-digit code sent to your email.',
    body: html`<div class="input-card">${inputRow({ name: 'code', label: 'Verification code', kind: 'code', glyph: 'key', placeholder: kCodePlaceholder })}</div>
      <p class="account-hint" data-role="hint">Code sent to: ${userEmail()}</p>`,
    buttons: html`${button('submit', 'Verify Email', 'btn btn-primary', 'check')}${button('resend', 'Resend Code')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'cancel') {
        closeDialog();
      } else if (value === 'submit') {
        const code = kit.value('code');
        if (!codeValid(code)) {
          kit.error('Enter the 6-digit verification code.');
          return;
        }
        const done = await submit(kit, 'Verifying...', () => call('VerifyAccountEmail', { code: code.trim() }));
        if (!done.ok) return;
        setAccount(done.value);
        closeDialog();
        renderFull();
        await messageDialog('Email verified.', 'Email Verified');
      } else if (value === 'resend') {
        let answer;
        try {
          answer = await kit.working(kit.sheet.querySelector('[data-value="resend"]'), 'Sending...', () =>
            call('ResendVerificationEmail'),
          );
        } catch (error) {
          kit.error(errorText(error));
          return;
        }
        if (answer?.alreadyVerified) {
          markVerified();
          closeDialog();
          renderFull();
          await messageDialog('Email already verified.', 'Email Verified');
          return;
        }
        kit.error('Verification code sent. Check your inbox.', 'success');
      }
    },
  });
  kit.field('code').focus();
  return kit;
}

export async function resendFromPage() {
  let already = false;
  const ok = await withBusy('Sending verification code...', async () => {
    const answer = await call('ResendVerificationEmail');
    already = Boolean(answer?.alreadyVerified);
    if (already) markVerified();
  });
  if (!ok) return;
  renderFull();
  if (already) await messageDialog('Email already verified.', 'Email Verified');
  else await messageDialog('Verification code sent. Check your inbox.', 'Verification Sent');
}

// --- password reset ---------------------------------------------------------------------------

export function openPasswordReset(email = '', { deletion = false } = {}) {
  const kit = accountSheet({
    icon: 'key',
    tone: 'purple',
    title: 'Reset Password',
    lead: 'Enter your account email and we\u2019ll send a reset code if an account exists.',
    body: html`<div class="input-card">${inputRow({ name: 'email', label: 'Email', kind: 'email', glyph: 'envelope', value: email, placeholder: kEmailPlaceholder })}</div>`,
    buttons: html`${button('submit', 'Send Reset Code', 'btn btn-primary')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'cancel') {
        openSignIn('login', kit.value('email').trim());
      } else if (value === 'submit') {
        const typed = kit.value('email').trim();
        if (!emailValid(typed)) {
          kit.error('Enter a valid email address.');
          return;
        }
        const done = await submit(kit, 'Sending...', () => call('RequestPasswordReset', { email: typed }));
        if (!done.ok) return;
        await messageDialog('If an account exists for that email, a reset code has been sent.', 'Reset Code Sent');
        openResetConfirm(typed, { deletion });
      }
    },
  });
  kit.field('email').focus();
  return kit;
}

function openResetConfirm(email, { deletion }) {
  const kit = accountSheet({
    icon: 'key',
    tone: 'purple',
    title: 'Set New Password',
    lead: 'Enter the reset code and choose a new password.',
    body: html`<div class="input-card">${inputRow({ name: 'code', label: 'Reset code', kind: 'code', glyph: 'key', placeholder: kCodePlaceholder })}
      ${inputRow({ name: 'password', label: 'New password', kind: 'password', glyph: 'key' })}
      ${inputRow({ name: 'confirm', label: 'Confirm new password', kind: 'password', glyph: 'key' })}</div>`,
    buttons: html`${button('submit', 'Reset Password', 'btn btn-primary')}${button('again', 'Request New Code')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'cancel') {
        openSignIn('login', email);
      } else if (value === 'again') {
        openPasswordReset(email, { deletion });
      } else if (value === 'submit') {
        const code = kit.value('code');
        const password = kit.value('password');
        const problem = resetProblem({ code, password, confirm: kit.value('confirm') });
        if (problem) {
          kit.error(problem);
          return;
        }
        let signOutError = null;
        const done = await submit(kit, 'Resetting...', async () => {
          await call('ResetPassword', { email, code: code.trim(), newPassword: password });
          if (!deletion) return;
          try {
            setAccount(await call('LogoutAccount'));
          } catch (error) {
            signOutError = error;
          }
        });
        if (!done.ok) return;
        if (signOutError) {
          closeDialog();
          renderFull();
          await messageDialog(
            `Your password was reset, but Quobex could not finish signing out: ${errorText(signOutError)}`,
            'Sign Out Required',
          );
          return;
        }
        closeDialog();
        renderFull();
        await messageDialog(
          deletion
            ? 'Password reset. You have been signed out; log in with your new password before deleting your account.'
            : 'Password reset. You can now log in with your new password.',
          'Password Reset',
        );
        openSignIn('login', email);
      }
    },
  });
  kit.field('code').focus();
  return kit;
}

// --- e-mail and password change ---------------------------------------------------------------

export function openEmailChange() {
  const kit = accountSheet({
    icon: 'envelope',
    title: 'Change Email',
    lead: 'Enter the new email address you want to use for your Quobex account.',
    body: html`<div class="input-card">${inputRow({ name: 'email', label: 'New Email', kind: 'email', glyph: 'envelope', placeholder: kEmailPlaceholder })}</div>`,
    buttons: html`${button('submit', 'Update Email', 'btn btn-primary', 'envelope')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'cancel') {
        closeDialog();
      } else if (value === 'submit') {
        const typed = kit.value('email').trim();
        if (!emailValid(typed)) {
          kit.error('Enter a valid email address.');
          return;
        }
        const done = await submit(kit, 'Updating...', () => call('UpdateAccountEmail', { email: typed }));
        if (!done.ok) return;
        setAccount(done.value);
        closeDialog();
        renderFull();
        await messageDialog('Your account email has been changed.', 'Email Updated');
      }
    },
  });
  kit.field('email').focus();
  return kit;
}

export function openPasswordChange() {
  const kit = accountSheet({
    icon: 'key',
    title: 'Change Password',
    lead: 'Confirm your current password, then choose a new password with 8 to 200 characters.',
    body: html`<div class="input-card">${inputRow({ name: 'current', label: 'Current Password', kind: 'password', glyph: 'key' })}
      ${inputRow({ name: 'password', label: 'New Password', kind: 'password', glyph: 'key' })}
      ${inputRow({ name: 'confirm', label: 'Confirm New Password', kind: 'password', glyph: 'key' })}</div>`,
    buttons: html`${button('submit', 'Update Password', 'btn btn-primary', 'key')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'cancel') {
        closeDialog();
        return;
      }
      if (value !== 'submit') return;
      const currentPassword = kit.value('current');
      const newPassword = kit.value('password');
      const problem = passwordChangeProblem({ current: currentPassword, password: newPassword, confirm: kit.value('confirm') });
      if (problem) {
        kit.error(problem);
        return;
      }
      closeDialog();
      await changePassword(currentPassword, newPassword);
    },
  });
  kit.field('current').focus();
  return kit;
}

async function changePassword(currentPassword, newPassword) {
  const go = await confirmDialog(
    'You will be signed out of your account on this device and any other device or host using this account. Log back in with the new password. Continue?',
    { title: 'Changing your password signs you out', confirmLabel: 'Continue' },
  );
  if (!go) return;
  const held = await holdToConfirm({
    title: 'Are you sure?',
    message: 'This cannot be undone. Once your password is changed, you must use the new password to sign back in.',
    label: 'Hold to Change Password',
    workingLabel: 'Changing password...',
  });
  if (!held) return;
  const ok = await withBusy('Changing password...', async () =>
    setAccount(await call('UpdateAccountPassword', { currentPassword, newPassword })),
  );
  if (!ok) return;
  renderFull();
  await messageDialog('Your account password has been changed. Sign in again with your new password.', 'Password Updated');
}

// --- refresh and log-out ----------------------------------------------------------------------

export async function refreshAccount() {
  const ok = await withBusy('Refreshing account status...', async () => setAccount(await call('RefreshAccount')));
  if (!ok) return;
  renderFull();
  await messageDialog('Your account status and profile are up to date.', 'Account Refreshed');
}

export async function logout() {
  const wording = logoutWording(state.data?.cloud);
  const held = await holdToConfirm({
    title: wording.title,
    message: wording.message,
    label: 'Hold to Log Out',
    workingLabel: wording.workingLabel,
  });
  if (!held) return;
  const ok = await withBusy(wording.busy, async () => setAccount(await call('LogoutAccount')));
  if (!ok) return;
  renderFull();
  await messageDialog(wording.done, 'Logged Out');
}

// --- account deletion -------------------------------------------------------------------------

export function openDeletion() {
  // Counted from 0 each time the sheet opens; gone with the sheet.
  let failures = 0;
  const kit = accountSheet({
    icon: 'warning',
    tone: 'purple',
    title: 'Delete Account?',
    lead: 'Enter your current password to continue. Your local hosts, commands, sensors, history, and settings on this device will not be deleted.',
    body: html`<div class="input-card">${inputRow({ name: 'password', label: 'Current password', kind: 'password', glyph: 'key', toggleLabel: 'password' })}</div>`,
    buttons: html`${button('forgot', 'Forgot Password?', 'btn btn-link')}${button('submit', 'Continue', 'btn btn-primary')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: (value) => {
      if (value === 'cancel') closeDialog();
      else if (value === 'forgot') openPasswordReset(userEmail(), { deletion: true });
      else if (value === 'submit') verify();
    },
  });
  const field = kit.field('password');
  const forgot = kit.sheet.querySelector('[data-value="forgot"]');
  forgot.hidden = true;
  field.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    verify();
  });
  let verifying = false;
  async function verify() {
    if (verifying) return;
    const password = field.value;
    if (password === '') {
      kit.error('Enter your current password.');
      field.focus();
      return;
    }
    verifying = true;
    try {
      await kit.working(primaryOf(kit), 'Verifying...', () => call('VerifyAccountDeletionPassword', password));
    } catch (error) {
      const outcome = deletionFailure(failures, error);
      failures = outcome.failures;
      kit.error(outcome.line);
      forgot.hidden = !outcome.showForgot;
      field.value = '';
      field.focus();
      return;
    } finally {
      verifying = false;
    }
    openDeletionHold(password);
  }
  field.focus();
  return kit;
}

function openDeletionHold(password) {
  const kit = accountSheet({
    icon: 'warning',
    tone: 'purple',
    title: 'Are you absolutely sure?',
    lead: 'Are you absolutely sure? This cannot be undone. You will lose access to any Windows, Linux, or direct downloaded hosts, and will not be able to add any more in future.',
    body: holdMarkup('Hold to Delete Account'),
    buttons: button('cancel', 'Cancel', 'btn btn-plain'),
    initial: 'cancel',
    onAct: (value) => {
      if (value !== 'cancel') return;
      control.stop();
      closeDialog();
      renderFull();
    },
  });
  const control = holdControl(kit.sheet, {
    restHint: 'Hold for 2 seconds',
    onHeld: async ({ hint }) => {
      hint.textContent = 'Deleting...';
      closeDialog();
      const ok = await withBusy('Deleting account...', async () =>
        setAccount(await call('DeleteAccount', { password, reason: 'user_requested' })),
      );
      if (!ok) return;
      renderFull();
      await messageDialog('Account deleted. You can continue using Quobex locally.', 'Account Deleted');
    },
  });
  return kit;
}
