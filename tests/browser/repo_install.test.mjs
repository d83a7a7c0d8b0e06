// Installs from a development repository through the real page: new apps with assets, updates of
// a running app, rollback with and without cleanup, the legacy package format and the manager.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, copyFileSync } from 'node:fs';
import path from 'node:path';
import { startManager, launchBrowser } from './lib.mjs';
import {
  startRepo, openPanel, repoRows, expectRows, waitRepoLoaded, until, fakeArm, armTicker, zip, manifest, plan, apply, apiList, sha256,
} from './repo_kit.mjs';

const SOURCE = process.env.SVK_SOURCE_DIR || path.resolve(new URL('../..', import.meta.url).pathname);
let mgr;
let browser;
let repo;
let panel;

before(async () => {
  mgr = await startManager({ preload: [process.env.SVK_ARMEXEC_LIB].filter(Boolean) });
  browser = await launchBrowser();
  repo = await startRepo();
  repo.setIndex({ downloads: [] });
  // A phone: the install card opens below the repository table and must scroll into view.
  // Under the page's own content policy (the other browser tests lift it): the installer's
  // requests to the repository and the zip library must work with it.
  panel = await openPanel(browser, mgr, repo.url, { viewport: { width: 375, height: 640 }, bypassCSP: false });
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
  await repo?.close();
});

const appFile = (name, rel) => path.join(mgr.dirs.apps, name, rel);

async function refreshIndex(page, index) {
  repo.setIndex(index);
  await page.click('#repo-refresh');
  await waitRepoLoaded(page);
}

// hello 1.0 has img/logo.png, 2.0 drops it and brings new.txt.
const hello = {
  '1.0': { bin: fakeArm('hello 1.0'), assets: [['img/logo.png', 'PNG'], ['cfg.txt', 'speed=1\n']] },
  '2.0': { bin: fakeArm('hello 2.0'), assets: [['cfg.txt', 'speed=2\n'], ['new.txt', 'made by 2.0\n']] },
};
function helloPackage(version) {
  const h = hello[version];
  return repo.put(`hello-${version}.zip`, zip([
    ['Sarvik-hello/'],
    ['Sarvik-hello/hello.app', h.bin],
    // Upper-case hex is what some tools write; it is the same digest.
    ['Sarvik-hello/manifest', manifest({ sha256: sha256(h.bin).toUpperCase(), version, desc: 'Hello app',
      args: '--fast', modes: 'normal,av', background: '1' })],
    ...h.assets.flatMap(([p, d]) => (p.includes('/') ? [['Sarvik-hello/' + p.split('/')[0] + '/'], ['Sarvik-hello/' + p, d]]
      : [['Sarvik-hello/' + p, d]])),
  ]));
}

test('a new app installs whole: binary, assets, then the manifest, and its row updates at once', async () => {
  const { page, seen } = panel;
  await refreshIndex(page, { downloads: [{ name: 'hello', versions: [{ version: '1.0', download_url: helloPackage('1.0') }] }] });
  assert.deepEqual(await repoRows(page), [['hello', '1.0', '', 'not installed', 'Install']]);

  const p = await plan(page, 'hello');
  const bin = hello['1.0'].bin;
  assert.equal(p.plan, [
    'package  hello v1.0  (manifest v1.0)',
    `binary   hello.app  ${bin.length} B  sha256 ${sha256(bin).slice(0, 16)}\u2026 verified`,
    'modes    normal,av',
    'background 1 (service)',
    'asset +  img/logo.png (3 B)',
    'asset +  cfg.txt (8 B)',
  ].join('\n'));
  assert.equal(await page.textContent('#riname'), 'hello v1.0');
  assert.equal(p.clean, true);
  assert.equal(p.stat, '');
  const box = await page.$eval('#installcard', (c) => { const r = c.getBoundingClientRect(); return [r.top, innerHeight]; });
  assert.ok(box[0] > -2 && box[0] < box[1], 'install card scrolled into view: ' + box);
  assert.deepEqual(seen.posts, []);

  assert.deepEqual(await apply(page), { stat: ' installed hello v1.0', cls: 'ok' });
  assert.deepEqual(seen.posts, ['/api/upload?name=hello', '/api/file?name=hello&path=img%2Flogo.png',
    '/api/file?name=hello&path=cfg.txt', '/api/manifest?name=hello']);
  assert.deepEqual(readFileSync(appFile('hello', 'app')), bin);
  assert.equal(readFileSync(appFile('hello', 'img/logo.png'), 'utf8'), 'PNG');
  assert.equal(readFileSync(appFile('hello', 'cfg.txt'), 'utf8'), 'speed=1\n');
  const man = readFileSync(appFile('hello', 'manifest'), 'utf8');
  for (const line of ['desc=Hello app', 'version=1.0', 'args=--fast', 'modes=normal,av', 'background=1']) {
    assert.ok(man.split('\n').includes(line), line + ' in\n' + man);
  }
  // The list is refreshed before the index is drawn again, so the row is right at once.
  await expectRows(page, [['hello', '1.0', '1.0', 'up to date (v1.0)', '']]);
  await until(page, () => document.getElementById('installcard').hidden);
  assert.deepEqual(seen.errors, []);
});

