// The apps side of the panel in Chromium against the real manager: a clean load, upload, safe
// rendering, the edit card, the goggles mode and a stale token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, rmSync, mkdirSync, rmdirSync } from 'node:fs';
import path from 'node:path';
import {
  startManager, launchBrowser, signedIn, compileC, nextList, placeApp, rowText, row, waitText, TALKER, PASSWORD,
} from './lib.mjs';

let mgr;
let browser;
let talker;
let s; // the signed-in page shared by the tests below, in order

before(async () => {
  talker = compileC('talker', TALKER);
  mgr = await startManager();
  browser = await launchBrowser();
  s = await signedIn(browser, mgr);
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
});

test('the page loads cleanly, with its three scripts and the zip library', async () => {
  const { page, seen } = s;
  assert.equal(await page.evaluate(() => JSZip.version), '3.10.1');
  assert.equal(await page.evaluate(() => document.scripts.length), 3);
  await page.waitForFunction(() => document.getElementById('cnt').textContent === '0');
  assert.equal(await page.isVisible('#hint'), true);
  assert.match(await page.textContent('#statusline'),
    /^manager 1\.4\.7 \u00b7 uptime \d+ min \u00b7 0 app\(s\) \u00b7 goggles: normal$/);
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.external, []);
});

test('upload shows its progress, asks for a description and lists the app', async () => {
  const { page, ctx } = s;
  // A megabyte over a slow link, so the progress has steps to show (the zeros behind the program
  // do not stop it from running).
  const file = talker + '.padded';
  const body = Buffer.alloc(1024 * 1024);
  readFileSync(talker).copy(body);
  writeFileSync(file, body, { mode: 0o755 });
  await page.evaluate(() => {
    window.uploadTrace = [];
    new MutationObserver(() => window.uploadTrace.push([document.getElementById('ubtn').disabled,
      document.getElementById('uprogtxt').textContent])).observe(document.getElementById('uploadcard'),
      { subtree: true, childList: true, characterData: true, attributes: true });
  });

  await page.click('#ubtn');
  assert.equal(await waitText(page, 'ustat', (t) => t !== ""), ' enter a name and choose a file');

  await page.fill('#aname', '  talker ');
  await page.setInputFiles('#afile', file);
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 512 * 1024 });
  const asked = new Promise((ok) => page.once('dialog', async (d) => {
    ok([d.type(), d.message()]);
    await d.accept('Says what it <b>hears</b>');
  }));
  await page.click('#ubtn');
  assert.deepEqual(await asked, ['prompt', 'Short app description (optional):']);
  assert.equal(await waitText(page, 'ustat', (t) => t === " uploaded"), ' uploaded');
  assert.equal(await page.getAttribute('#ustat', 'class'), 'ok');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await cdp.detach();

  assert.deepEqual(readFileSync(path.join(mgr.dirs.apps, 'talker', 'app')), body);
  const trace = await page.evaluate(() => window.uploadTrace);
  const steps = trace.map(([, t]) => t).filter((t) => / of 1\.0 MiB \((\d+)%\)$/.test(t) && !/\((0|100)%\)$/.test(t));
  assert.ok(steps.length > 0, 'progress between start and end: ' + JSON.stringify(trace.map(([, t]) => t)));
  assert.ok(trace.filter(([disabled]) => disabled).length > 1, 'the Upload button is disabled while it runs');
  assert.equal(await page.isDisabled('#ubtn'), false);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('uprog').value, document.getElementById('uprog').max]),
    [body.length, body.length]);
  assert.equal(await page.textContent('#uprogtxt'), '1.0 MiB of 1.0 MiB (100%)');

  await page.waitForFunction(() => document.querySelector('#rows tr[data-name="talker"]'));
  assert.equal(await rowText(page, 'talker', 'ds'), 'Says what it <b>hears</b>');
  assert.equal(await rowText(page, 'talker', 'st'), 'stopped');
  assert.equal(await page.isHidden('#hint'), true);
  assert.equal(await page.textContent('#cnt'), '1');
});

