// Shared pieces of the repository install tests: a development repository on loopback, package
// archives built byte by byte, and a panel signed in with the repository address already set.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startRepoServer, INDEX_PATH } from '../../tools/svk-repo-server.mjs';
import { zipBytes } from '../../tools/zip_write.mjs';
import { signIn } from './lib.mjs';

export const PASSWORD = 'repository test password';
export const sha256 = (b) => createHash('sha256').update(b).digest('hex');

// A development repository in a fresh directory. setIndex writes the index as given (any JSON,
// broken entries included); put stores a package and returns its address.
export async function startRepo() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'svk-repo-'));
  mkdirSync(path.join(dir, 'packages'));
  const srv = await startRepoServer({ dir, port: 0 });
  const requests = [];
  srv.server.on('request', (req) => requests.push({ method: req.method, url: req.url, headers: req.headers }));
  return {
    dir, url: srv.url, requests,
    setIndex(index) { writeFileSync(path.join(dir, 'releases.json'), typeof index === 'string' ? index : JSON.stringify(index)); },
    put(file, bytes) {
      writeFileSync(path.join(dir, 'packages', file), bytes);
      return srv.url + '/packages/' + file;
    },
    async close() { await srv.close(); rmSync(dir, { recursive: true, force: true }); },
    indexUrl: srv.url + INDEX_PATH,
  };
}

// The header of a 32-bit little-endian ARM executable, followed by tag so that two versions
// differ. The manager stores what it is sent, so this is all an install needs unless the app
// is started.
export function fakeArm(tag = '', { cls = 1, machine = 40 } = {}) {
  const head = Buffer.alloc(64);
  head.set([0x7f, 0x45, 0x4c, 0x46, cls, 1, 1], 0);
  head.writeUInt16LE(2, 16);
  head.writeUInt16LE(machine, 18);
  return Buffer.concat([head, Buffer.from('binary ' + tag + '\n')]);
}

// A real static ARM program that prints "<name> <version>" and then waits to be stopped; the
// manager runs it under qemu-arm through the exec preload of the development build.
export function armTicker(version) {
  const d = mkdtempSync(path.join(os.tmpdir(), 'svk-arm-'));
  const src = path.join(d, 'ticker.c');
  writeFileSync(src, '#include <stdio.h>\n#include <unistd.h>\n'
    + `int main(int c, char **v) { printf("ticker %s\\n", "${version}"); fflush(stdout);`
    + ' for (;;) pause(); }\n');
  const out = path.join(d, 'ticker');
  execFileSync('arm-linux-gnueabihf-gcc', ['-static', '-s', '-O1', '-o', out, src]);
  const bytes = readFileSync(out);
  rmSync(d, { recursive: true, force: true });
  return bytes;
}

export function manifest(values) {
  return Object.entries(values).map(([k, v]) => `${k}=${v}\n`).join('');
}

// files: [[stored name, data | undefined for a directory, options]].
export function zip(files) {
  return zipBytes(files.map(([name, data, opt]) => ({ name, data, ...(opt || {}) })));
}

// Every file under dir with its SHA-256, to prove that a refused install left the card alone.
export function snapshot(dir, rel = '') {
  const out = {};
  for (const name of readdirSync(path.join(dir, rel)).sort()) {
    const r = rel ? rel + '/' + name : name;
    const full = path.join(dir, r);
    if (statSync(full).isDirectory()) Object.assign(out, { [r + '/']: 'dir' }, snapshot(dir, r));
    else out[r] = sha256(readFileSync(full));
  }
  return out;
}

// A signed-in panel whose repository address is set before its script runs, as a user would
// have set it earlier. Requests the page makes are recorded.
export async function openPanel(browser, mgr, repoUrl, contextOptions = {}) {
  const ctx = await browser.newContext(contextOptions);
  await ctx.addInitScript((u) => { if (u) localStorage.setItem('svk-repo-url', u); }, repoUrl);
  const page = await ctx.newPage();
  const seen = { errors: [], posts: [], repoRequests: [] };
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('request', (r) => {
    if (r.url().startsWith(mgr.url)) { if (r.method() === 'POST') seen.posts.push(r.url().slice(mgr.url.length - 1)); }
    else seen.repoRequests.push(r);
  });
  page.on('dialog', (d) => d.dismiss());
  await signIn(page, mgr, PASSWORD);
  seen.posts.length = 0;
  return { ctx, page, seen };
}

// The repository table as text, one array of cell texts per row.
export function repoRows(page) {
  return page.$$eval('#repo-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
}

// Waits until the table shows rows (it is redrawn after an install has refreshed the app list
// and the index), then asserts them.
export async function expectRows(page, want, timeout = 10000) {
  const end = Date.now() + timeout;
  let got;
  while (Date.now() < end) {
    got = await repoRows(page);
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    await page.waitForTimeout(50);
  }
  assert.deepEqual(got, want);
}

// Polls fn in the page until it returns a true value. Unlike waitForFunction it needs no eval in
// the page, so it also works under the page's own content policy.
export async function until(page, fn, arg, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString().slice(0, 200));
    await new Promise((r) => setTimeout(r, 40));
  }
}

export async function waitRepoLoaded(page) {
  await until(page, () => {
    const t = document.getElementById('repostat').textContent;
    return t !== '' && !t.includes('fetching');
  });
}

// Presses the install button of a row (optionally choosing a version first) and waits for the
// plan or its refusal.
export async function plan(page, name, version) {
  await page.evaluate(() => { document.getElementById('ristat').textContent = ''; document.getElementById('riplan').textContent = ''; });
  const row = page.locator('#repo-rows tr', { has: page.locator('td:first-child b', { hasText: new RegExp('^' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$') }) });
  if (version !== undefined) await row.locator('select').selectOption(version);
  await row.locator('button').click();
  await until(page, () => {
    const st = document.getElementById('ristat');
    const p = document.getElementById('riplan').textContent;
    return st.className === 'err' || (p.startsWith('package  '));
  });
  return {
    plan: await page.textContent('#riplan'),
    stat: await page.textContent('#ristat'),
    cls: await page.getAttribute('#ristat', 'class'),
    clean: await page.isChecked('#riclean'),
  };
}

// Presses "Install" on the card and waits for the outcome.
export async function apply(page) {
  await page.click('#ri-apply');
  await until(page, () => {
    const st = document.getElementById('ristat');
    return st.className === 'err' || st.textContent.startsWith(' installed ') || st.textContent.startsWith(' manager v');
  });
  return { stat: await page.textContent('#ristat'), cls: await page.getAttribute('#ristat', 'class') };
}

export async function apiList(page) {
  return page.evaluate(async () => (await fetch('/api/list')).json());
}
