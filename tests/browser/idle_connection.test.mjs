// The panel stays fast while other connections to the manager sit idle beside it (as a browser's
// spare connection or anybody on the Wi-Fi can leave one).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startManager, launchBrowser } from './lib.mjs';

let mgr;
let browser;
const idle = [];

before(async () => {
  mgr = await startManager();
  browser = await launchBrowser();
});

after(async () => {
  for (const s of idle) s.destroy();
  await browser?.close();
  await mgr?.stop();
});

function openIdle() {
  return new Promise((resolve, reject) => {
    const s = net.connect(mgr.port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
    idle.push(s);
  });
}

// Far above what a step takes on a loaded machine, far below the half minute a stalled
// connection used to cost. Setting or checking the password hashes it on purpose slowly.
const PROMPT_MS = 4000;
const HASHING_MS = 10000;

async function timed(what, fn, times, bound = PROMPT_MS) {
  const t = Date.now();
  const out = await fn();
  const took = Date.now() - t;
  times.push([what, took]);
  assert.ok(took < bound, `${what} took ${took} ms`);
  return out;
}

async function visible(page) {
  return page.evaluate(() => ['setup', 'login', 'app'].filter((m) => !document.getElementById('sec-' + m).hidden));
}

test('setup, sign-in and the API stay fast beside idle connections', async () => {
  const times = [];
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  // The browser's own first navigation is slow on a busy machine; the idle connection comes after.
  await page.goto(mgr.url);
  await openIdle();
  await timed('page beside an idle connection', () => page.reload(), times);
  assert.deepEqual(await visible(page), ['setup']);

  await page.fill('#pw1', 'first password');
  await page.fill('#pw2', 'first password');
  await openIdle();
  await timed('setup', () => Promise.all([page.waitForEvent('load'), page.click('#setup-btn')]), times, HASHING_MS);
  assert.deepEqual(await visible(page), ['app']);

  for (let i = 0; i < 3; i++) {
    const status = await timed('status fetch', () => page.evaluate(async () => {
      const r = await fetch('/api/status');
      return [r.status, (await r.json()).version];
    }), times);
    assert.deepEqual(status, [200, '1.4.7']);
  }

  await openIdle();
  await timed('sign out', () => Promise.all([page.waitForEvent('load'), page.click('#logout-btn')]), times);
  assert.deepEqual(await visible(page), ['login']);
  await page.fill('#pw', 'first password');
  await timed('sign in', () => Promise.all([page.waitForEvent('load'), page.click('#login-btn')]), times, HASHING_MS);
  assert.deepEqual(await visible(page), ['app']);
  await timed('reload', () => page.reload(), times);
  assert.deepEqual(await visible(page), ['app']);
  console.log('step times (ms): ' + times.map(([w, t]) => `${w} ${t}`).join(', '));
  await ctx.close();
});
