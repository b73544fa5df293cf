// The page's module layering: each module's folder names its layer, and a module imports only
// from its own layer or the ones below; no modules import each other in a circle.
//   state/ (the page's record, its host access)  →  logic/ (rules without the DOM)
//   →  kit/ (the frame, dialogs, toasts, icons)  →  screens/ (tabs, pages and their dialogs)
//   →  the files at the top (app.js, main.js: start-up and wiring)
// A lower module that must call up is handed a function by a higher one at start.
//   node tools/check_layers.mjs [src folder]   prints each fault and exits 1 when there is one
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kLayers = ['state', 'logic', 'kit', 'screens', 'app'];

// The layer of a module by its path inside src/; the files at the top are the app layer.
export function layerOf(relative) {
  const parts = relative.split('/');
  if (parts.length === 1) return 'app';
  return kLayers.includes(parts[0]) && parts[0] !== 'app' ? parts[0] : null;
}

function modulesUnder(dir, base = dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...modulesUnder(full, base));
    else if (entry.name.endsWith('.js')) out.push(path.relative(base, full).split(path.sep).join('/'));
  }
  return out.sort();
}

// The relative imports of a module's text: static imports, side-effect imports and re-exports.
export function importsOf(text) {
  const out = [];
  const pattern = /^\s*(?:import|export)\b[^'"`;]*?(?:\bfrom\s*)?['"](\.{1,2}\/[^'"]+)['"]/gm;
  for (const match of text.matchAll(pattern)) out.push(match[1]);
  const dynamic = /\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g;
  for (const match of text.matchAll(dynamic)) out.push(match[1]);
  return out;
}

// Gives the faults as lines of text, none when the layering holds.
export function checkLayers(srcDir) {
  const modules = modulesUnder(srcDir);
  const graph = new Map();
  const faults = [];
  for (const file of modules) {
    const layer = layerOf(file);
    if (!layer) faults.push(`${file}: in no layer (folders: ${kLayers.slice(0, -1).join(', ')}; the app at the top)`);
    const targets = [];
    for (const imported of importsOf(readFileSync(path.join(srcDir, file), 'utf8'))) {
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), imported));
      if (!modules.includes(target)) {
        faults.push(`${file}: imports ${imported}, which is no module of the page`);
        continue;
      }
      targets.push(target);
      const to = layerOf(target);
      if (layer && to && kLayers.indexOf(to) > kLayers.indexOf(layer)) {
        faults.push(`${file} (${layer}) imports ${target} (${to}), a higher layer`);
      }
    }
    graph.set(file, targets);
  }
  for (const { members, circle } of circles(graph)) {
    faults.push(`import circle among ${members.length} modules (${members.join(', ')}), e.g. ${[...circle, circle[0]].join(' -> ')}`);
  }
  return faults;
}

// Every strongly connected group of more than one module (or one importing itself), each as one
// circle through it, found by Tarjan's algorithm.
function circles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  const visit = (v) => {
    index.set(v, counter);
    low.set(v, counter++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const group = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1 || graph.get(v).includes(v)) groups.push(group);
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return groups.map((group) => ({ members: group.sort(), circle: circleThrough(graph, new Set(group)) }));
}

// One path from the group's first module (by name) back to itself, inside the group.
function circleThrough(graph, group) {
  const start = [...group].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of graph.get(v)) {
      if (!group.has(w)) continue;
      if (w === start) {
        const path = [v];
        while (previous.get(path[0]) !== null) path.unshift(previous.get(path[0]));
        return path;
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const srcDir = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '../src'));
  const faults = checkLayers(srcDir);
  for (const fault of faults) console.error(fault);
  process.exit(faults.length ? 1 : 0);
}
