// When the boot hook went back to the previous manager, the panel's status line says so; a
// manager without that note shows the plain status line.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startManager, launchBrowser, signedIn, waitText } from './lib.mjs';

const FAILED = 'ab'.repeat(32);
const managers = [];
const browsers = [];

after(async () => {
  for (const b of browsers) await b.close();
  for (const m of managers) await m.stop();
});

async function statusLine(prepare) {
  const mgr = await startManager({ prepare });
  managers.push(mgr);
  const browser = await launchBrowser();
  browsers.push(browser);
  const { page, seen } = await signedIn(browser, mgr);
  const text = await waitText(page, 'statusline', (t) => t.startsWith('manager '));
  const cls = await page.getAttribute('#statusline', 'class');
  assert.deepEqual(seen.errors, []);
  return { text, cls };
}

test('a fallback of the boot hook shows in the status line', async () => {
  const { text, cls } = await statusLine((dirs) =>
    writeFileSync(path.join(dirs.mgr, 'svkmgr.fallback'), FAILED + ' 3\n'));
  assert.match(text, /the update abababababab did not start in 3 boots; the previous manager runs again$/);
  assert.equal(cls, 'hint err');
});

test('without a fallback the status line says nothing of one', async () => {
  const { text, cls } = await statusLine(null);
  assert.doesNotMatch(text, /did not start/);
  assert.equal(cls, 'hint');
});