test('an update removes stale files with the box on; a rollback keeps them with the box off', async () => {
  const { page, seen } = panel;
  seen.posts.length = 0;
  await refreshIndex(page, { downloads: [{ name: 'hello', versions: [
    { version: '2.0', download_url: helloPackage('2.0') }, { version: '1.0', download_url: helloPackage('1.0') }] }] });
  assert.deepEqual(await repoRows(page), [['hello', '2.0', '1.0', 'v1.0 \u2192 v2.0', '2.0 (latest)1.0 Update']]);
  assert.equal(await page.textContent('#repo-rows td:nth-child(4) b'), 'v2.0');

  let p = await plan(page, 'hello');
  assert.match(p.plan, /\nasset \+ {2}new\.txt \(12 B\)\nstale \u2212 {2}img\/logo\.png$/);
  assert.equal(p.clean, true);
  assert.deepEqual(await apply(page), { stat: ' installed hello v2.0', cls: 'ok' });
  assert.ok(seen.posts.includes('/api/file?name=hello&path=img%2Flogo.png&op=delete'));
  assert.equal(existsSync(appFile('hello', 'img/logo.png')), false);
  assert.equal(readFileSync(appFile('hello', 'new.txt'), 'utf8'), 'made by 2.0\n');
  assert.deepEqual(readFileSync(appFile('hello', 'app')), hello['2.0'].bin);

  // Back to 1.0: chosen in the row, announced as a downgrade, cleanup off by default.
  seen.posts.length = 0;
  await expectRows(page, [['hello', '2.0', '2.0', 'up to date (v2.0)', '2.0 (latest)1.0 Install']]);
  p = await plan(page, 'hello', '1.0');
  assert.equal(await page.textContent('#riname'), 'hello v1.0');
  const lines = p.plan.split('\n');
  assert.ok(lines.includes('note:   downgrade \u2014 file cleanup is OFF by default (keeps files made by newer versions)'), p.plan);
  assert.ok(lines.includes('stale \u2212  new.txt'), p.plan);
  assert.equal(p.clean, false);
  assert.deepEqual(await apply(page), { stat: ' installed hello v1.0', cls: 'ok' });
  assert.ok(!seen.posts.some((u) => u.includes('op=delete')), seen.posts.join(' '));
  assert.equal(readFileSync(appFile('hello', 'new.txt'), 'utf8'), 'made by 2.0\n');
  assert.equal(readFileSync(appFile('hello', 'img/logo.png'), 'utf8'), 'PNG');
  assert.ok(readFileSync(appFile('hello', 'manifest'), 'utf8').includes('version=1.0\n'));
  await expectRows(page, [['hello', '2.0', '1.0', 'v1.0 \u2192 v2.0', '2.0 (latest)1.0 Update']]);
});

test('updating a running app stops it, installs and starts the new version', async () => {
  const { page, seen } = panel;
  const v1 = armTicker('1');
  const v2 = armTicker('2');
  const pkg = (v, bin) => repo.put(`ticker-${v}.zip`, zip([['ticker/ticker.app', bin],
    ['ticker/manifest', manifest({ sha256: sha256(bin), version: v })]]));
  const u1 = pkg('1', v1);
  await refreshIndex(page, { downloads: [{ name: 'ticker', versions: [{ version: '1', download_url: u1 }] }] });
  await plan(page, 'ticker');
  assert.deepEqual(await apply(page), { stat: ' installed ticker v1', cls: 'ok' });

  const started = await page.evaluate(async () => (await api2('/api/start?name=ticker', 'POST', '0')).status);
  assert.equal(started, 200);
  const running = async () => (await apiList(page)).find((a) => a.name === 'ticker');
  const before = await running();
  assert.equal(before.running, true);
  const log = () => page.evaluate(async () => (await fetch('/api/log?name=ticker')).text());
  for (let i = 0; i < 100 && !(await log()).includes('ticker 1'); i++) await page.waitForTimeout(100);
  assert.equal(await log(), 'ticker 1\n');

  // Whether to restart is decided from the list the panel holds.
  await until(page, () => cachedApps.some((a) => a.name === 'ticker' && a.running));
  seen.posts.length = 0;
  await refreshIndex(page, { downloads: [{ name: 'ticker', versions: [{ version: '2', download_url: pkg('2', v2) },
    { version: '1', download_url: u1 }] }] });
  await plan(page, 'ticker');
  assert.deepEqual(await apply(page), { stat: ' installed ticker v2', cls: 'ok' });
  assert.deepEqual(seen.posts, ['/api/upload?name=ticker', '/api/manifest?name=ticker', '/api/stop?name=ticker',
    '/api/start?name=ticker']);
  const after = await running();
  assert.equal(after.running, true);
  assert.equal(after.version, '2');
  assert.notEqual(after.pid, before.pid);
  for (let i = 0; i < 100 && !(await log()).includes('ticker 2'); i++) await page.waitForTimeout(100);
  assert.equal(await log(), 'ticker 2\n');
  await page.evaluate(() => api2('/api/stop?name=ticker', 'POST', '0'));
});

