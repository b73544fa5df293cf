// The one action dispatcher: every button names its action in data-act; a click on a body that
// carries data-body-act (a banner, a toast) outside its buttons runs that action.
const handlers = new Map();

export function defineAction(name, handler) {
  handlers.set(name, handler);
}

export function hasAction(name) {
  return handlers.has(name);
}

function run(name, element, event) {
  const handler = handlers.get(name);
  if (!handler) {
    console.warn(`no action ${name}`);
    return;
  }
  Promise.resolve()
    .then(() => handler(element, event))
    .catch((error) => console.warn(`action ${name} failed`, error instanceof Error ? error.message : String(error)));
}

export function installDispatcher(root) {
  root.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const button = target.closest('[data-act]');
    if (button && root.contains(button)) {
      if (button.disabled || button.getAttribute('aria-disabled') === 'true') return;
      run(button.dataset.act, button, event);
      return;
    }
    if (target.closest('button, a, input, textarea, select')) return;
    const body = target.closest('[data-body-act]');
    if (body && root.contains(body)) run(body.dataset.bodyAct, body, event);
  });
}
