// The panel on a phone and on a desktop: nothing scrolls sideways, every row button is reachable
// and big enough for a finger, every field has a label. Screenshots of both widths go to
// <build>/screenshots for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startManager, launchBrowser, signedIn, BUILD_DIR } from './lib.mjs';

let mgr;
let browser;
const shots = path.join(BUILD_DIR, 'screenshots');

before(async () => {
  mgr = await startManager();
  browser = await launchBrowser();
  mkdirSync(shots, { recursive: true });
  // The widest texts a row can hold: a 47-character name, a description without a break
  // point, a long version and a mode list.
  const apps = [
    ['osd_clock', 'desc=Clock in the corner of the OSD\nversion=1.2.0\nargs=--corner tl\nmodes=normal,av\n'],
    ['a'.repeat(47), `desc=${'x'.repeat(95)}\nversion=${'9'.repeat(15)}\nargs=\nmodes=normal,av,hdmi\n`],
    ['recorder-service', 'desc=Records the HDMI input\nversion=2\nargs=\nmodes=hdmi\nbackground=1\n'],
  ];
  for (const [name, manifest] of apps) {
    const dir = path.join(mgr.dirs.apps, name);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'app'), '\x7fELF', { mode: 0o755 });
    writeFileSync(path.join(dir, 'manifest'), manifest);
  }
});

after(async () => {
  await browser?.close();
  await mgr?.stop();
});

// Geometry of everything a finger has to hit in the app section, and the page's overflow.
const measure = (page) => page.evaluate(() => {
  const vw = document.documentElement.clientWidth;
  const targets = [...document.querySelectorAll('#sec-app button, #sec-app input, #sec-app select, #sec-app summary, #rows label.ar')]
    .filter((e) => e.offsetParent !== null && e.type !== 'checkbox' && !e.classList.contains('vh'))
    .map((e) => {
      const r = e.getBoundingClientRect();
      return { what: e.id || e.textContent.trim() || e.getAttribute('aria-label'), left: r.left, right: r.right, height: r.height };
    });
  return { vw, scrollWidth: document.documentElement.scrollWidth, targets };
});

async function openEverything(page) {
  await page.waitForFunction(() => document.querySelectorAll('#rows tr').length === 3);
  await page.click('#rows tr[data-name="osd_clock"] button:text("Edit")');
  await page.click('#rows tr[data-name="osd_clock"] button:text("Log")');
  await page.click('#cpw summary');
  await page.waitForFunction(() => document.getElementById('log').textContent !== '');
}

for (const [label, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 900 }]]) {
  test(`${label} layout: no sideways scroll, reachable 40 px targets`, async () => {
    const { ctx, page, seen } = await signedIn(browser, mgr, { viewport, hasTouch: label === 'phone', isMobile: label === 'phone' });
    await openEverything(page);
    const m = await measure(page);
    assert.ok(m.scrollWidth <= m.vw, `page is ${m.scrollWidth} px wide in a ${m.vw} px viewport`);
    assert.ok(m.targets.length > 20, 'found the targets');
    for (const t of m.targets) {
      assert.ok(t.left >= 0 && t.right <= m.vw, `${t.what} lies outside the viewport (${t.left}..${t.right})`);
      assert.ok(t.height >= 40, `${t.what} is only ${t.height} px high`);
    }
    // Every row's buttons can be pressed where they are.
    for (const name of ['osd_clock', 'recorder-service']) {
      for (const b of ['Start', 'Stop', 'Edit', 'Log']) {
        const btn = page.locator(`#rows tr[data-name="${name}"] button:text("${b}")`);
        await btn.scrollIntoViewIfNeeded();
        assert.ok(await btn.isVisible(), `${name} ${b}`);
      }
    }
    await page.screenshot({ path: path.join(shots, `panel-${label}.png`), fullPage: true });
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.external, []);
    await ctx.close();
  });
}

test('every field has a label, status texts are announced, password forms carry a user name', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(mgr.url);
  // Every section at once: the check is about markup, not about which mode is showing.
  const found = await page.evaluate(() => {
    for (const s of document.querySelectorAll('section')) s.hidden = false;
    const unlabelled = [...document.querySelectorAll('input, select')]
      .filter((e) => !e.classList.contains('vh'))
      .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label'))
      .map((e) => e.id);
    const silent = ['setup-msg', 'login-msg', 'opstat', 'estat', 'ustat', 'cpwstat', 'statusline']
      .filter((id) => document.getElementById(id).getAttribute('aria-live') !== 'polite');
    const forms = [...document.querySelectorAll('form')].filter((f) => f.querySelector('input[type=password]'))
      .map((f) => [f.id, !!f.querySelector('input[autocomplete=username]')]);
    const inline = [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')))
      .map((e) => e.tagName);
    return { unlabelled, silent, forms, inline };
  });
  assert.deepEqual(found, {
    unlabelled: [], silent: [], inline: [],
    forms: [['setup-form', true], ['login-form', true], ['cpw-form', true]],
  });
  await ctx.close();
});
