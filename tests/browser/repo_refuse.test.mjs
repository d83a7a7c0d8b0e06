// Packages the installer must refuse while planning: nothing is sent to the manager and the SD
// card stays exactly as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startManager, launchBrowser } from './lib.mjs';
import { startRepo, openPanel, waitRepoLoaded, fakeArm, zip, manifest, plan, snapshot, sha256 } from './repo_kit.mjs';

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

test('bad packages are refused before anything is sent', async () => {
  const bin = fakeArm('good');
  const good = manifest({ sha256: sha256(bin), version: '1.0' });
  const crcBroken = zip([['p/p.app', bin], ['p/manifest', good, { crc: 0x12345678 }]]);
  const cases = [
    ['sha', [['p/p.app', bin], ['p/manifest', manifest({ sha256: sha256(fakeArm('other')), version: '1.0' })]],
      'SHA-256 mismatch \u2014 package manifest disagrees with the binary, refusing'],
    ['ver', [['p/p.app', bin], ['p/manifest', manifest({ sha256: sha256(bin), version: '1.1' })]],
      'package version 1.1 \u2260 repo version 1.0'],
    ['bg', [['p/p.app', bin], ['p/manifest', good + 'background=yes\n']],
      'package manifest background must be exactly 0 or 1 \u2014 refusing'],
    ['twoapps', [['p/a.app', bin], ['p/b.APP', bin]], 'package contains multiple *.app files'],
    ['nobin', [['p/readme.txt', 'hello'], ['p/manifest', good]],
      'no goggles (ARM ELF) binary in this package \u2014 likely a Windows/other download'],
    ['twoelf', [['p/one', bin], ['p/two', fakeArm('two')]], 'ambiguous package: multiple ELF files, none named *.app'],
    ['x86', [['p/p.app', fakeArm('', { machine: 3 })]], 'binary is not ARM (e_machine=3)'],
    ['elf64', [['p/p.app', fakeArm('', { cls: 2, machine: 183 })]], 'binary is not ELF32 little-endian'],
    ['notelf', [['p/p.app', 'MZ this is a Windows program, not for the goggles']], 'binary is not ELF32 little-endian'],
    ['badpath', [['p/p.app', bin], ['p/my file.txt', 'x']], 'asset path rejected: my file.txt (bad character in path)'],
    ['temp', [['p/p.app', bin], ['p/logo.png.tmp-dur.12.3', 'x']], 'asset path rejected: logo.png.tmp-dur.12.3 (reserved name)'],
    ['deep', [['p/p.app', bin], ['p/a/b/c/d/e.txt', 'x']], 'asset path rejected: a/b/c/d/e.txt (too deep)'],
    // The zip library would quietly store this as "p/evil.txt"; the stored name is what counts.
    ['dotdot', [['p/p.app', bin], ['p/data/../evil.txt', 'x']], 'asset path rejected: data/../evil.txt (dot component)'],
    ['empty', [['p/'], ['p/sub/']], 'empty package'],
    ['crc', crcBroken, /CRC32 mismatch/],
    ['html', Buffer.from('<!doctype html><html><body>Download page</body></html>'), /./],
    // A version above the running manager's, so that the row offers the update.
    ['Sarvik-Manager', [['m/svkmgr.app', bin], ['m/manifest', manifest({ sha256: sha256(bin), version: '9.0' })],
      ['m/readme.txt', 'x']],
      'manager package must not contain extra files: readme.txt'],
  ];
  const index = cases.map(([name, files]) => ({ name, versions: [{ version: name === 'Sarvik-Manager' ? '9.0' : '1.0',
    download_url: repo.put(name + '.zip', Array.isArray(files) ? zip(files) : files) }] }));
  // An address that is no web address would be fetched from the panel's own origin.
  index.push({ name: 'notweb', versions: [{ version: '1.0', download_url: 'javascript:alert(1)' }] });
  cases.push(['notweb', null, 'bad download address: javascript:alert(1)']);
  repo.setIndex({ downloads: index });

  const { page, ctx, seen } = await openPanel(browser, mgr, repo.url);
  // An installed app whose files a bad package would otherwise touch.
  await page.evaluate(async () => {
    await api2('/api/upload?name=sha', 'POST', 'old binary');
    await api2('/api/file?name=sha&path=keep.txt', 'POST', 'kept');
    await form('/api/manifest?name=sha', [['version', '0.5']]);
  });
  await page.waitForFunction(() => cachedApps.some((a) => a.name === 'sha' && a.version === '0.5'));
  await page.click('#repo-refresh');
  await waitRepoLoaded(page);
  const card = snapshot(mgr.dirs.apps);
  const mgrDir = snapshot(mgr.dirs.mgr);
  seen.posts.length = 0;

  for (const [name, , want] of cases) {
    const p = await plan(page, name);
    assert.equal(p.cls, 'err', name + ': ' + p.stat + ' / ' + p.plan);
    if (want instanceof RegExp) assert.match(p.stat, want, name);
    else assert.equal(p.stat, want, name);
    assert.equal(p.plan, '', name);
    // "Install" has no plan to carry out.
    await page.click('#ri-apply');
  }
  await page.waitForTimeout(300);
  assert.deepEqual(seen.posts, []);
  assert.deepEqual(snapshot(mgr.dirs.apps), card);
  assert.deepEqual(snapshot(mgr.dirs.mgr), mgrDir);
  assert.deepEqual(seen.errors, []);
  await ctx.close();
});