test('a manager refusal of an upload shows its message', async () => {
  const { page } = s;
  await page.fill('#aname', 'bad/name');
  await page.setInputFiles('#afile', talker);
  await page.click('#ubtn');
  assert.equal(await waitText(page, 'ustat', (t) => t.startsWith(" ") && t !== " uploaded"), ' bad name');
  assert.equal(await page.getAttribute('#ustat', 'class'), 'err');
});

test('an upload whose description cannot be saved says so', async () => {
  const { page } = s;
  await page.fill('#aname', 'nodesc');
  await page.setInputFiles('#afile', talker);
  // While the pilot types the description, the manifest turns into something the manager
  // cannot read or replace.
  page.once('dialog', async (d) => {
    const man = path.join(mgr.dirs.apps, 'nodesc', 'manifest');
    rmSync(man);
    mkdirSync(man);
    await d.accept('lost words');
  });
  await page.click('#ubtn');
  const t = await waitText(page, 'ustat', (x) => x.startsWith(' uploaded'));
  assert.match(t, /^ uploaded, but saving the description failed: \S/);
  assert.ok(!t.includes('{'), 'the error member, not the raw answer: ' + t);
  assert.equal(await page.getAttribute('#ustat', 'class'), 'err');
  rmdirSync(path.join(mgr.dirs.apps, 'nodesc', 'manifest'));
  await page.waitForFunction(() => document.querySelector('#rows tr[data-name="nodesc"]'));
});

test('texts from manifests are shown as text and run nothing', async () => {
  const { page } = s;
  const evil = '<img src=x onerror="window.pwned=1">';
  placeApp(mgr, 'evil', talker, `desc=${evil}\nversion=<b>2</b>\nargs=\nmodes=normal\n`);
  const dialogs = [];
  const onDialog = (d) => { dialogs.push(d.message()); d.dismiss(); };
  page.on('dialog', onDialog);
  await page.waitForFunction(() => document.querySelector('#rows tr[data-name="evil"]'));
  assert.equal(await rowText(page, 'evil', 'ds'), evil + ' v<b>2</b>');
  assert.equal(await page.locator('#rows img, #rows b').count(), 0);
  await page.click('#rows tr[data-name="evil"] button:text("Edit")');
  assert.equal(await page.inputValue('#edesc'), evil);
  await page.click('#ecancel');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  page.off('dialog', onDialog);
  assert.deepEqual(dialogs, []);
});

test('edit card: fields, an extra option for an unlisted mode list, and (keep) sends no background', async () => {
  const { page } = s;
  placeApp(mgr, 'hdmiapp', talker, 'desc=needs hdmi\nversion=3\nargs=-x 1\nmodes=hdmi\nbackground=1\n');
  await page.waitForFunction(() => document.querySelector('#rows tr[data-name="hdmiapp"]'));
  await row(page, 'hdmiapp').locator('button:text("Edit")').click();
  assert.equal(await page.isVisible('#editcard'), true);
  assert.equal(await page.textContent('#ename'), 'hdmiapp');
  assert.deepEqual([await page.inputValue('#edesc'), await page.inputValue('#ever'), await page.inputValue('#eargs'),
    await page.inputValue('#emodes'), await page.inputValue('#ebg')], ['needs hdmi', '3', '-x 1', 'hdmi', '1']);
  assert.equal(await page.textContent('#emodes option:checked'), 'modes: hdmi');

  // Another app does not inherit the extra option.
  await row(page, 'talker').locator('button:text("Edit")').click();
  assert.equal(await page.locator('#emodes option').count(), 3);
  assert.equal(await page.inputValue('#emodes'), 'normal');
  assert.equal(await page.inputValue('#ebg'), '0');

  await row(page, 'hdmiapp').locator('button:text("Edit")').click();
  await page.fill('#edesc', 'edited text');
  await page.selectOption('#ebg', '');
  const sent = page.waitForRequest((r) => r.url().includes('/api/manifest'));
  await page.press('#ever', 'Enter');
  const body = new URLSearchParams((await sent).postData());
  assert.deepEqual([...body.keys()], ['csrf', 'desc', 'version', 'args', 'modes']);
  assert.equal(body.get('modes'), 'hdmi');
  assert.equal(await waitText(page, 'estat', (t) => t !== ""), 'saved');
  await page.waitForFunction(() => document.getElementById('editcard').hidden);
  const man = readFileSync(path.join(mgr.dirs.apps, 'hdmiapp', 'manifest'), 'utf8');
  assert.equal(man, 'desc=edited text\nversion=3\nargs=-x 1\nmodes=hdmi\nbackground=1\n');

  await row(page, 'hdmiapp').locator('button:text("Edit")').click();
  await page.selectOption('#ebg', '0');
  await page.selectOption('#emodes', 'normal,av');
  await page.click('#esave');
  await page.waitForFunction(() => document.getElementById('editcard').hidden);
  assert.match(readFileSync(path.join(mgr.dirs.apps, 'hdmiapp', 'manifest'), 'utf8'), /modes=normal,av\nbackground=0\n$/);
  // Back to hdmi for the mode tests below.
  await page.evaluate(() => form('/api/manifest?name=hdmiapp', [['modes', 'hdmi']]));
});

