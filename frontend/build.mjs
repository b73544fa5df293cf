// Builds the page into dist/: main.js bundled by esbuild, the static files copied beside it.
import { build } from 'esbuild';
import { copyFile, mkdir, readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(root, 'src');
const dist = path.join(root, 'dist');
const staticFiles = new Set(['.html', '.css', '.svg', '.png', '.ico', '.woff2']);

await rm(dist, { recursive: true, force: true });
await mkdir(dist, { recursive: true });

try {
  await build({
    entryPoints: [path.join(src, 'main.js')],
    outfile: path.join(dist, 'main.js'),
    bundle: true,
    format: 'esm',
    target: ['es2022'],
    minify: true,
    sourcemap: false,
    legalComments: 'none',
    logLevel: 'warning',
  });
} catch {
  // esbuild has already printed what failed.
  process.exit(1);
}

for (const entry of await readdir(src, { withFileTypes: true })) {
  if (entry.isFile() && staticFiles.has(path.extname(entry.name))) {
    await copyFile(path.join(src, entry.name), path.join(dist, entry.name));
  }
}
