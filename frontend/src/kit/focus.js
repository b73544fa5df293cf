// The keyboard focus by identity: a control is known by its action and row attributes rather than
// by its element, so that the focus (with its caret and scroll offset) finds the control again
// after a render drew it anew, and a dialog's opener can be found after the page behind changed.
// Also what counts as a control that takes the focus, and which of them the Tab key reaches.

// The attributes that say which control (or which row, panel or screen) an element is.
const kIdentity = [
  'data-act',
  'data-value',
  'data-tab',
  'data-role',
  'data-field',
  'data-id',
  'data-index',
  'data-device-id',
  'data-approval-id',
  'data-device-row',
  'data-cloud-row',
  'data-reveal',
  'data-panel',
  'data-scroll-key',
  'id',
];
// How far up the fallbacks go: the control, then the row, table, panel or screen around it.
const kChainLength = 4;

const kFocusable = 'button, input, select, textarea, a[href], [tabindex]';

function selectorOf(element) {
  let selector = '';
  for (const name of kIdentity) {
    const value = element.getAttribute(name);
    if (value !== null) selector += `[${name}="${CSS.escape(value)}"]`;
  }
  return selector ? element.localName + selector : '';
}

// The element and the identities of it and of the nearest ancestors that have one; the element's
// own identity also notes its place among the elements that share it (a toolbar's Settings and
// the table's Settings name the same action).
function chainOf(element) {
  const chain = [];
  for (let at = element; at && at !== document.body && chain.length < kChainLength; at = at.parentElement) {
    const selector = selectorOf(at);
    if (!selector) continue;
    const index = chain.length === 0 && at === element ? [...document.querySelectorAll(selector)].indexOf(element) : 0;
    chain.push({ selector, index: Math.max(0, index), self: at === element });
  }
  return chain;
}

function caretOf(element) {
  try {
    if (typeof element.selectionStart === 'number') return [element.selectionStart, element.selectionEnd, element.selectionDirection];
  } catch {
    // Fields without a caret (numbers, e-mail addresses) have none to keep.
  }
  return null;
}

// Whether element can take the focus now: enabled, shown, not behind a dialog.
export function canFocus(element) {
  if (!element?.isConnected || !element.matches(kFocusable) || element.disabled) return false;
  if (element.closest('[inert], [hidden]')) return false;
  return element.getClientRects().length > 0;
}

// The controls of container that Tab reaches, in order.
export function tabStops(container) {
  return [...container.querySelectorAll(kFocusable)].filter((el) => el.tabIndex >= 0 && canFocus(el));
}

// What has the focus, to be found again; null when nothing has it.
export function captureFocus() {
  const element = document.activeElement;
  if (!element || element === document.body || element === document.documentElement) return null;
  return { element, chain: chainOf(element), caret: caretOf(element), scroll: [element.scrollTop, element.scrollLeft] };
}

function put(target, saved) {
  target.focus({ preventScroll: true });
  if (target !== saved.element && saved.caret && typeof target.setSelectionRange === 'function') {
    try {
      target.setSelectionRange(...saved.caret);
    } catch {
      // A field that took another type keeps its own caret.
    }
  }
  if (target !== saved.element) [target.scrollTop, target.scrollLeft] = saved.scroll;
}

// Gives the focus back to what captureFocus saw, unless something else has taken it meanwhile:
// the same element while it can take it, else the control of the same identity, else the first
// stop of the row, table, panel or screen it stood in. Gives whether the focus is there.
export function restoreFocus(saved) {
  if (!saved) return false;
  const active = document.activeElement;
  if (active === saved.element) return true;
  if (active && active !== document.body && active !== document.documentElement) return false;
  if (canFocus(saved.element)) {
    put(saved.element, saved);
    return true;
  }
  for (const { selector, index, self } of saved.chain) {
    const found = document.querySelectorAll(selector);
    const match = found[index] ?? found[0];
    if (!match) continue;
    // A control that cannot take the focus now (disabled) hands over to what stands around it.
    const target = canFocus(match) ? match : self ? null : tabStops(match)[0];
    if (target) {
      put(target, saved);
      return true;
    }
  }
  return false;
}

const holdsNothing = (element) => !element || element === document.body || element === document.documentElement;

// Where Tab (Shift+Tab when backwards) goes when the engine's own order would leave stops: round
// to the first (the last) stop. Null while the engine's order stays among them. Left to itself,
// the engine hands the focus to whatever surrounds the page, which in the window is nothing.
export function tabWrapTarget(stops, backwards) {
  if (stops.length === 0) return null;
  const active = document.activeElement;
  const at = stops.indexOf(active);
  if (at >= 0) {
    if (backwards ? at > 0 : at < stops.length - 1) return null;
  } else if (!holdsNothing(active)) {
    // A control outside the order (a heading, a sheet) with stops on the side Tab goes.
    const after = (stop) => Boolean(active.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING);
    const before = (stop) => !after(stop) && !active.contains(stop);
    if (stops.some(backwards ? before : after)) return null;
  }
  return backwards ? stops.at(-1) : stops[0];
}

// Gives the focus to the view on screen when nothing holds it (or, with force, whatever holds it):
// the view's heading when it takes the focus (tabindex="-1"), else its first control, else the
// first control of the shell around it. A keyboard user then goes on from there, and a screen
// reader says where they are. Gives whether the focus is in the view or the shell.
export function landFocus({ force = false } = {}) {
  if (!force && !holdsNothing(document.activeElement)) return false;
  const shell = document.querySelector('[data-role="shell"]');
  const view = shell?.querySelector('[data-role="content"]');
  if (!shell || shell.inert) return false;
  const heading = view?.querySelector('h1[tabindex="-1"], h2[tabindex="-1"]');
  const target = [heading, view && tabStops(view)[0], tabStops(shell)[0]].find((c) => c && canFocus(c));
  target?.focus();
  return Boolean(target);
}
