// The dialog host holds at most one dialog. Opening replaces what was there, except that the
// parameters prompt sets the earlier dialog aside and puts it back when it ends.
import { state } from '../state/state.js';
import { html } from '../logic/html.js';
import { countdownText, rateLimitSeconds } from '../logic/rules.js';
import { defineAction } from './actions.js';
import { getModalHost } from './render.js';
import { hooks } from '../state/hooks.js';

// The open dialog's answer to its buttons: dialogAct(value) for data-act="dialog".
let current = null;

export function dialogIsOpen() {
  return state.modalOpen || getModalHost().childElementCount > 0;
}

// kind: "default", "compact", "dialog", "account" or "library".
export function openDialog(content, { kind = 'default', onAct = null, label = '' } = {}) {
  const host = getModalHost();
  state.modalOpen = true;
  current = { onAct };
  host.innerHTML = String(
    html`<div class="overlay" data-role="overlay"><div class="sheet sheet-${kind}" role="dialog" aria-modal="true" aria-label="${label}">${content}</div></div>`,
  );
  return host.querySelector('.sheet');
}

export function closeDialog({ skipQueue = false } = {}) {
  state.modalOpen = false;
  current = null;
  getModalHost().replaceChildren();
  if (!skipQueue) setTimeout(() => hooks.checkApprovalQueue(), 0);
}

defineAction('dialog', (button) => current?.onAct?.(button.dataset.value));

function header(icon, title, tone = '') {
  return html`<div class="dialog-head"><span class="dialog-icon${tone}" aria-hidden="true">${icon}</span><h2 class="dialog-title">${title}</h2></div>`;
}

export function messageDialog(message, title = 'Quobex') {
  const text = String(message ?? '');
  let seconds = rateLimitSeconds(text);
  return new Promise((resolve) => {
    let timer = 0;
    const stop = () => clearInterval(timer);
    const body = seconds === null ? text : countdownText(seconds);
    const sheet = openDialog(
      html`${header('i', title)}<p class="dialog-message" data-role="dialog-message">${body}</p>
        <div class="actions"><button type="button" class="btn btn-primary" data-act="dialog" data-value="ok">OK</button></div>`,
      {
        kind: 'dialog',
        label: title,
        onAct: () => {
          stop();
          closeDialog();
          resolve();
        },
      },
    );
    if (seconds !== null && seconds > 0) {
      const line = sheet.querySelector('[data-role="dialog-message"]');
      timer = setInterval(() => {
        seconds -= 1;
        line.textContent = countdownText(seconds);
        if (seconds <= 0) stop();
      }, 1000);
    }
  });
}

export function confirmDialog(message, { title = 'Quobex', confirmLabel = 'OK', destructive = false } = {}) {
  return new Promise((resolve) => {
    openDialog(
      html`${header('?', title)}<p class="dialog-message">${String(message ?? '')}</p>
        <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
        <button type="button" class="btn ${destructive ? 'btn-danger' : 'btn-primary'}" data-act="dialog" data-value="confirm">${confirmLabel}</button></div>`,
      {
        kind: 'dialog',
        label: title,
        onAct: (value) => {
          closeDialog();
          resolve(value === 'confirm');
        },
      },
    );
  });
}

// Resolves the text as typed, or null when cancelled.
export function parametersPrompt(message, { title = 'Quobex', confirmLabel = 'OK' } = {}) {
  const host = getModalHost();
  const asideNodes = [...host.childNodes];
  const asideCurrent = current;
  const hadDialog = asideNodes.length > 0;
  return new Promise((resolve) => {
    const finish = (value) => {
      if (hadDialog) {
        host.replaceChildren(...asideNodes);
        current = asideCurrent;
        state.modalOpen = true;
      } else {
        closeDialog();
      }
      resolve(value);
    };
    host.replaceChildren();
    const sheet = openDialog(
      html`${header('>_', title)}<p class="dialog-message">${String(message ?? '')}</p>
        <label class="field"><span class="field-label">Parameters</span><input type="text" class="input" data-role="parameters" autocomplete="off" autocapitalize="off" spellcheck="false"></label>
        <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
        <button type="button" class="btn btn-primary" data-act="dialog" data-value="confirm">${confirmLabel}</button></div>`,
      {
        kind: 'dialog',
        label: title,
        onAct: (value) => finish(value === 'confirm' ? input.value : null),
      },
    );
    const input = sheet.querySelector('[data-role="parameters"]');
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        finish(input.value);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(null);
      }
    });
    input.focus();
  });
}

