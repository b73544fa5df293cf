// The command editor over the real application: a command added through the page's own form is
// saved by the real App into "config.json", and the page's table shows it from the real answer.
//   STACK_HOST=path/to/ui_stack_host STACK_OUT=folder node --test commands.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { StackRig, waitLimit } from './stack_rig.mjs';

const rig = new StackRig('commands');

before(() => rig.start());

after(async () => {
  const ended = await rig.stop();
  assert.equal(ended?.code, 0, `stack_host ended with ${JSON.stringify(ended)}`);
});

test('a command added in the editor is saved into config.json and shown in the table', async () => {
  const { context, page } = await rig.openPage();
  try {
    await page.waitForFunction(() => !document.getElementById('splash'), null, { timeout: waitLimit });
    await page.click('.tool[data-act="add"]');
    const editor = '#modalHost [data-role="command-editor"]';
    await page.fill(`${editor} [data-role="name"]`, '  Stack Echo  ');
    await page.fill(`${editor} [data-role="command"]`, 'echo from the stack');
    await page.fill(`${editor} [data-role="voice"]`, 'stack echo');
    await page.click(`${editor} [data-value="save"]`);
    await rig.host.waitForLine(/^stack-host: call SaveCommand ok$/);
    await page.waitForSelector('.toast .banner-detail', { timeout: waitLimit });
    assert.equal(await page.textContent('.toast .banner-detail'), 'Added Stack Echo');

    const config = JSON.parse(readFileSync(path.join(rig.dataDir, 'config.json'), 'utf8'));
    const saved = config.commands.filter((c) => c.name === 'Stack Echo');
    assert.equal(saved.length, 1, JSON.stringify(config.commands.map((c) => c.name)));
    assert.match(saved[0].id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
    assert.equal(saved[0].command, 'echo from the stack');
    assert.equal(saved[0].voice, 'stack echo');
    assert.equal(saved[0].kind, 'command');
    assert.equal(saved[0].isEnabled, true);
    assert.equal(saved[0].executionMode, 'background');
    // Added at the end of the saved order, and selected in the table.
    assert.equal(config.commands.at(-1).id, saved[0].id);
    const selected = await page.textContent('[data-role="items-table"] tr.selected td:first-child');
    assert.equal(selected.trim(), 'Stack Echo');
    await page.screenshot({ path: path.join(rig.outDir, 'command-added.png') });
  } finally {
    await context.close();
  }
});
