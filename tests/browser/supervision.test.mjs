// How the panel shows why an app is not running, the restart choice of the edit card, and the
// log download, in Chromium against the real manager.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  startManager, launchBrowser, signedIn, compileC, placeApp, row, rowText, waitText, TALKER,
} from './lib.mjs';

// Prints a line, then ends with the exit code of its first argument, or raises "sig=N".
const ENDER = String.raw`
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char **argv) {
    printf("ending now\n");
    fflush(stdout);
    if (argc > 1 && !strncmp(argv[1], "sig=", 4)) raise(atoi(argv[1] + 4));
    return argc > 1 ? atoi(argv[1]) : 0;
}
`;

let mgr;
let browser;
let s;

before(async () => {
  const ender = compileC('ender', ENDER);
  const talker = compileC('talker', TALKER);
  mgr = await startManager();
  placeApp(mgr, 'bad', ender, 'desc=\nversion=1\nargs=3\n');
  placeApp(mgr, 'seg', ender, 'desc=\nversion=1\nargs=sig=11\n');
  placeApp(mgr, 'talker', talker, 'desc=\nversion=1\nargs=\nrestart=on-failure\n');
  browser = await launchBrowser();
  s = await signedIn(browser, mgr);
  await s.page.waitForFunction(() => document.querySelector('#rows tr[data-name="talker"]'));
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
});

async function cellBecomes(page, name, text) {
  await page.waitForFunction(([n, t]) =>
    document.querySelector(`#rows tr[data-name="${n}"] td.st`).textContent === t, [name, text],
  { timeout: 60000 });
  return rowText(page, name, 'st');
}

test('the status cell tells an exit code, a crash and a stop apart', async () => {
  const { page } = s;
  for (const name of ['bad', 'seg', 'talker']) {
    await row(page, name).locator('button:text("Start")').click();
    await waitText(page, 'opstat', (t) => t === ' ' + name + ' started');
  }
  assert.equal(await cellBecomes(page, 'bad', 'stopped (exit 3)'), 'stopped (exit 3)');
  assert.equal(await cellBecomes(page, 'seg', 'crashed (SIGSEGV)'), 'crashed (SIGSEGV)');
  assert.equal(await row(page, 'seg').locator('td.st').getAttribute('class'), 'st stop');
  await page.waitForFunction(() => /^RUNNING/.test(
    document.querySelector('#rows tr[data-name="talker"] td.st').textContent));
  await row(page, 'talker').locator('button:text("Stop")').click();
  assert.equal(await cellBecomes(page, 'talker', 'stopped'), 'stopped');
});

test('the log card downloads the whole log as a file, and only while a log is shown', async () => {
  const { page } = s;
  assert.equal(await page.isHidden('#ldown'), true);
  await row(page, 'bad').locator('button:text("Log")').click();
  await waitText(page, 'log', (t) => t.includes('ending now'));
  assert.equal(await page.isVisible('#ldown'), true);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#ldown')]);
  assert.equal(dl.suggestedFilename(), 'bad.log');
  assert.equal(readFileSync(await dl.path(), 'utf8'), 'ending now\n');
  await page.click('#lclose');
  assert.equal(await page.isHidden('#ldown'), true);
});

test('the edit card shows the restart policy and keeps it through a save', async () => {
  const { page } = s;
  await row(page, 'talker').locator('button:text("Edit")').click();
  assert.equal(await page.inputValue('#erestart'), 'on-failure');
  await page.fill('#edesc', 'kept');
  await page.click('#esave');
  await waitText(page, 'estat', (t) => t !== '');
  const man = readFileSync(path.join(mgr.dirs.apps, 'talker', 'manifest'), 'utf8');
  assert.equal(man, 'desc=kept\nversion=1\nargs=\nmodes=normal\nbackground=0\nrestart=on-failure\n');
  await row(page, 'talker').locator('button:text("Edit")').click();
  await page.selectOption('#erestart', 'always');
  await page.click('#esave');
  await waitText(page, 'estat', (t) => t !== '');
  assert.match(readFileSync(path.join(mgr.dirs.apps, 'talker', 'manifest'), 'utf8'), /\nrestart=always\n$/);
});
