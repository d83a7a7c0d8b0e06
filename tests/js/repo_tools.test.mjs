// The package builder and the development repository server, end to end through real files, a
// real socket and the zip library the panel uses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import JSZip from 'jszip';
import { SOURCE } from './panel_helpers.mjs';
import { startRepoServer, INDEX_PATH } from '../../tools/svk-repo-server.mjs';

const BUILDER = path.join(SOURCE, 'tools/svk-package.mjs');
let dir;

// The smallest file the builder takes for an app: an ELF header of a 32-bit little-endian ARM
// executable, with an optional program header table.
function elf({ cls = 1, machine = 40, interp = false, size = 200 } = {}) {
  const b = Buffer.alloc(size);
  b.set([0x7f, 0x45, 0x4c, 0x46, cls, 1, 1], 0);
  b.writeUInt16LE(2, 16);
  b.writeUInt16LE(machine, 18);
  b.writeUInt32LE(52, 28); // program headers right after the ELF header
  b.writeUInt16LE(32, 42);
  b.writeUInt16LE(2, 44);
  b.writeUInt32LE(1, 52); // PT_LOAD
  b.writeUInt32LE(interp ? 3 : 1, 84);
  return b;
}

function run(...args) {
  return spawnSync(process.execPath, [BUILDER, ...args], { cwd: dir, encoding: 'utf8' });
}

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'svk-repo-tools-'));
  writeFileSync(path.join(dir, 'app.bin'), elf());
  mkdirSync(path.join(dir, 'assets/img'), { recursive: true });
  writeFileSync(path.join(dir, 'assets/img/logo.txt'), 'logo');
  writeFileSync(path.join(dir, 'manifest'), 'desc=From the file\nversion=0.9\nmodes=normal,av\nbackground=1\n');
});
after(() => rmSync(dir, { recursive: true, force: true }));

test('the builder writes a package in the installer\'s layout and indexes it newest first', async () => {
  const repo = path.join(dir, 'repo');
  let r = run('--name', 'clock', '--binary', 'app.bin', '--manifest', 'manifest', '--args', '--row 1',
    '--assets', 'assets', '--asset', 'extra/readme.txt=manifest', '--repo', repo);
  assert.equal(r.status, 0, r.stderr);
  r = run('--name', 'clock', '--version', '1.0', '--binary', 'app.bin', '--repo', repo);
  assert.equal(r.status, 0, r.stderr);

  const zip = await JSZip.loadAsync(readFileSync(path.join(repo, 'packages/clock-0.9.zip')), { checkCRC32: true });
  const files = Object.values(zip.files).filter((f) => !f.dir).map((f) => f.name);
  assert.deepEqual(files, ['Sarvik-clock/clock.app', 'Sarvik-clock/manifest', 'Sarvik-clock/img/logo.txt',
    'Sarvik-clock/extra/readme.txt']);
  const bin = await zip.file('Sarvik-clock/clock.app').async('uint8array');
  assert.deepEqual(Buffer.from(bin), elf());
  assert.equal(await zip.file('Sarvik-clock/manifest').async('string'),
    `sha256=${createHash('sha256').update(elf()).digest('hex')}\nversion=0.9\ndesc=From the file\nargs=--row 1\n` +
    'modes=normal,av\nbackground=1\n');

  // Publishing 0.9 again replaces it and puts it first again.
  r = run('--name', 'clock', '--version', '0.9', '--binary', 'app.bin', '--repo', repo, '--base-url', 'https://repo.example/r/');
  assert.equal(r.status, 0, r.stderr);
  const index = JSON.parse(readFileSync(path.join(repo, 'releases.json'), 'utf8'));
  assert.deepEqual(index.downloads, [{ name: 'clock', versions: [
    { version: '0.9', download_url: 'https://repo.example/r/packages/clock-0.9.zip' },
    { version: '1.0', download_url: 'packages/clock-1.0.zip' },
  ] }]);
});

