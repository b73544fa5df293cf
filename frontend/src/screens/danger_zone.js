// The Danger Zone panel of Settings and the sheets that lead from it to the erase of every local
// data item and the quit: the overview with its backup, the account password check, and the
// final hold, which stays open so that a failed erase can be retried.
import { state } from '../state/state.js';
import { html } from '../logic/html.js';
import { hostLine } from '../logic/rules.js';
import { call, errorText } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { closeDialog, messageDialog } from '../kit/dialogs.js';
import { openExportDialog } from './transfer_dialog.js';
import { accountSheet, button, holdControl, holdMarkup, inputRow } from '../kit/sheet_kit.js';

export function panelHtml() {
  return html`<section class="panel span-2 panel-danger" data-panel="danger-zone"><h3 class="panel-title">Danger Zone</h3>
    <p class="note">Permanently remove this host's commands, sensors, schedules, settings, API keys, trusted devices, installation identifier and account sign-in, then quit Quobex.</p>
    <div class="actions actions-start"><button type="button" class="btn btn-danger" data-act="eraseLocalData">Erase All Local Data and Quit...</button></div></section>`;
}

const kRetryHint = 'Hold continuously for 2 seconds to retry';
const kAskAgain = 'verify your account password again';

function hostKind() {
  return hostLine(state.data?.diagnostics?.os, navigator.platform).replace(/ Host$/, '');
}

export function openEraseOverview() {
  const kit = accountSheet({
    icon: 'warning',
    tone: 'red',
    title: 'Erase All Local Data From This Host?',
    lead: `This permanently removes all Quobex data stored on this ${hostKind()} host, including:`,
    body: html`<ul class="erase-list"><li>Commands, sensors, schedules and run history</li><li>Server settings, API keys and trusted-device approvals</li>
      <li>Account sign-in, cached account name and avatar</li><li>Preferences, local identifiers and application caches</li></ul>
      <p class="erase-warning">This cannot be undone. Quobex will quit immediately. Opening it again will behave like a brand-new installation.</p>
      <p class="note">Your online Quobex account is not deleted, and the installed application remains on this computer.</p>`,
    buttons: html`${button('backup', 'Backup Commands & Sensors')}${button('cancel', 'Cancel', 'btn btn-plain')}${button('continue', "I'm Sure - Continue", 'btn btn-danger')}`,
    initial: 'cancel',
    onAct: async (value) => {
      const pressed = kit.sheet.querySelector(`[data-value="${value}"]`);
      if (value === 'cancel') {
        closeDialog();
      } else if (value === 'backup') {
        pressed.disabled = true;
        try {
          openExportDialog(() => openEraseOverview());
        } catch (error) {
          await messageDialog(errorText(error), 'Backup Could Not Be Opened');
          openEraseOverview();
        }
      } else if (value === 'continue') {
        pressed.disabled = true;
        kit.sheet.setAttribute('aria-busy', 'true');
        let needed;
        try {
          needed = Boolean(await call('RequiresLocalDataErasePassword'));
        } catch (error) {
          await messageDialog(errorText(error), 'Saved Account Session Could Not Be Verified');
          openEraseOverview();
          return;
        }
        if (needed) openErasePassword();
        else openEraseFinal();
      }
    },
  });
  return kit;
}

export function openErasePassword() {
  const email = String(state.data?.account?.user?.email ?? '') || 'the signed-in account';
  const kit = accountSheet({
    icon: 'lock',
    title: 'Verify Your Account Password',
    lead: `You are currently signed in as ${email}. Enter the current account password before continuing. This verifies your identity; it does not delete the online account.`,
    body: html`<div class="input-card">${inputRow({ name: 'password', label: 'Current password', kind: 'password', glyph: 'key' })}</div>`,
    buttons: html`${button('submit', 'Verify and Continue', 'btn btn-danger')}${button('cancel', 'Cancel', 'btn btn-plain')}`,
    onAct: async (value) => {
      if (value === 'cancel') {
        closeDialog();
        return;
      }
      if (value !== 'submit') return;
      const password = kit.value('password');
      if (password === '') {
        kit.error('Enter your current account password.');
        return;
      }
      try {
        await kit.working(kit.sheet.querySelector('[data-value="submit"]'), 'Verifying...', () =>
          call('VerifyLocalDataErasePassword', password),
        );
      } catch (error) {
        kit.error(errorText(error));
        return;
      }
      openEraseFinal();
    },
  });
  kit.field('password').focus();
  return kit;
}

export function openEraseFinal() {
  const kit = accountSheet({
    icon: 'warning',
    tone: 'red',
    title: 'Are you absolutely sure?',
    lead: 'Holding the button will permanently erase every Quobex command, sensor, schedule, setting, API key, trusted device, local identifier and saved account session from this host.',
    body: html`<p class="erase-warning">This cannot be undone. Your online Quobex account remains.</p>${holdMarkup('Hold to Erase Everything')}`,
    buttons: button('cancel', 'Cancel', 'btn btn-plain'),
    initial: 'cancel',
    onAct: (value) => {
      if (value !== 'cancel') return;
      control.stop();
      closeDialog();
    },
  });
  const control = holdControl(kit.sheet, {
    restHint: 'Hold continuously for 2 seconds',
    onHeld: async ({ hint, hold }) => {
      hint.textContent = 'Erasing local data and quitting...';
      hold.disabled = true;
      kit.hideError();
      // Escape closes nothing while the erase runs.
      kit.sheet.setAttribute('aria-busy', 'true');
      try {
        await call('EraseAllLocalDataAndQuit');
      } catch (error) {
        kit.sheet.removeAttribute('aria-busy');
        const text = errorText(error);
        if (text.includes(kAskAgain)) {
          openErasePassword();
          return;
        }
        control.rearm(kRetryHint);
        kit.error(`Erase incomplete. Some data may already have been removed. ${text}`);
      }
      // On success the host quits the application.
    },
  });
  return kit;
}

defineAction('eraseLocalData', () => openEraseOverview());
