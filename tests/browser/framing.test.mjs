// The panel under its own content policy: everything the page needs still runs, and another
// site cannot show it inside a frame.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startManager, launchBrowser } from './lib.mjs';

let mgr;
let browser;
let repo;
let repoUrl;

before(async () => {
  mgr = await startManager();
  browser = await launchBrowser();
  // A stand-in for a package repository: another origin the installer fetches from.
  repo = http.createServer((req, res) => {
    if (req.url === '/frame.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<iframe id="f" src="${mgr.url}"></iframe>`);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end('{"apps":[]}');
  });
  await new Promise((r) => repo.listen(0, '127.0.0.1', r));
  repoUrl = `http://127.0.0.1:${repo.address().port}/index.json`;
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
  repo?.close();
});

test('the page works under its content policy', async () => {
  const ctx = await browser.newContext({ bypassCSP: false });
  await ctx.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  const page = await ctx.newPage();
  const resp = await page.goto(mgr.url);
  assert.match(resp.headers()['content-security-policy'] ?? '', /frame-ancestors 'none'/);

  await page.fill('#pw1', 'first password');
  await page.fill('#pw2', 'first password');
  await Promise.all([page.waitForEvent('load'), page.click('#setup-btn')]);
  assert.equal(await page.evaluate(() => document.getElementById('sec-app').hidden), false);

  // The archive library the installer opens packages with, and a fetch of a repository
  // somewhere else, both as the page's own script does them.
  const unzipped = await page.evaluate(async () => {
    const z = new JSZip();
    z.file('manifest', 'desc=x\n');
    const bytes = await z.generateAsync({ type: 'uint8array' });
    return (await JSZip.loadAsync(bytes)).file('manifest').async('string');
  });
  assert.equal(unzipped, 'desc=x\n');
  const fetched = await page.evaluate(async (u) => (await fetch(u)).text(), repoUrl);
  assert.equal(fetched, '{"apps":[]}');

  // A periodic refresh of the app list or two, then nothing may have been refused.
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/list');
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/list');
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await ctx.close();
});

test('another site cannot frame the panel', async () => {
  const ctx = await browser.newContext({ bypassCSP: false });
  const page = await ctx.newPage();
  // The framing page comes from another origin on the same machine (the repository stand-in),
  // so nothing but the panel's own answer decides whether it may be framed.
  await page.goto(repoUrl.replace('index.json', 'frame.html'));
  const frame = await (await page.waitForSelector('#f')).contentFrame();
  await frame.waitForLoadState();
  assert.notEqual(frame.url(), mgr.url);
  assert.equal(await frame.evaluate(() => !!document.getElementById('sec-setup')), false);
  await ctx.close();
});
