// The page's own tooltip for buttons with a data-tooltip value or an accessible label, and for
// any other element with a data-tooltip value (check boxes, badges, cut names); their title is
// removed so that the browser's does not show too. Centred above the element with an 8 px gap,
// kept 8 px inside the window, below it when there is no room above.
const kGap = 8;

const kTipped = 'button, [data-tooltip]';

function tipText(target) {
  if (target.disabled || target.getAttribute('aria-disabled') === 'true') return '';
  if (target.dataset.tooltip) return target.dataset.tooltip;
  if (target.tagName !== 'BUTTON') return '';
  if (target.closest('.actions')) return target.textContent.trim();
  return target.getAttribute('aria-label') || '';
}

function element() {
  return document.querySelector('[data-role="tooltip"]');
}

// The control the tooltip shows for, watched while it shows: a tooltip whose control was taken
// out, hidden or disabled goes with it.
let owner = null;
let watcher = null;

function ownerGone() {
  return !owner.isConnected || owner.getClientRects().length === 0 || Boolean(owner.closest('[hidden], [inert]')) || !tipText(owner);
}

export function hideTooltip() {
  owner = null;
  watcher?.disconnect();
  const tip = element();
  if (tip) tip.hidden = true;
}

// A tooltip that would only repeat the text beside it (a button's own words) is not shown for
// the focus: it would cover the text next to the control and say nothing new.
function repeatsText(target, text) {
  return target.textContent.replace(/\s+/g, ' ').trim() === text.trim();
}

export function showTooltip(button, { byFocus = false } = {}) {
  const text = tipText(button);
  const tip = element();
  if (!text || !tip) return;
  if (byFocus && repeatsText(button, text)) return;
  button.removeAttribute('title');
  tip.textContent = text;
  // Measured at the window's left edge: where the last tooltip stood, the text would wrap into a
  // narrow column and the tooltip would stand far above its control.
  tip.style.left = '0px';
  tip.style.top = '0px';
  tip.hidden = false;
  owner = button;
  watcher ??= new MutationObserver(() => {
    if (owner && ownerGone()) hideTooltip();
  });
  watcher.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden', 'disabled', 'inert', 'class', 'aria-disabled'] });
  const b = button.getBoundingClientRect();
  const t = tip.getBoundingClientRect();
  const maxLeft = window.innerWidth - kGap - t.width;
  const left = Math.max(kGap, Math.min(b.left + b.width / 2 - t.width / 2, maxLeft));
  let top = b.top - kGap - t.height;
  if (top < kGap) top = b.bottom + kGap;
  tip.style.left = `${Math.round(left)}px`;
  tip.style.top = `${Math.round(top)}px`;
}

export function installTooltips(root) {
  const buttonOf = (event) => (event.target instanceof Element ? event.target.closest(kTipped) : null);
  root.addEventListener('mouseover', (event) => {
    const button = buttonOf(event);
    if (!button || (event.relatedTarget instanceof Node && button.contains(event.relatedTarget))) return;
    showTooltip(button);
  });
  root.addEventListener('mouseout', (event) => {
    const button = buttonOf(event);
    if (!button || (event.relatedTarget instanceof Node && button.contains(event.relatedTarget))) return;
    hideTooltip();
  });
  // Focus by keyboard shows it; the focus a mouse press gives does not (the press hid it).
  root.addEventListener('focusin', (event) => {
    const button = buttonOf(event);
    if (button && button.matches(':focus-visible')) showTooltip(button, { byFocus: true });
  });
  root.addEventListener('focusout', hideTooltip);
  root.addEventListener('mousedown', hideTooltip);
}
