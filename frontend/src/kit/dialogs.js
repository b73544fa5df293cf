// The dialog host holds at most one dialog. Opening replaces what was there, except that the
// parameters prompt sets the earlier dialog aside and puts it back when it ends. While the host
// holds something, the page behind is inert and the keyboard stays in the dialog: the focus moves
// into it, Tab and Shift+Tab go round its controls, Escape presses its [data-escape] button, and
// once the host is empty the focus goes back to the control that opened the first dialog, or,
// when there was none or it is gone, to the view on screen. Without a dialog, Tab and Shift+Tab go
// round the page's own controls.
import { state } from '../state/state.js';
import { html } from '../logic/html.js';
import { countdownText, rateLimitSeconds } from '../logic/rules.js';
import { defineAction } from './actions.js';
import { getModalHost, setBehindInert } from './render.js';
import { canFocus, captureFocus, landFocus, restoreFocus, tabStops, tabWrapTarget } from './focus.js';
import { hideTooltip } from './tooltip.js';
import { hooks } from '../state/hooks.js';

// The open dialog's answer to its buttons: dialogAct(value) for data-act="dialog".
let current = null;
// The focus from before the first of the dialogs that followed each other in the host.
let opener = null;

export function dialogIsOpen() {
  return state.modalOpen || getModalHost().childElementCount > 0;
}

// Where the focus goes in what the host shows: focus when given, else its [data-autofocus]
// control, its primary button, its first control, or the sheet itself.
function focusInto(host, focus) {
  const candidates = [
    focus,
    host.querySelector('[data-autofocus]'),
    host.querySelector('.btn-primary'),
    tabStops(host)[0],
    host.querySelector('[role="dialog"]'),
  ];
  candidates.find((c) => c && canFocus(c))?.focus();
}

// Runs after every change of the host's content: opened, replaced, put back or emptied.
export function dialogHostChanged(focus = null) {
  const host = getModalHost();
  if (host.childElementCount > 0) {
    if (!opener) {
      const saved = captureFocus();
      opener = saved && !host.contains(saved.element) ? saved : null;
    }
    setBehindInert(true);
    hideTooltip();
    if (focus || !host.contains(document.activeElement)) focusInto(host, focus);
    return;
  }
  setBehindInert(false);
  const saved = opener;
  opener = null;
  if (!restoreFocus(saved)) landFocus();
}

// Marks the dialog button whose data-value is value with data-<mark>.
function markButton(sheet, value, mark) {
  if (value) sheet.querySelector(`[data-act="dialog"][data-value="${value}"]`)?.setAttribute(`data-${mark}`, '');
}

// A sheet is a column: its head, a body that scrolls when the window is too short for it, and
// its button row (with what follows it, such as the editor's result box) below the body, never
// over it. The content is given flat; the sheet's own first heading block is the head and its
// last top-level button row starts the foot.
const kHeads = '.dialog-head, .account-head, .approval-head';
const kButtonRows = '.actions, .account-buttons';
function arrange(sheet) {
  const parts = [...sheet.children];
  const head = parts[0]?.matches(kHeads) ? parts.shift() : null;
  const footAt = parts.findLastIndex((e) => e.matches(kButtonRows));
  const body = document.createElement('div');
  body.className = 'sheet-body';
  body.dataset.role = 'sheet-body';
  body.append(...(footAt < 0 ? parts : parts.slice(0, footAt)));
  const foot = footAt < 0 ? null : document.createElement('div');
  if (foot) {
    foot.className = 'sheet-foot';
    foot.append(...parts.slice(footAt));
  }
  sheet.replaceChildren(...[head, body, foot].filter(Boolean));
  return body;
}

// A body that scrolls with no control in it (a long run output) is a stop of its own, so that
// the keyboard can scroll it; one that fits, or that holds controls, is not.
function keepBodyReachable(sheet, body) {
  const update = () => {
    const needsStop = body.scrollHeight > body.clientHeight + 1 && tabStops(body).length === 0;
    if (needsStop === body.hasAttribute('tabindex')) return;
    if (needsStop) {
      body.tabIndex = 0;
      body.setAttribute('role', 'region');
      body.setAttribute('aria-labelledby', sheet.getAttribute('aria-labelledby') ?? '');
      if (!body.getAttribute('aria-labelledby')) body.setAttribute('aria-label', sheet.getAttribute('aria-label') ?? '');
    } else {
      for (const name of ['tabindex', 'role', 'aria-labelledby', 'aria-label']) body.removeAttribute(name);
    }
  };
  update();
  if (typeof ResizeObserver === 'function') new ResizeObserver(update).observe(body);
}

