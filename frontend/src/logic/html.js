// The one way the page turns values into HTML: html`...` escapes every interpolated value, and
// refuses to interpolate where escaping is not enough (event handlers, inline styles, URLs,
// unquoted attributes). Dynamic styles go through element.style after rendering.

const kEscapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"]/g, (c) => kEscapes[c]);
}

const kUnescapes = Object.fromEntries(Object.entries(kEscapes).map(([c, e]) => [e, c]));

// The text escapeHtml was given for an escaped text.
export function unescapeHtml(text) {
  return text.replace(/&(amp|lt|gt|quot);/g, (e) => kUnescapes[e]);
}

// Markup that has already been built by html`` (or is a fixed literal of the page).
class SafeHtml {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

export function isSafeHtml(value) {
  return value instanceof SafeHtml;
}

// For fixed markup of the page itself (icons, glyphs); never for data.
export function trusted(text) {
  return new SafeHtml(String(text));
}

// Where an interpolation sits, from the literal text before it: in text (false), or inside a
// double-quoted attribute value (true); anywhere else inside a tag is refused.
const kQuotedValue = /([^\s"'<>/=\u0000]+)\s*=\s*"[^"]*$/;
const kForbiddenAttribute = /^(on.*|style|href|src|srcset|action|formaction|xlink:href|poster|data|background|ping)$/i;

function checkPlace(before) {
  const lower = before.toLowerCase();
  if (lower.lastIndexOf('<script') > lower.lastIndexOf('</script')) {
    throw new Error('html: no value may be placed inside <script>');
  }
  const inTag = before.lastIndexOf('<') > before.lastIndexOf('>');
  if (!inTag) return false;
  const m = kQuotedValue.exec(before);
  if (!m) throw new Error('html: a value inside a tag must be a double-quoted attribute value');
  if (kForbiddenAttribute.test(m[1])) throw new Error(`html: no value may be placed into ${m[1]}`);
  return true;
}

function piece(value, inAttribute) {
  if (value === null || value === undefined || value === false) return '';
  if (Array.isArray(value)) return value.map((v) => piece(v, inAttribute)).join('');
  if (value instanceof SafeHtml) {
    if (inAttribute) throw new Error('html: markup cannot be placed into an attribute');
    return value.text;
  }
  return escapeHtml(value);
}

// The place of each value depends only on the literal text, so it is worked out once per
// template: a tag's literal strings are one frozen array for as long as the page runs.
const placeCache = new WeakMap();

function placesOf(strings) {
  let places = placeCache.get(strings);
  if (places) return places;
  places = [];
  let before = strings[0];
  for (let i = 1; i < strings.length; i++) {
    places.push(checkPlace(before));
    before += '\u0000' + strings[i];
  }
  if (Object.isFrozen(strings)) placeCache.set(strings, places);
  return places;
}

export function html(strings, ...values) {
  const places = placesOf(strings);
  let out = strings[0];
  for (let i = 0; i < values.length; i++) {
    out += piece(values[i], places[i]);
    out += strings[i + 1];
  }
  return new SafeHtml(out);
}
