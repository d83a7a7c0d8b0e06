// Setup, sign-in, password change and sign-out through the real page in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startManager, launchBrowser } from './lib.mjs';

let mgr;
let browser;

before(async () => {
  mgr = await startManager();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
});

async function visible(page) {
  return page.evaluate(() => ['setup', 'login', 'app'].filter((m) => !document.getElementById('sec-' + m).hidden));
}

test('the login flow works in a phone-sized browser', async () => {
  const ctx = await browser.newContext({ viewport: { width: 375, height: 700 } });
  const page = await ctx.newPage();
  const external = [];
  page.on('request', (r) => { if (!r.url().startsWith(mgr.url)) external.push(r.url()); });

  await page.goto(mgr.url);
  assert.deepEqual(await visible(page), ['setup']);
  assert.equal(await page.title(), 'SARVIK \u2014 App Manager');

  await page.fill('#pw1', 'first password');
  await page.fill('#pw2', 'other password');
  await page.click('#setup-btn');
  await page.waitForFunction(() => document.getElementById('setup-msg').textContent !== '');
  assert.equal(await page.textContent('#setup-msg'), 'Passwords must match and have 8-72 characters.');

  await page.fill('#pw2', 'first password');
  await Promise.all([page.waitForEvent('load'), page.click('#setup-btn')]);
  assert.deepEqual(await visible(page), ['app']);

  await page.click('#cpw summary');
  await page.fill('#curpw', 'not the password');
  await page.fill('#newpw', 'second password');
  await page.click('#cpw-btn');
  await page.waitForFunction(() => document.getElementById('cpwstat').textContent !== '');
  assert.equal(await page.textContent('#cpwstat'), 'Failed: wrong current password');
  await page.fill('#curpw', 'first password');
  await page.click('#cpw-btn');
  await page.waitForFunction(() => document.getElementById('cpwstat').textContent === 'Password changed.');

  await Promise.all([page.waitForEvent('load'), page.click('#logout-btn')]);
  assert.deepEqual(await visible(page), ['login']);

  await page.fill('#pw', 'first password');
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
  assert.equal(await page.textContent('#login-msg'), 'Wrong password.');

  await page.fill('#pw', 'second password');
  await Promise.all([page.waitForEvent('load'), page.press('#pw', 'Enter')]);
  assert.deepEqual(await visible(page), ['app']);

  // The cookie is kept from scripts.
  const cookies = await ctx.cookies();
  assert.equal(cookies.find((c) => c.name === 'svk_session')?.httpOnly, true);
  assert.deepEqual(external, []);
  await ctx.close();
});

test('a locked address sees the throttle message', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(mgr.url);
  assert.deepEqual(await visible(page), ['login']);
  for (let i = 0; i < 6; i++) {
    await page.evaluate(() => { document.getElementById('login-msg').textContent = ''; });
    await page.fill('#pw', 'wrong ' + i);
    await page.click('#login-btn');
    await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
  }
  assert.equal(await page.textContent('#login-msg'), 'Too many attempts \u2014 wait a minute and try again.');
  await ctx.close();
});
