// The parts the account and erase sheets share: input rows (with the password show/hide button
// and the digits-only code field), the error line, the working state of a submit button, and a
// hold button that leaves its sheet open. Typed values stay in the fields and in the closure of
// the flow that reads them, never in the page state.
import { html, trusted } from '../logic/html.js';
import { codeDigits } from '../logic/account_rules.js';
import { openDialog } from './dialogs.js';
import { kIcons } from './icons.js';

export { holdControl, holdMarkup } from './dialogs.js';

// The sheets' icons by name.
export const kGlyph = {
  person: kIcons.person,
  envelope: kIcons.envelope,
  key: kIcons.key,
  warning: kIcons.warning,
  lock: kIcons.lock,
  check: kIcons.check,
  arrow: kIcons.refresh,
};

const kInputs = {
  text: (f) =>
    html`<input class="input" type="text" data-field="${f.name}" aria-label="${f.label}" value="${f.value}" placeholder="${f.placeholder}" spellcheck="false" autocapitalize="off" autocomplete="off">`,
  email: (f) =>
    html`<input class="input" type="email" data-field="${f.name}" aria-label="${f.label}" value="${f.value}" placeholder="${f.placeholder}" spellcheck="false" autocapitalize="off" autocomplete="email">`,
  password: (f) =>
    html`<input class="input" type="password" data-field="${f.name}" aria-label="${f.label}" value="${f.value}" spellcheck="false" autocapitalize="off" autocomplete="off">`,
  code: (f) =>
    html`<input class="input mono" type="text" data-field="${f.name}" aria-label="${f.label}" value="${f.value}" placeholder="${f.placeholder}" inputmode="numeric" autocomplete="one-time-code" spellcheck="false">`,
};

// kind: "text", "email", "password" or "code".
export function inputRow({ name, label, kind = 'text', glyph = 'person', value = '', placeholder = '', toggleLabel = '' }) {
  const common = { name, label, value, placeholder };
  const input = kInputs[kind](common);
  const toggle =
    kind === 'password'
      ? html`<button type="button" class="square reveal" data-reveal="${name}" data-toggle-label="${toggleLabel || label.toLowerCase()}"></button>`
      : '';
  return html`<div class="input-row" data-row="${name}"><span class="row-glyph${kind === 'password' ? ' struck' : ''}" aria-hidden="true">${trusted(kGlyph[glyph] ?? '')}</span>
    <label role="presentation" class="row-body"><span class="row-label">${label}</span>${input}</label>${toggle}</div>`;
}

function revealLabel(toggle, hidden) {
  const text = `${hidden ? 'Show' : 'Hide'} ${toggle.dataset.toggleLabel}`;
  toggle.setAttribute('aria-label', text);
  toggle.dataset.tooltip = text;
  toggle.textContent = hidden ? 'Show' : 'Hide';
}

function wireFields(sheet) {
  for (const toggle of sheet.querySelectorAll('[data-reveal]')) {
    const field = sheet.querySelector(`[data-field="${toggle.dataset.reveal}"]`);
    const glyph = toggle.closest('.input-row')?.querySelector('.row-glyph');
    revealLabel(toggle, true);
    toggle.addEventListener('click', () => {
      const hidden = field.type !== 'password';
      field.type = hidden ? 'password' : 'text';
      glyph?.classList.toggle('struck', hidden);
      revealLabel(toggle, hidden);
      field.focus();
      const end = field.value.length;
      field.setSelectionRange(end, end);
    });
  }
  for (const field of sheet.querySelectorAll('[inputmode="numeric"]')) {
    field.addEventListener('input', () => {
      const kept = codeDigits(field.value);
      if (kept !== field.value) field.value = kept;
    });
  }
}

// An account-kind sheet, given: icon, tone, title, lead, body (markup), buttons (markup), label,
// onAct, and the buttons that take the focus and that Escape presses (openDialog's initial and
// escape). Gives the sheet with helpers: field(name), value(name), error(text, tone), hideError(),
// working(button, label, work).
export function accountSheet({ icon, tone = '', title, lead = '', body = '', buttons = '', onAct, initial = '', escape = 'cancel' }) {
  const sheet = openDialog(
    html`<div class="account-head"><span class="account-icon${tone ? ` icon-${tone}` : ''}" aria-hidden="true">${trusted(kGlyph[icon] ?? '')}</span>
      <h2 class="dialog-title">${title}</h2>${lead ? html`<p class="account-lead" data-role="lead">${lead}</p>` : ''}</div>
      ${body}<p class="error-line" data-role="error-line" role="alert" hidden></p>
      <div class="account-buttons">${buttons}</div>`,
    { kind: 'account', label: title, initial, escape, onAct: (value) => onAct?.(value) },
  );
  sheet.dataset.sheet = title;
  wireFields(sheet);
  const line = sheet.querySelector('[data-role="error-line"]');
  const kit = {
    sheet,
    field: (name) => sheet.querySelector(`[data-field="${name}"]`),
    value: (name) => kit.field(name)?.value ?? '',
    error(text, tone = 'error') {
      line.textContent = String(text ?? '');
      line.classList.toggle('note-success', tone === 'success');
      line.hidden = false;
    },
    hideError() {
      line.hidden = true;
      line.textContent = '';
    },
    // Runs work with every control disabled and the button showing a spinner and the label;
    // then puts every control back as it was, the focus too. Gives what work gave, or throws its
    // error.
    async working(button, label, work) {
      const controls = [...sheet.querySelectorAll('button, input')];
      const before = controls.map((c) => c.disabled);
      const face = button.innerHTML;
      const focused = sheet.contains(document.activeElement) ? document.activeElement : null;
      sheet.setAttribute('aria-busy', 'true');
      for (const c of controls) c.disabled = true;
      button.innerHTML = String(html`<span class="spinner spinner-small" aria-hidden="true"></span>${label}`);
      try {
        return await work();
      } finally {
        controls.forEach((c, i) => {
          c.disabled = before[i];
        });
        button.innerHTML = face;
        sheet.removeAttribute('aria-busy');
        if (focused?.isConnected && !sheet.contains(document.activeElement)) focused.focus();
      }
    },
  };
  return kit;
}

export const button = (value, label, classes = 'btn', glyph = '') =>
  html`<button type="button" class="${classes}" data-act="dialog" data-value="${value}">${
    glyph ? html`<span class="btn-glyph" aria-hidden="true">${trusted(kGlyph[glyph] ?? '')}</span>` : ''
  }${label}</button>`;

