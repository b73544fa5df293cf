// The one toast on screen: numbered, replaced by the next, dismissed by its timer (10 s for
// errors, 5 s otherwise), its close button or a click on its body.
import { state } from '../state/state.js';
import { toastDuration } from '../logic/rules.js';
import { html } from '../logic/html.js';
import { defineAction } from './actions.js';
import { refreshStatus } from './render.js';
import { icon } from './icons.js';

let nextToastId = 1;
let dismissTimer = 0;
let removeTimer = 0;
let enterFrame = 0;

function clearTimers() {
  clearTimeout(dismissTimer);
  clearTimeout(removeTimer);
  cancelAnimationFrame(enterFrame);
}

export function showToast(title, detail = '', tone = 'success') {
  clearTimers();
  const toast = {
    id: nextToastId++,
    title: String(title ?? ''),
    detail: String(detail ?? ''),
    tone: tone === 'error' ? 'error' : 'success',
    closing: false,
    entered: false,
  };
  state.hostMessage = toast;
  refreshStatus();
  enterFrame = requestAnimationFrame(() => {
    if (state.hostMessage !== toast) return;
    toast.entered = true;
    document.querySelector(`[data-toast-id="${toast.id}"]`)?.classList.add('visible');
  });
  dismissTimer = setTimeout(() => dismissToast(toast.id), toastDuration(toast.tone));
  return toast.id;
}

export function dismissToast(id = state.hostMessage?.id) {
  const toast = state.hostMessage;
  if (!toast || toast.id !== id || toast.closing) return;
  clearTimeout(dismissTimer);
  toast.closing = true;
  document.querySelector(`[data-toast-id="${toast.id}"]`)?.classList.add('closing');
  removeTimer = setTimeout(() => {
    if (state.hostMessage !== toast) return;
    state.hostMessage = null;
    refreshStatus();
  }, 200);
}

export function toastHtml(toast) {
  if (!toast) return '';
  const error = toast.tone === 'error';
  const classes = ['banner', 'toast', error ? 'tone-error' : 'tone-success'];
  if (toast.entered) classes.push('visible');
  if (toast.closing) classes.push('closing');
  return html`<div class="${classes.join(' ')}" data-toast-id="${toast.id}" role="${error ? 'alert' : 'status'}" data-body-act="toast-dismiss">
    <span class="banner-icon" aria-hidden="true">${error ? '!' : icon('check')}</span>
    <div class="banner-text"><div class="banner-title">${toast.title}</div>${
      toast.detail ? html`<div class="banner-detail">${toast.detail}</div>` : ''
    }</div>
    <button type="button" class="banner-close" data-act="toast-dismiss" aria-label="Dismiss">${icon('close')}</button>
  </div>`;
}

defineAction('toast-dismiss', () => dismissToast());
