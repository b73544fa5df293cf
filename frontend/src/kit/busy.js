// The busy mask around an action: shown while the work runs (over dialogs too); a failure shows
// as an error toast with the given title, or else in a message dialog.
import { state } from '../state/state.js';
import { errorText } from '../state/bridge.js';
import { renderFull } from './render.js';
import { showToast } from './toast.js';
import { messageDialog } from './dialogs.js';

// Gives true when the work succeeded (the caller renders), false when it failed.
export async function withBusy(message, work, errorTitle = '') {
  state.loadingMessage = String(message ?? '');
  renderFull();
  try {
    await work();
  } catch (error) {
    state.loadingMessage = '';
    renderFull();
    if (errorTitle) showToast(errorTitle, errorText(error), 'error');
    else await messageDialog(errorText(error));
    return false;
  }
  // The caller renders what the work changed; the mask goes at once.
  state.loadingMessage = '';
  document.querySelector('[data-role="busy-mask"]')?.remove();
  return true;
}