test('the builder refuses what the goggles or the installer would refuse', () => {
  writeFileSync(path.join(dir, 'x64.bin'), elf({ cls: 2, machine: 62 }));
  writeFileSync(path.join(dir, 'x86.bin'), elf({ machine: 3 }));
  writeFileSync(path.join(dir, 'dyn.bin'), elf({ interp: true }));
  writeFileSync(path.join(dir, 'script.sh'), '#!/bin/sh\necho this is no binary at all, just text\n');
  const base = ['--version', '1', '--binary', 'app.bin'];
  const cases = [
    [['--name', 'x'.repeat(48), ...base], 'bad app name'],
    [['--name', 'a', '--version', '1', '--binary', 'x64.bin'], 'not ELF32 little-endian'],
    [['--name', 'a', '--version', '1', '--binary', 'x86.bin'], 'not ARM (e_machine=3)'],
    [['--name', 'a', '--version', '1', '--binary', 'dyn.bin'], 'dynamically linked'],
    [['--name', 'a', '--version', '1', '--binary', 'script.sh'], 'not an ELF file'],
    [['--name', 'a', ...base, '--asset', 'data/../evil=manifest'], 'asset path rejected: data/../evil (dot component)'],
    [['--name', 'a', ...base, '--asset', 'app=manifest'], 'reserved name'],
    [['--name', 'a', ...base, '--background', 'yes'], '--background must be 0 or 1'],
    [['--name', 'a', ...base, '--modes', 'normal,3d'], 'unknown mode'],
    [['--name', 'a', ...base, '--desc', 'two\nlines'], 'desc must be one line'],
    [['--name', 'Sarvik-Manager', ...base, '--asset', 'x=manifest'], 'only the binary and the manifest'],
  ];
  for (const [args, want] of cases) {
    const r = run(...args, '--out', 'refused.zip');
    assert.notEqual(r.status, 0, args.join(' '));
    assert.match(r.stderr, new RegExp(want.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), args.join(' '));
  }
  assert.throws(() => readFileSync(path.join(dir, 'refused.zip')), { code: 'ENOENT' });
});

test('the repository server answers cross-origin reads and keeps to its directory', async () => {
  const repo = path.join(dir, 'served');
  mkdirSync(path.join(repo, 'packages'), { recursive: true });
  writeFileSync(path.join(repo, 'packages/a-1.zip'), 'zip bytes');
  writeFileSync(path.join(dir, 'secret.txt'), 'secret');
  symlinkSync(path.join(dir, 'secret.txt'), path.join(repo, 'packages/link.zip'));
  writeFileSync(path.join(repo, 'releases.json'), JSON.stringify({ downloads: [{ name: 'a', versions: [
    { version: '1', download_url: 'packages/a-1.zip' }, { version: '0', download_url: 'https://elsewhere.example/a.zip' }] }] }));
  const srv = await startRepoServer({ dir: repo, port: 0 });
  try {
    const origin = { headers: { Origin: 'http://192.168.42.1:8080' } };
    let r = await fetch(srv.url + INDEX_PATH, origin);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('access-control-allow-origin'), '*');
    assert.equal(r.headers.get('cache-control'), 'no-store');
    const index = await r.json();
    assert.deepEqual(index.downloads[0].versions.map((v) => v.download_url),
      [srv.url + '/packages/a-1.zip', 'https://elsewhere.example/a.zip']);

    r = await fetch(index.downloads[0].versions[0].download_url, origin);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('access-control-allow-origin'), '*');
    assert.equal(await r.text(), 'zip bytes');

    for (const p of ['/packages/..%2f..%2fsecret.txt', '/packages/link.zip', '/packages/', '/.hidden', '/nothing.zip']) {
      r = await fetch(srv.url + p);
      assert.equal(r.status, 404, p);
      await r.arrayBuffer();
    }
    r = await fetch(srv.url + '/packages/a-1.zip', { method: 'POST', body: 'x' });
    assert.equal(r.status, 405);
    await r.arrayBuffer();

    rmSync(path.join(repo, 'releases.json'));
    r = await fetch(srv.url + INDEX_PATH);
    assert.equal(r.status, 404);
    await r.arrayBuffer();
  } finally {
    await srv.close();
  }
});