// The parameters for a run of command: "" without a prompt when it takes none; null when the
// user cancelled (the run is abandoned).
export function commandParameterPrompt(command) {
  if (!command?.allowParameters) return Promise.resolve('');
  const name = String(command.name ?? '').trim() || 'command';
  return parametersPrompt(`Enter parameters for ${name}. Leave blank to send none.`, {
    title: 'Command Parameters',
    confirmLabel: 'Continue',
  });
}

const kHoldMs = 2000;

// A hold button inside a sheet: held for 2 s it calls onHeld and stays as it is until rearm().
export function holdControl(sheet, { restHint, onHeld }) {
  const hold = sheet.querySelector('[data-role="hold"]');
  const bar = sheet.querySelector('[data-role="hold-bar"]');
  const hint = sheet.querySelector('[data-role="hold-hint"]');
  let rest = restHint;
  let startedAt = 0;
  let timer = 0;
  let frame = 0;
  let done = false;
  const setProgress = (fraction) => {
    bar.style.width = `${Math.min(100, fraction * 100)}%`;
  };
  const reset = () => {
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    startedAt = 0;
    setProgress(0);
    hint.textContent = rest;
  };
  const tick = () => {
    if (!startedAt || done) return;
    const fraction = Math.min(1, (Date.now() - startedAt) / kHoldMs);
    setProgress(fraction);
    hint.textContent = `Holding... ${Math.floor(fraction * 100)}%`;
    frame = requestAnimationFrame(tick);
  };
  hold.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    if (done || hold.disabled) return;
    reset();
    startedAt = Date.now();
    timer = setTimeout(() => {
      done = true;
      cancelAnimationFrame(frame);
      setProgress(1);
      onHeld({ hint, hold });
    }, kHoldMs);
    frame = requestAnimationFrame(tick);
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
    hold.addEventListener(type, () => {
      if (!done) reset();
    });
  }
  hint.textContent = rest;
  return {
    // False when the hold had already ended (held or stopped).
    stop() {
      if (done) return false;
      done = true;
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      return true;
    },
    rearm(nextRest) {
      rest = nextRest;
      done = false;
      hold.disabled = false;
      reset();
    },
  };
}

export function holdMarkup(label) {
  return html`<button type="button" class="btn btn-danger hold-button" data-role="hold">${label}<span class="hold-progress" data-role="hold-bar"></span></button>
    <p class="hold-hint" data-role="hold-hint"></p>`;
}

// Resolves true once the button was held for two seconds, false on Cancel.
export function holdToConfirm({
  title = 'Delete Permanently?',
  message = 'This cannot be undone.',
  label = 'Hold to Delete',
  workingLabel = 'Deleting...',
} = {}) {
  return new Promise((resolve) => {
    let control = null;
    const sheet = openDialog(
      html`${header('!', title, ' dialog-icon-warning')}<p class="dialog-message">${message}</p>
        ${holdMarkup(label)}
        <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button></div>`,
      {
        kind: 'account',
        label: title,
        onAct: () => {
          if (!control.stop()) return;
          closeDialog();
          resolve(false);
        },
      },
    );
    control = holdControl(sheet, {
      restHint: 'Hold continuously for 2 seconds',
      onHeld: ({ hint }) => {
        hint.textContent = workingLabel;
        closeDialog();
        resolve(true);
      },
    });
  });
}

