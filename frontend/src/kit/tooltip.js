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

export function hideTooltip() {
  const tip = element();
  if (tip) tip.hidden = true;
}

export function showTooltip(button) {
  const text = tipText(button);
  const tip = element();
  if (!text || !tip) return;
  button.removeAttribute('title');
  tip.textContent = text;
  tip.hidden = false;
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
    if (button && button.matches(':focus-visible')) showTooltip(button);
  });
  root.addEventListener('focusout', hideTooltip);
  root.addEventListener('mousedown', hideTooltip);
}
