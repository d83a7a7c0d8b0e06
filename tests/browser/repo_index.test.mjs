// The repository card: the address setting, the index as the user sees it, and a repository that
// cannot be reached. Every page gets its repository address before the page's script runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startManager, launchBrowser } from './lib.mjs';
import { startRepo, openPanel, repoRows, waitRepoLoaded, fakeArm, zip } from './repo_kit.mjs';

let mgr;
let browser;
let repo;

before(async () => {
  mgr = await startManager();
  browser = await launchBrowser();
  repo = await startRepo();
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
  await repo?.close();
});

test('the table keeps the usable entries, honours latest_version and escapes what it shows', async () => {
  const url = repo.put('a.zip', zip([['a.app', fakeArm()]]));
  const v = (version) => ({ version, download_url: url });
  const n47 = 'n'.repeat(47);
  const n48 = 'm'.repeat(48);
  const evilName = '<img src=x onerror="window.pwned=1">';
  const evilVer = '1.0"><img src=x onerror="window.pwned=2">';
  repo.setIndex({ downloads: [
    {}, null, 'text', { name: '', versions: [v('1')] }, { versions: [v('1')] }, { name: 'noversions', versions: [] },
    { name: 'notalist', versions: '1.0' }, { name: 'unusable', versions: [{ download_url: url }, null] },
    { name: 'pinned', latest_version: '1.5', versions: [v('2.0'), v('1.5'), v('1.0')] },
    { name: n47, versions: [v('1.0')] },
    { name: n48, versions: [v('1.0')] },
    { name: evilName, versions: [v('1.0')] },
    { name: 'quoted', versions: [v(evilVer), v('0.1')] },
  ] });
  const { page, ctx, seen } = await openPanel(browser, mgr, repo.url);
  await waitRepoLoaded(page);
  assert.equal(await page.textContent('#repostat'), ' 5 package(s)');
  assert.deepEqual(await page.$$eval('#repocard th', (ths) => ths.map((t) => t.textContent)),
    ['Name', 'Repo', 'Installed', 'State', 'Actions']);
  assert.deepEqual(await repoRows(page), [
    ['pinned', '1.5', '', 'not installed', '1.5 (latest)2.01.0 Install'],
    [n47, '1.0', '', 'not installed', 'Install'],
    [n48, '1.0', '', 'not a goggles app', ''],
    [evilName, '1.0', '', 'not a goggles app', ''],
    ['quoted', evilVer, '', 'not installed', evilVer + ' (latest)0.1 Install'],
  ]);
  assert.deepEqual(await page.$eval('#rv_pinned', (s) => [s.title, s.value, [...s.options].map((o) => o.value)]),
    ['target version (rollback)', '1.5', ['1.5', '2.0', '1.0']]);
  assert.equal(await page.$eval('#rv_quoted', (s) => s.value), evilVer);
  assert.equal(await page.$$eval('#repo-rows img', (x) => x.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // The index is fetched without the cache and without headers of the page's own (a CORS
  // preflight would be refused by plain static servers).
  const idx = seen.repoRequests.find((r) => r.url() === repo.indexUrl);
  assert.ok(idx, 'index fetched');
  assert.equal(Object.keys(idx.headers()).filter((h) => h.startsWith('x-')).length, 0);
  assert.ok(!repo.requests.some((r) => r.method === 'OPTIONS'));
  assert.ok(repo.requests.some((r) => r.url.startsWith('/wp-json/') && /no-cache|no-store/.test(r.headers['cache-control'] || r.headers.pragma || '')));
  assert.deepEqual(seen.errors, []);
  await ctx.close();
});

test('the address starts empty, is set by Enter or Refresh, and refuses what is not http(s)', async () => {
  repo.setIndex({ downloads: [{ name: 'one', versions: [{ version: '1', download_url: repo.url + '/packages/a.zip' }] }] });
  const { page, ctx, seen } = await openPanel(browser, mgr, '');
  assert.equal(await page.getAttribute('#repourl', 'type'), 'url');
  assert.equal(await page.textContent('label[for="repourl"]'), 'Repository address');
  await page.waitForFunction(() => document.getElementById('repostat').textContent !== '');
  assert.match(await page.textContent('#repostat'), /no repository set: enter its address above/);
  assert.equal(await page.$$eval('#repo-rows tr', (x) => x.length), 0);

  await page.fill('#repourl', 'ftp://example.invalid/');
  await page.click('#repo-refresh');
  assert.match(await page.textContent('#repostat'), /must start with https:\/\//);
  assert.equal(await page.getAttribute('#repostat', 'class'), 'err');

  await page.fill('#repourl', repo.url + '/');
  await page.press('#repourl', 'Enter');
  await waitRepoLoaded(page);
  assert.equal(await page.textContent('#repostat'), ' 1 package(s)');
  assert.equal(await page.evaluate(() => localStorage.getItem('svk-repo-url')), repo.url);
  assert.equal(await page.inputValue('#repourl'), repo.url);

  // Kept for the next visit.
  await page.reload();
  await waitRepoLoaded(page);
  assert.equal(await page.inputValue('#repourl'), repo.url);
  assert.deepEqual((await repoRows(page)).map((r) => r[0]), ['one']);
  assert.deepEqual(seen.errors, []);
  await ctx.close();
});

test('an unreachable repository or a failing index empties the table with the reason', async () => {
  const closed = await new Promise((res) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => res(port)); });
  });
  const { page, ctx } = await openPanel(browser, mgr, repo.url);
  repo.setIndex({ downloads: [{ name: 'one', versions: [{ version: '1', download_url: repo.url + '/x.zip' }] }] });
  await waitRepoLoaded(page);
  assert.equal((await repoRows(page)).length, 1);

  const cases = [
    [`http://127.0.0.1:${closed}`, /^ repository unavailable \(.+\) — this PC needs internet access while on the goggles Wi-Fi$/],
    [repo.url + '/packages', /^ repository unavailable \(HTTP 404\) — /],
  ];
  for (const [address, want] of cases) {
    await page.fill('#repourl', address);
    await page.click('#repo-refresh');
    await waitRepoLoaded(page);
    assert.match(await page.textContent('#repostat'), want, address);
    assert.equal(await page.getAttribute('#repostat', 'class'), 'err');
    assert.equal((await repoRows(page)).length, 0);
  }
  // An index address that answers with a web page instead of JSON.
  mkdirSync(path.join(repo.dir, 'site/wp-json/sarvik/v1'), { recursive: true });
  writeFileSync(path.join(repo.dir, 'site/wp-json/sarvik/v1/releases'), '<html>maintenance</html>');
  await page.fill('#repourl', repo.url + '/site');
  await page.click('#repo-refresh');
  await waitRepoLoaded(page);
  assert.match(await page.textContent('#repostat'), /^ repository unavailable \(.*JSON.*\)/);
  await ctx.close();
});
