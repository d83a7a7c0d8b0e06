// Loads the panel's scripts into a fresh context, as separate classic scripts like the page does.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

export const SOURCE = process.env.SVK_SOURCE_DIR || path.resolve(new URL('../..', import.meta.url).pathname);

// The page's scripts start their work only in the page's "app" mode, which they read from MODE.
export function loadPanelScripts(...names) {
  const ctx = vm.createContext({ MODE: '' });
  for (const n of names) {
    vm.runInContext(readFileSync(path.join(SOURCE, 'manager/panel', n), 'utf8'), ctx, { filename: n });
  }
  return ctx;
}
