// Starts the real manager (private /tmp/sarvik, like the system tests) and Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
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

export async function startManager({ goggles = 'mode=normal' } = {}) {
  const base = path.join(BUILD, 'systest');
  mkdirSync(base, { recursive: true });
  const root = mkdtempSync(path.join(base, 'b'));
  const dirs = { apps: 'apps', data: 'data', mgr: 'manager', run: 'tmp/sarvik' };
  for (const k of Object.keys(dirs)) { dirs[k] = path.join(root, dirs[k]); mkdirSync(dirs[k], { recursive: true }); }
  writeFileSync(path.join(dirs.data, 'boot_delay'), '0\n');
  const state = path.join(root, 'goggles.state');
  writeFileSync(state, goggles + '\n');
  const port = await freePort();
  const env = { ...process.env, SVK_RI2C_SIM: state };
  if (process.env.SVK_RI2C_SIM_LIB) env.LD_PRELOAD = process.env.SVK_RI2C_SIM_LIB;
  const args = [path.join(SOURCE, 'tests', 'private_tmp.py'), '--bind', dirs.run, '--',
    BIN, '--port', String(port), '--bind', '127.0.0.1', '--apps-dir', dirs.apps, '--data-dir', dirs.data,
    '--mgr-dir', dirs.mgr, '--runsh', path.join(root, 'run.sh')];
  const proc = spawn('python3', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const deadline = Date.now() + 20000;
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
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run'],
  });
}
