// Running apps from the panel in Chromium against the real manager: start with one-off
// arguments, the log view, stop, autorun, and that the two-second refresh never undoes what the
// pilot is doing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, mkdirSync, rmdirSync } from 'node:fs';
import path from 'node:path';
import {
  startManager, launchBrowser, signedIn, compileC, nextList, placeApp, rowText, row, waitText, TALKER,
} from './lib.mjs';

let mgr;
let browser;
let s; // the signed-in page shared by the tests below, in order

before(async () => {
  const talker = compileC('talker', TALKER);
  mgr = await startManager();
  placeApp(mgr, 'talker', talker, 'desc=\nversion=1\nargs=\n');
  browser = await launchBrowser();
  s = await signedIn(browser, mgr);
  await s.page.waitForFunction(() => document.querySelector('#rows tr[data-name="talker"]'));
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
});

test('typed arguments and focus survive refreshes; start sends them and the log shows the output', async () => {
  const { page } = s;
  const field = page.locator('#args_talker');
  await field.click();
  await field.pressSequentially('one two');
  await nextList(page);
  await nextList(page);
  await field.pressSequentially(' three');
  assert.equal(await field.inputValue(), 'one two three');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'args_talker');

  const sent = page.waitForRequest((r) => r.url().includes('/api/start'));
  await page.press('#args_talker', 'Enter');
  const req = await sent;
  assert.equal(new URL(req.url()).search, '?name=talker&args=one%20two%20three');
  assert.equal(req.postData(), '0');
  assert.equal(await waitText(page, 'opstat', (t) => t !== "" && !t.includes("failed")), ' talker started');
  await page.waitForFunction(() => /^RUNNING \(pid \d+\)$/.test(
    document.querySelector('#rows tr[data-name="talker"] td.st').textContent));
  assert.equal(await row(page, 'talker').locator('td.st').getAttribute('class'), 'st run');

  assert.equal(await page.textContent('#lname'), 'choose "Log" next to an app');
  await row(page, 'talker').locator('button:text("Log")').click();
  assert.equal(await page.textContent('#lname'), 'talker');
  assert.equal(await waitText(page, 'log', (t) => t.includes("three")),
    'talker up\narg: one\narg: two\narg: three\n');
  await page.click('#lclose');
  assert.deepEqual([await page.textContent('#lname'), await page.textContent('#log')],
    ['choose "Log" next to an app', '']);
  await nextList(page);
  assert.equal(await page.textContent('#log'), '');
});

test('a press that spans a refresh is not lost, and stop reports a stopped app', async () => {
  const { page } = s;
  const stop = row(page, 'talker').locator('button:text("Stop")');
  // Opening the log earlier scrolled the page down to the log card.
  await stop.scrollIntoViewIfNeeded();
  const box = await stop.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await nextList(page);
  const sent = page.waitForRequest((r) => r.url().includes('/api/stop'));
  await page.mouse.up();
  assert.equal((await sent).postData(), '0');
  assert.equal(await waitText(page, 'opstat', (t) => t.includes("stop")), ' talker stopped');
  await page.waitForFunction(() =>
    document.querySelector('#rows tr[data-name="talker"] td.st').textContent === 'stopped');
  assert.equal(await row(page, 'talker').locator('td.st').getAttribute('class'), 'st stop');

  await stop.click();
  assert.equal(await waitText(page, 'opstat', (t) => t.includes("failed")), ' stop failed: {"error":"stop failed"}');
  assert.equal(await page.getAttribute('#opstat', 'class'), 'err');
});

test('the log follows its end while it grows, unless scrolled up', async () => {
  const { page } = s;
  await page.fill('#args_talker', 'chatty');
  await row(page, 'talker').locator('button:text("Start")').click();
  await row(page, 'talker').locator('button:text("Log")').click();
  await page.waitForFunction(() => {
    const b = document.getElementById('log');
    return b.scrollHeight > b.clientHeight * 2;
  });
  await nextList(page);
  await nextList(page);
  const atEnd = () => page.evaluate(() => {
    const b = document.getElementById('log');
    return b.scrollTop + b.clientHeight >= b.scrollHeight - 2;
  });
  assert.equal(await atEnd(), true);
  await page.evaluate(() => { document.getElementById('log').scrollTop = 0; });
  const before = await page.textContent('#log');
  await page.waitForFunction((t) => document.getElementById('log').textContent !== t, before);
  assert.equal(await page.evaluate(() => document.getElementById('log').scrollTop), 0);
  await page.click('#lclose');
  await row(page, 'talker').locator('button:text("Stop")').click();
  await waitText(page, 'opstat', (t) => t === " talker stopped");
});