test('a legacy package (one ELF, no .app, no manifest) installs with its notes', async () => {
  const { page } = panel;
  const bin = fakeArm('legacy');
  const u = repo.put('oldstyle.zip', zip([['oldstyle', bin], ['readme.txt', 'read me\n']]));
  await refreshIndex(page, { downloads: [{ name: 'oldstyle', versions: [{ version: '0.5', download_url: u }] }] });
  const p = await plan(page, 'oldstyle');
  assert.equal(p.plan, [
    'package  oldstyle v0.5',
    `binary   oldstyle  ${bin.length} B  sha256 ${sha256(bin).slice(0, 16)}\u2026 (unverified)`,
    'modes    normal (default)',
    'background 0 (regular app)',
    'asset +  readme.txt (8 B)',
    'note:   no *.app in package \u2014 assumed the only ELF (legacy format)',
    'note:   no sha256 in package manifest \u2014 verification skipped',
  ].join('\n'));
  assert.deepEqual(await apply(page), { stat: ' installed oldstyle v0.5', cls: 'ok' });
  assert.deepEqual(readFileSync(appFile('oldstyle', 'app')), bin);
  const man = readFileSync(appFile('oldstyle', 'manifest'), 'utf8').split('\n');
  assert.ok(man.includes('version=0.5') && man.includes('background=0'), man.join('|'));
});

test('the manager entry goes through the self-update with its hash and asks for a power-cycle', async () => {
  const { page, seen } = panel;
  copyFileSync(path.join(SOURCE, 'packaging/run.sh'), path.join(mgr.root, 'run.sh'));
  const bin = fakeArm('new manager');
  const u = repo.put('mgr.zip', zip([['Sarvik-Manager/'], ['Sarvik-Manager/svkmgr.app', bin],
    ['Sarvik-Manager/manifest', manifest({ sha256: sha256(bin), version: '9.9.9' })]]));
  await refreshIndex(page, { downloads: [{ name: 'Sarvik-Manager', versions: [{ version: '9.9.9', download_url: u },
    { version: '1.0', download_url: u }] }] });
  // No version choice for the manager, even with older versions listed.
  assert.deepEqual(await repoRows(page), [['Sarvik-Manager [panel]', '9.9.9', '1.4.7', 'v1.4.7 \u2192 v9.9.9', 'Update manager']]);
  seen.posts.length = 0;
  const p = await plan(page, 'Sarvik-Manager');
  assert.equal(p.plan, [
    'package  Sarvik-Manager v9.9.9  (manifest v9.9.9)',
    `binary   svkmgr.app  ${bin.length} B  sha256 ${sha256(bin).slice(0, 16)}\u2026 verified`,
    'target   manager (staged swap + hash-pin; runs after power-cycle)',
  ].join('\n'));
  assert.deepEqual(await apply(page), { cls: 'ok', stat: ' manager v9.9.9 installed \u2014 POWER-CYCLE the goggles to apply'
    + ' (the panel keeps running the old version until then).' });
  assert.deepEqual(seen.posts, ['/api/selfupdate?sha256=' + sha256(bin)]);
  assert.ok((await page.textContent('#riplan')).endsWith('\n[!] restart required: power-cycle the goggles'));
  assert.equal(await page.isVisible('#installcard'), true);
  assert.deepEqual(readFileSync(path.join(mgr.dirs.mgr, 'svkmgr')), bin);
  assert.match(readFileSync(path.join(mgr.root, 'run.sh'), 'utf8'), new RegExp('\n    want=' + sha256(bin) + '\n'));
  // Installing again needs a new plan: the context is gone.
  await page.click('#ri-apply');
  await page.waitForTimeout(200);
  assert.equal(seen.posts.length, 1);
  assert.deepEqual(seen.errors, []);
});
