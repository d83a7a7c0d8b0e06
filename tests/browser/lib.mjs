// Starts the real manager (private /tmp/sarvik, like the system tests) and Debian's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const SOURCE = process.env.SVK_SOURCE_DIR || path.resolve(new URL('../..', import.meta.url).pathname);
const BUILD = process.env.SVK_BUILD_DIR || path.join(SOURCE, 'build', 'dev');
const BIN = process.env.SVKMGR_BIN || path.join(BUILD, 'svkmgr');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

// preload: further libraries to preload into the manager (the simulated goggles always are).
export async function startManager({ goggles = 'mode=normal', preload = [], prepare = null } = {}) {
  const base = path.join(BUILD, 'systest');
  mkdirSync(base, { recursive: true });
  const root = mkdtempSync(path.join(base, 'b'));
  const dirs = { apps: 'apps', data: 'data', mgr: 'manager', run: 'tmp/sarvik' };
  for (const k of Object.keys(dirs)) { dirs[k] = path.join(root, dirs[k]); mkdirSync(dirs[k], { recursive: true }); }
  writeFileSync(path.join(dirs.data, 'boot_delay'), '0\n');
  // Files the card holds before the manager starts (what a boot hook left, for example).
  if (prepare) prepare(dirs);
  const state = path.join(root, 'goggles.state');
  writeFileSync(state, goggles + '\n');
  const port = await freePort();
  const env = { ...process.env, SVK_RI2C_SIM: state };
  const libs = [process.env.SVK_RI2C_SIM_LIB, ...preload].filter(Boolean);
  if (libs.length) env.LD_PRELOAD = libs.join(' ');
  const args = [path.join(SOURCE, 'tests', 'private_tmp.py'), '--bind', dirs.run, '--',
    BIN, '--port', String(port), '--bind', '127.0.0.1', '--apps-dir', dirs.apps, '--data-dir', dirs.data,
    '--mgr-dir', dirs.mgr, '--runsh', path.join(root, 'run.sh')];
  const proc = spawn('python3', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  // Generous: the machine may be busy with other builds and emulators.
  const deadline = Date.now() + 60000;
  while (!(out.includes('svkmgr: apps=') && await canConnect(port))) {
    if (proc.exitCode !== null || Date.now() > deadline) throw new Error('svkmgr did not come up: ' + out);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port, root, dirs, url: `http://127.0.0.1:${port}/`,
    async stop() {
      proc.kill('SIGKILL');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run',
      // Every host name but the loopback one fails to resolve, so nothing can leave this machine.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
  // The panel's content policy forbids eval, which this playwright-core's waitForFunction uses
  // to poll; contexts lift the policy unless asked not to. framing.test.mjs runs the page under
  // its policy.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = (options = {}) => newContext({ bypassCSP: true, ...options });
  return browser;
}

export const BUILD_DIR = BUILD;
export const PASSWORD = 'pilot password 1';

// Compiles a small C program with cc into the build tree; returns its path.
export function compileC(name, src) {
  const dir = path.join(BUILD, 'systest');
  mkdirSync(dir, { recursive: true });
  const d = mkdtempSync(path.join(dir, 'bin'));
  const c = path.join(d, name + '.c');
  writeFileSync(c, src);
  const out = path.join(d, name);
  execFileSync('cc', ['-O1', '-o', out, c]);
  return out;
}

// Records what must never happen on the page: script errors, console errors and requests to any
// address other than the manager's.
export function watchPage(page, mgr) {
  const seen = { errors: [], external: [], dialogs: [] };
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('request', (r) => { if (!r.url().startsWith(mgr.url)) seen.external.push(r.url()); });
  return seen;
}

// A new browser context signed in to the manager: sets the password first when the manager has
// none yet, otherwise signs in.
export async function signedIn(browser, mgr, contextOptions = {}) {
  const ctx = await browser.newContext(contextOptions);
  const page = await ctx.newPage();
  const seen = watchPage(page, mgr);
  await signIn(page, mgr, PASSWORD);
  return { ctx, page, seen };
}

// Opens the panel in the page and signs in, setting the password first when the manager has
// none yet.
export async function signIn(page, mgr, password) {
  await page.goto(mgr.url);
  const mode = await page.getAttribute('body', 'data-mode');
  if (mode === 'setup') {
    await page.fill('#pw1', password);
    await page.fill('#pw2', password);
    await Promise.all([page.waitForEvent('load'), page.click('#setup-btn')]);
  } else if (mode === 'login') {
    await page.fill('#pw', password);
    await Promise.all([page.waitForEvent('load'), page.click('#login-btn')]);
  }
  if (await page.getAttribute('body', 'data-mode') !== 'app') throw new Error('could not sign in');
}

// Resolves with the next answer of /api/list, that is after the next refresh has drawn.
export async function nextList(page) {
  const r = await page.waitForResponse((x) => new URL(x.url()).pathname === '/api/list');
  await r.finished();
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok())));
}

// Prints its arguments; with "chatty" first it keeps printing numbered lines, otherwise it waits
// for a signal.
export const TALKER = String.raw`
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("talker up\n");
    for (int i = 1; i < argc; i++) printf("arg: %s\n", argv[i]);
    if (argc > 1 && strcmp(argv[1], "chatty") == 0)
        for (int n = 0; n < 100000; n++) { printf("line %06d of a growing log\n", n); usleep(20000); }
    for (;;) pause();
}
`;

// Writes an app straight onto the "SD card", as a fixture the manager finds at its next scan.
export function placeApp(mgr, name, binary, manifest) {
  const dir = path.join(mgr.dirs.apps, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'app'), readFileSync(binary), { mode: 0o755 });
  writeFileSync(path.join(dir, 'manifest'), manifest);
}

export const row = (page, name) => page.locator(`#rows tr[data-name="${name}"]`);

// Text of one cell (by class) of an app's row, or null when there is no such row.
export const rowText = (page, name, cls) => page.evaluate(([n, c]) => {
  const tr = [...document.querySelectorAll('#rows tr')].find((r) => r.dataset.name === n);
  return tr ? tr.querySelector('td.' + c).textContent : null;
}, [name, cls]);

// Waits until the element's text satisfies pred and returns that text.
export async function waitText(page, id, pred, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    const t = await page.textContent('#' + id);
    if (pred(t)) return t;
    if (Date.now() > end) throw new Error(`#${id} still reads ${JSON.stringify(t)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