test('a button stays disabled while its request runs, across refreshes', async () => {
  const { page } = s;
  // Hold the start back in the browser long enough for refreshes to redraw the table meanwhile.
  await page.route('**/api/start?*', async (route) => {
    await new Promise((ok) => setTimeout(ok, 4500));
    await route.continue();
  });
  await page.evaluate(() => { document.getElementById('args_talker').value = ''; });
  let lists = 0;
  const countLists = (r) => { if (r.url().includes('/api/list')) lists++; };
  const answered = page.waitForResponse((r) => r.url().includes('/api/start'));
  await row(page, 'talker').locator('button:text("Start")').click();
  page.on('response', countLists);
  const samples = await page.evaluate(() => new Promise((ok) => {
    const seen = [];
    const t = setInterval(() => {
      const b = document.querySelector('#rows tr[data-name="talker"] button');
      seen.push(b.disabled);
      if (!b.disabled) { clearInterval(t); ok(seen); }
    }, 50);
  }));
  await answered;
  page.off('response', countLists);
  await page.unroute('**/api/start?*');
  assert.ok(lists >= 2, 'refreshes ran meanwhile: ' + lists);
  assert.ok(samples.length > 60, 'disabled until the answer: ' + samples.length);
  await waitText(page, 'opstat', (t) => t === " talker started");
  await row(page, 'talker').locator('button:text("Stop")').click();
  await waitText(page, 'opstat', (t) => t === " talker stopped");
});

test('the autorun box changes the autorun list and survives a reload', async () => {
  const { page } = s;
  const box = row(page, 'talker').locator('input[type=checkbox]');
  assert.equal(await box.getAttribute('title'), 'start at boot');
  assert.equal(await box.isChecked(), false);
  const sent = page.waitForRequest((r) => r.url().includes('/api/autorun'));
  await box.check();
  assert.equal(new URL((await sent).url()).search, '?name=talker&on=1');
  const list = path.join(mgr.dirs.data, 'autorun');
  await page.waitForFunction(() => !document.querySelector('#rows tr[data-name="talker"] input[type=checkbox]').disabled);
  assert.match(readFileSync(list, 'utf8'), /^talker$/m);
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#rows tr[data-name="talker"] input[type=checkbox]')?.checked);
  await row(page, 'talker').locator('input[type=checkbox]').uncheck();
  await page.waitForFunction(() => !document.querySelector('#rows tr[data-name="talker"] input[type=checkbox]').disabled);
  await nextList(page);
  assert.doesNotMatch(readFileSync(list, 'utf8'), /^talker$/m);
  assert.equal(await row(page, 'talker').locator('input[type=checkbox]').isChecked(), false);
});

test('a lost link is reported in words, and the report clears when the goggles answer again', async () => {
  const { page, ctx } = s;
  await ctx.setOffline(true);
  const line = await waitText(page, 'statusline', (t) => t.startsWith("goggles not"));
  assert.equal(line, 'goggles not reachable \u2014 check the Wi-Fi connection');
  assert.equal(await page.getAttribute('#statusline', 'class'), 'hint err');
  await ctx.setOffline(false);
  assert.match(await waitText(page, 'statusline', (t) => t.startsWith("manager")), /^manager 1\.4\.7/);
});


test('a refused autorun change is reported and the box goes back', async () => {
  const { page } = s;
  // A directory where the autorun list belongs: the manager can neither read nor replace it.
  const list = path.join(mgr.dirs.data, 'autorun');
  rmSync(list, { force: true });
  mkdirSync(list);
  const said = new Promise((ok) => page.once('dialog', async (d) => { ok([d.type(), d.message()]); await d.accept(); }));
  // A click, not check(): the refusal can come back and put the box back before check() would
  // look at it.
  await row(page, 'talker').locator('input[type=checkbox]').click({ force: true, noWaitAfter: true });
  const [type, text] = await said;
  assert.equal(type, 'alert');
  assert.match(text, /^Could not change autorun: \{"error":".+"\}$/);
  await page.waitForFunction(() => !document.querySelector('#rows tr[data-name="talker"] input[type=checkbox]').disabled);
  assert.equal(await row(page, 'talker').locator('input[type=checkbox]').isChecked(), false);
  await nextList(page);
  assert.equal(await row(page, 'talker').locator('input[type=checkbox]').isChecked(), false);
  rmdirSync(list);
});