// What a screen reader hears on opening: the title names the dialog; the lead lines, messages
// and details describe it.
const kDescribers = ':scope > .sheet-body > .dialog-message, :scope > .sheet-body > .dialog-detail, .account-lead, .dialog-sub, .approval-name';
let dialogCount = 0;
function nameAndDescribe(sheet, label) {
  dialogCount += 1;
  const title = sheet.querySelector('.dialog-title');
  if (title) {
    title.id ||= `dialog-${dialogCount}-title`;
    sheet.setAttribute('aria-labelledby', title.id);
  } else {
    sheet.setAttribute('aria-label', label);
  }
  const lines = [...sheet.querySelectorAll(kDescribers)];
  lines.forEach((line, i) => {
    line.id ||= `dialog-${dialogCount}-text-${i}`;
  });
  if (lines.length) sheet.setAttribute('aria-describedby', lines.map((l) => l.id).join(' '));
}

// kind: "default", "compact", "dialog", "account" or "library". label: the name when the content
// has no title. initial: the data-value of the button that takes the focus ("sheet" for the
// sheet itself), else the primary button; escape: the data-value of the button that Escape
// presses (none: Escape leaves the dialog open).
export function openDialog(content, { kind = 'default', onAct = null, label = '', initial = '', escape = 'cancel' } = {}) {
  const host = getModalHost();
  state.modalOpen = true;
  current = { onAct };
  host.innerHTML = String(
    html`<div class="overlay" data-role="overlay"><div class="sheet sheet-${kind}" role="dialog" aria-modal="true" tabindex="-1">${content}</div></div>`,
  );
  const sheet = host.querySelector('.sheet');
  const body = arrange(sheet);
  nameAndDescribe(sheet, label);
  if (initial === 'sheet') sheet.setAttribute('data-autofocus', '');
  else markButton(sheet, initial, 'autofocus');
  markButton(sheet, escape, 'escape');
  dialogHostChanged();
  keepBodyReachable(sheet, body);
  return sheet;
}

export function closeDialog({ skipQueue = false } = {}) {
  state.modalOpen = false;
  current = null;
  getModalHost().replaceChildren();
  dialogHostChanged();
  if (!skipQueue) setTimeout(() => hooks.checkApprovalQueue(), 0);
}

// WebKitGTK names Shift+Tab (the keyboard's ISO_Left_Tab) "Unidentified", with the code "Tab":
// read by its key alone, Shift+Tab would leave the dialog for the window around the page.
const isTab = (event) => event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;

// The keyboard while the host holds something. Escape never reaches the page behind; it presses
// the dialog's [data-escape] button unless the dialog is at work (aria-busy, a disabled button).
// Tab and Shift+Tab go round the dialog's controls, or without one round the page's.
function onDialogKey(event) {
  const host = getModalHost();
  if (!host || event.defaultPrevented) return;
  const open = host.childElementCount > 0;
  if (event.key === 'Escape' && open) {
    event.preventDefault();
    const button = host.querySelector('[data-escape]');
    if (button && canFocus(button) && !button.closest('[aria-busy="true"]')) button.click();
  } else if (isTab(event) && !event.altKey && !event.ctrlKey && !event.metaKey) {
    const scope = open ? host : document.querySelector('[data-role="shell"]');
    const target = scope ? tabWrapTarget(tabStops(scope), event.shiftKey) : null;
    if (!target) return;
    event.preventDefault();
    target.focus();
  }
}

// No key acts while the busy mask is up: what it covers waits for the work to end.
function swallowWhileBusy(event) {
  if (!state.loadingMessage) return;
  event.preventDefault();
  event.stopImmediatePropagation();
}

