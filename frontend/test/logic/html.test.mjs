import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml, html, trusted, unescapeHtml } from '../../src/logic/html.js';

test('interpolated text is escaped, in text and in attributes', () => {
  const name = '<img src=x onerror="alert(1)"> & co';
  assert.equal(String(html`<b>${name}</b>`), '<b>&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; co</b>');
  assert.equal(String(html`<b title="${name}">x</b>`), '<b title="&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; co">x</b>');
  assert.equal(escapeHtml(null), '');
  assert.equal(String(html`${[1, html`<i>${'<'}</i>`, null, false]}`), '1<i>&lt;</i>');
  assert.equal(String(html`${trusted('&#215;')}`), '&#215;');
});

test('unescaping gives back what was escaped, entities of the text included', () => {
  for (const text of ['', 'plain', '<img src=x onerror="alert(1)"> & co', '&amp; &lt;b&gt;', '5 > 3 && "x"']) {
    assert.equal(unescapeHtml(escapeHtml(text)), text);
  }
});

test('values are refused where escaping does not make them safe', () => {
  const v = 'x';
  const refused = [
    () => html`<a href="${v}">`,
    () => html`<img src="${v}">`,
    () => html`<b onclick="${v}">`,
    () => html`<b ONMOUSEOVER="${v}">`,
    () => html`<b style="${v}">`,
    () => html`<b title=${v}>`,
    () => html`<b ${v}>`,
    () => html`<script>${v}</script>`,
    () => html`<b title="${html`<i></i>`}">`,
  ];
  for (const make of refused) assert.throws(make, /html:/, String(make));
  assert.doesNotThrow(() => html`<script></script><b>${v}</b><b data-x="a ${v}">`);
});

test('a template keeps its rules on every call, whatever its values', () => {
  const cell = (v) => html`<td title="${v}">${v}</td>`;
  const link = (v) => html`<a href="${v}">`;
  for (const v of ['<a>', 'b"c', html`<i>x</i>`]) {
    if (typeof v === 'string') assert.equal(String(cell(v)), `<td title="${escapeHtml(v)}">${escapeHtml(v)}</td>`);
    else assert.throws(() => cell(v), /html: markup cannot be placed into an attribute/);
    assert.throws(() => link(v), /html: no value may be placed into href/);
  }
  assert.equal(String(cell(String(html`<i>x</i>`))), '<td title="&lt;i&gt;x&lt;/i&gt;">&lt;i&gt;x&lt;/i&gt;</td>');
});
