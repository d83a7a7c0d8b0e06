// Loads the panel's scripts into a fresh context, as separate classic scripts like the page does.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

export const SOURCE = process.env.SVK_SOURCE_DIR || path.resolve(new URL('../..', import.meta.url).pathname);

export function loadPanelScripts(...names) {
  const ctx = vm.createContext({});
  for (const n of names) {
    vm.runInContext(readFileSync(path.join(SOURCE, 'manager/panel', n), 'utf8'), ctx, { filename: n });
  }
  return ctx;
}