// Space and Enter press a button only where their press began: a key held down on one control
// repeats its press, and is released, wherever the focus went meanwhile (a dialog that a held
// button opened), and neither the repeats nor the release may press anything there. A press is a
// repeat only when its event says so and its first press was seen here. The page may never see a
// release: a file chooser or another window takes it, and the engine then calls the next press of
// that key a repeat. So a press whose release was not seen is forgotten whenever the page loses or
// regains the keyboard (forgetPresses), and the next press of that key is a press of its own.
const kPressKeys = new Set([' ', 'Spacebar', 'Enter']);
const pressedOn = new Map();
function guardPress(event) {
  const key = event.key === 'Spacebar' ? ' ' : event.key;
  if (!kPressKeys.has(key)) return;
  if (event.type === 'keydown' && (!event.repeat || !pressedOn.has(key))) {
    pressedOn.set(key, event.target);
    return;
  }
  const origin = pressedOn.get(key);
  if (event.type === 'keyup') pressedOn.delete(key);
  if (origin === event.target) return;
  event.preventDefault();
  event.stopImmediatePropagation();
}

// Called when the keyboard went elsewhere and came back: the page's window lost or took the
// focus, was hidden or shown, or a native dialog (a file chooser) had it.
export function forgetPresses() {
  pressedOn.clear();
}

export function installDialogKeys() {
  for (const type of ['keydown', 'keyup']) window.addEventListener(type, guardPress, true);
  for (const type of ['blur', 'focus']) window.addEventListener(type, forgetPresses);
  document.addEventListener('visibilitychange', forgetPresses);
  document.addEventListener('keydown', onDialogKey);
  for (const type of ['keydown', 'keypress', 'keyup']) document.addEventListener(type, swallowWhileBusy, true);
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
        escape: 'ok',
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

// The focus starts on Cancel: every confirmation of the page guards a removal or a sign-out, so a
// second Enter meant for something else confirms nothing. detail: a line under the message that
// says what the confirmation is about (the item a removal removes), seen and heard with it.
export function confirmDialog(message, { title = 'Quobex', confirmLabel = 'OK', destructive = false, detail = '' } = {}) {
  return new Promise((resolve) => {
    openDialog(
      html`${header('?', title)}<p class="dialog-message">${String(message ?? '')}</p>${
        detail ? html`<p class="dialog-detail" data-role="dialog-detail">${String(detail)}</p>` : ''
      }
        <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
        <button type="button" class="btn ${destructive ? 'btn-danger' : 'btn-primary'}" data-act="dialog" data-value="confirm">${confirmLabel}</button></div>`,
      {
        kind: 'dialog',
        label: title,
        initial: 'cancel',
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
  const asideFocus = host.contains(document.activeElement) ? document.activeElement : null;
  const hadDialog = asideNodes.length > 0;
  return new Promise((resolve) => {
    const finish = (value) => {
      if (hadDialog) {
        host.replaceChildren(...asideNodes);
        current = asideCurrent;
        state.modalOpen = true;
        dialogHostChanged(asideFocus);
      } else {
        closeDialog();
      }
      resolve(value);
    };
    host.replaceChildren();
    const sheet = openDialog(
      html`${header('>_', title)}<p class="dialog-message">${String(message ?? '')}</p>
        <label role="presentation" class="field"><span class="field-label">Parameters</span><input type="text" class="input" data-role="parameters" autocomplete="off" autocapitalize="off" spellcheck="false"></label>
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
      if (event.key !== 'Enter') return;
      event.preventDefault();
      finish(input.value);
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

// A hold button inside a sheet: held for 2 s (by the pointer, or by Space or Enter while it has the
// focus) it calls onHeld and stays as it is until rearm().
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
  const begin = () => {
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
  };
  hold.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    begin();
  });
  const kHoldKeys = new Set([' ', 'Enter']);
  hold.addEventListener('keydown', (event) => {
    if (!kHoldKeys.has(event.key)) return;
    event.preventDefault();
    if (!event.repeat) begin();
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave', 'keyup', 'blur']) {
    hold.addEventListener(type, (event) => {
      if (type === 'keyup' && !kHoldKeys.has(event.key)) return;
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
        initial: 'cancel',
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