test('the goggles mode decides the Start hint and the status line', async () => {
  const { page } = s;
  const cases = [
    ['normal', " \u00b7 goggles: normal", "needs mode 'hdmi' \u2014 goggles are normal", 'gray'],
    ['av', " \u00b7 goggles: av (analog)", "needs mode 'hdmi' \u2014 goggles are av", 'gray'],
    ['hdmi', " \u00b7 goggles: hdmi", null, ''],
    ['unknown', '', null, ''],
  ];
  const start = row(page, 'hdmiapp').locator('button:text("Start")');
  for (const [mode, tail, title, cls] of cases) {
    writeFileSync(path.join(mgr.root, 'goggles.state'), `mode=${mode}\n`);
    await nextList(page);
    await nextList(page);
    // The manager looks at the receiver once a second at most, and a late timer can bring two
    // refreshes within that second: wait for the line itself (the table is drawn before it).
    const line = await waitText(page, 'statusline', (t) => t.endsWith(' app(s)' + tail));
    assert.match(line, /^manager 1\.4\.7 \u00b7 uptime \d+ min \u00b7 \d+ app\(s\)/, mode);
    assert.equal(await start.getAttribute('title'), title, mode);
    assert.equal(await start.getAttribute('class'), cls, mode);
    // The talker (modes normal) never carries a hint but in av or hdmi.
    const other = await row(page, 'talker').locator('button:text("Start")').getAttribute('title');
    assert.equal(other, mode === 'av' || mode === 'hdmi' ? `needs mode 'normal' \u2014 goggles are ${mode}` : null);
  }
  writeFileSync(path.join(mgr.root, 'goggles.state'), 'mode=normal\n');
  await waitText(page, 'statusline', (t) => t.endsWith(' \u00b7 goggles: normal'));
  // Still clickable; the manager refuses with its own message.
  await start.click();
  assert.equal(await waitText(page, 'opstat', (t) => t.startsWith(" start failed: ")),
    " start failed: app needs mode 'hdmi' (goggles are 'normal')");
  assert.equal(await page.getAttribute('#opstat', 'class'), 'err');
  assert.equal(await rowText(page, 'hdmiapp', 'st'), 'stopped');
});

test('a stale CSRF token makes the next action reload the page with a fresh one', async () => {
  const { page, ctx } = s;
  const old = await page.getAttribute('meta[name="svk-csrf"]', 'content');
  // Hold the page's refresh, so that none of its requests crosses the sign-in below (one with
  // the cookie from before would open a new, signed-out session).
  await page.evaluate(() => { refresh = () => Promise.resolve(); });
  await page.waitForFunction(() => refreshRun === null);
  // Signing in again, as another tab would, gives the shared session a new token.
  const r = await ctx.request.post(mgr.url + 'api/login', { form: { csrf: old, password: PASSWORD } });
  assert.equal(r.status(), 200);
  const reloaded = page.waitForEvent('load');
  await row(page, 'talker').locator('button:text("Stop")').click();
  await reloaded;
  assert.equal(await page.getAttribute('body', 'data-mode'), 'app');
  const fresh = await page.getAttribute('meta[name="svk-csrf"]', 'content');
  assert.match(fresh, /^[0-9a-f]{64}$/);
  assert.notEqual(fresh, old);
  assert.deepEqual(s.seen.external, []);
});
