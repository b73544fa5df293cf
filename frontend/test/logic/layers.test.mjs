import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkLayers } from '../../tools/check_layers.mjs';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

test('the page imports only downwards and in no circle', () => {
  assert.deepEqual(checkLayers(src), []);
});

test('the check names an upward import, a circle and a module in no layer', async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'quobex-layers-'));
  try {
    const files = {
      'state/state.js': "export const state = {};\n",
      'kit/render.js': "import { state } from '../state/state.js';\nimport { screens } from '../screens/index.js';\n",
      'kit/dialogs.js': "import {\n  renderFull,\n} from './render.js';\nexport { toast } from './toast.js';\n",
      'kit/toast.js': "import './dialogs.js';\n",
      'screens/index.js': "import { start } from '../app.js';\n",
      'app.js': "import { screens } from './screens/index.js';\nimport QRCode from 'qrcode';\n",
      'extra/stray.js': "import { state } from '../state/state.js';\n",
    };
    for (const [name, text] of Object.entries(files)) {
      await mkdir(path.join(dir, path.dirname(name)), { recursive: true });
      await writeFile(path.join(dir, name), text);
    }
    assert.deepEqual(checkLayers(dir), [
      'extra/stray.js: in no layer (folders: state, logic, kit, screens; the app at the top)',
      'kit/render.js (kit) imports screens/index.js (screens), a higher layer',
      'screens/index.js (screens) imports app.js (app), a higher layer',
      'import circle among 2 modules (app.js, screens/index.js), e.g. app.js -> screens/index.js -> app.js',
      'import circle among 2 modules (kit/dialogs.js, kit/toast.js), e.g. kit/dialogs.js -> kit/toast.js -> kit/dialogs.js',
    ]);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
