#!/usr/bin/env node
// Package builder for app developers: turns a static ARM binary, its manifest values and its asset
// files into a package archive the panel installs from a repository, and adds the version to the
// repository's index.
//
//   node tools/svk-package.mjs --name NAME --version V --binary FILE [options]
//
// See usage() below, and the README for the whole road from source to goggles.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { pathToFileURL } from 'node:url';
import { zipBytes } from './zip_write.mjs';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
export const MANAGER_NAME = 'Sarvik-Manager';
const MAX_BINARY = 32 * 1024 * 1024;

// The panel's own rules for names and asset paths, so that the builder refuses exactly what the
// installer would refuse.
const rules = (() => {
  // Outside the page: no MODE of "app", so the script only defines its functions.
  const ctx = vm.createContext({ MODE: '' });
  vm.runInContext(readFileSync(path.join(ROOT, 'manager/panel/repo.js'), 'utf8'), ctx);
  return { validName: ctx.validName, validateRelPath: ctx.validateRelPath };
})();

function usage() {
  return `usage: node tools/svk-package.mjs --name NAME --version VERSION --binary FILE [options]

  --name NAME          app name on the goggles (1-47 of A-Z a-z 0-9 _ -), or ${MANAGER_NAME}
  --version VERSION    dotted version, for example 1.2.0 (default: the manifest file's)
  --binary FILE        the app: a static 32-bit ARM executable (armhf)
  --manifest FILE      take desc, args, modes and background from an app manifest file
  --desc TEXT          description (overrides the manifest file)
  --args TEXT          default arguments
  --modes LIST         video modes the app works in: normal, av, hdmi joined by ","
  --background 0|1     1: a background service, hidden from the goggles' menu
  --asset PATH=FILE    add FILE as the asset PATH (repeatable)
  --assets DIR         add every file under DIR, under its path relative to DIR
  --repo DIR           write the package to DIR/packages/ and add it to DIR/releases.json
  --base-url URL       the repository's public address, for absolute download addresses in the
                       index (without it they are relative to the repository, which the
                       development repository server resolves itself)
  --out FILE           write the package here (default: NAME-VERSION.zip, or under --repo)
`;
}

function fail(text, showUsage = false) {
  const e = new Error(text);
  e.usage = showUsage;
  throw e;
}

function parseArgs(argv) {
  // Assets keep the order of the command line, which becomes the order in the archive.
  const o = { assets: [] };
  const single = ['name', 'version', 'binary', 'manifest', 'desc', 'args', 'modes', 'background', 'repo',
    'base-url', 'out'];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '-h' || a === '--help') { o.help = true; continue; }
    if (!a.startsWith('--')) fail('unexpected argument: ' + a, true);
    let key = a.slice(2);
    let val;
    const eq = key.indexOf('=');
    if (eq > 0) { val = key.slice(eq + 1); key = key.slice(0, eq); }
    else {
      if (i + 1 >= argv.length) fail('missing value for --' + key, true);
      val = argv[++i];
    }
    if (key === 'asset' || key === 'assets') o.assets.push({ key, val });
    else if (single.includes(key)) o[key] = val;
    else fail('unknown option --' + key, true);
  }
  return o;
}

// The manifest format the goggles read: key=value lines, later lines winning.
export function parseManifest(text) {
  const out = {};
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const eq = line.indexOf('=');
    if (eq < 1) continue;
    out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return out;
}

// What the installer checks, and what a goggles kernel needs: a 32-bit little-endian ARM
// executable without a program interpreter (the goggles have no dynamic loader for apps).
export function checkBinary(bytes) {
  if (bytes.length < 52 || bytes[0] !== 0x7f || bytes[1] !== 0x45 || bytes[2] !== 0x4c || bytes[3] !== 0x46) {
    return 'binary is not an ELF file';
  }
  if (bytes[4] !== 1 || bytes[5] !== 1) return 'binary is not ELF32 little-endian';
  const machine = bytes[18] | (bytes[19] << 8);
  if (machine !== 40) return 'binary is not ARM (e_machine=' + machine + ')';
  if (bytes.length > MAX_BINARY) return 'binary too large (>32 MB)';
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const phoff = dv.getUint32(28, true);
  const phentsize = dv.getUint16(42, true);
  const phnum = dv.getUint16(44, true);
  for (let i = 0; i < phnum; i++) {
    const at = phoff + i * phentsize;
    if (at + 4 > bytes.length) break;
    if (dv.getUint32(at, true) === 3) return 'binary is dynamically linked: link it with -static';
  }
  return null;
}

function checkLine(key, value) {
  if (/[\r\n]/.test(value)) fail(key + ' must be one line');
}

function listFiles(dir, rel = '') {
  const out = [];
  for (const ent of readdirSync(path.join(dir, rel), { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const r = rel ? rel + '/' + ent.name : ent.name;
    if (ent.isDirectory()) out.push(...listFiles(dir, r));
    else if (ent.isFile()) out.push(r);
    else fail('not a regular file: ' + path.join(dir, r));
  }
  return out;
}

// Builds the package. Returns { file, bytes, manifest, sha256 }.
export function buildPackage(o) {
  if (!o.name) fail('--name is required', true);
  if (!o.binary) fail('--binary is required', true);
  const values = o.manifest ? parseManifest(readFileSync(o.manifest, 'utf8')) : {};
  // The version may come from the app's manifest file; the option wins.
  if (o.version === undefined) o.version = values.version;
  if (!o.version) fail('--version is required (or a version= line in --manifest)', true);
  delete values.version;
  delete values.sha256;
  const isManager = o.name === MANAGER_NAME;
  if (!isManager && !rules.validName(o.name)) fail('bad app name (1-47 of A-Z a-z 0-9 _ -): ' + o.name);
  if (!/^[0-9A-Za-z._+-]+$/.test(o.version)) fail('bad version (digits and dots, like 1.2.0): ' + o.version);
  const bin = new Uint8Array(readFileSync(o.binary));
  const why = checkBinary(bin);
  if (why) fail(o.binary + ': ' + why);

  for (const k of ['desc', 'args', 'modes', 'background']) if (o[k] !== undefined) values[k] = o[k];
  const assets = [];
  for (const { key, val } of o.assets || []) {
    if (key === 'assets') {
      for (const r of listFiles(val)) assets.push({ path: r, file: path.join(val, r) });
      continue;
    }
    const eq = val.indexOf('=');
    if (eq < 1) fail('--asset wants PATH=FILE: ' + val, true);
    assets.push({ path: val.slice(0, eq), file: val.slice(eq + 1) });
  }
  if (isManager) {
    for (const k of ['desc', 'args', 'modes', 'background']) {
      if (values[k]) fail('the manager package takes no ' + k);
    }
    if (assets.length) fail('the manager package must hold only the binary and the manifest');
  }
  const seen = new Set();
  for (const a of assets) {
    const bad = rules.validateRelPath(a.path);
    if (bad) fail('asset path rejected: ' + a.path + ' (' + bad + ')');
    if (a.path.toLowerCase().endsWith('.app')) fail('asset path must not end in .app: ' + a.path);
    if (seen.has(a.path)) fail('asset given twice: ' + a.path);
    seen.add(a.path);
  }
  if (values.background !== undefined && values.background !== '0' && values.background !== '1') {
    fail('--background must be 0 or 1');
  }
  if (values.modes) {
    for (const m of values.modes.split(',')) {
      if (!['normal', 'av', 'hdmi'].includes(m.trim())) fail('unknown mode: ' + m + ' (normal, av, hdmi)');
    }
  }
  for (const [k, v] of Object.entries(values)) checkLine(k, v);

  const sha256 = createHash('sha256').update(bin).digest('hex');
  const manifest = { sha256, version: o.version };
  for (const k of ['desc', 'args', 'modes', 'background']) if (values[k] !== undefined) manifest[k] = values[k];
  const manifestText = Object.entries(manifest).map(([k, v]) => k + '=' + v + '\n').join('');

  // One top folder, as the installer expects; its name never reaches the goggles.
  const top = isManager ? MANAGER_NAME : 'Sarvik-' + o.name;
  const entries = [
    { name: top + '/' },
    { name: top + '/' + o.name + '.app', data: bin, mode: 0o755 },
    { name: top + '/manifest', data: manifestText },
  ];
  const dirs = new Set();
  for (const a of assets) {
    const parts = a.path.split('/');
    for (let i = 1; i < parts.length; i++) {
      const d = parts.slice(0, i).join('/');
      if (!dirs.has(d)) { dirs.add(d); entries.push({ name: top + '/' + d + '/' }); }
    }
    entries.push({ name: top + '/' + a.path, data: readFileSync(a.file) });
  }
  return { file: o.name + '-' + o.version + '.zip', bytes: zipBytes(entries), manifest, sha256 };
}

// Writes through a temporary sibling, so that a server reading the file meanwhile never sees
// half of it.
function writeAtomic(file, data) {
  const tmp = file + '.tmp' + process.pid;
  writeFileSync(tmp, data);
  renameSync(tmp, file);
}

// Puts the version first in its entry's versions (an earlier upload of the same version is
// replaced) and makes it the latest.
export function addToIndex(indexFile, name, version, url) {
  let index = { downloads: [] };
  if (existsSync(indexFile)) {
    index = JSON.parse(readFileSync(indexFile, 'utf8'));
    if (!index || typeof index !== 'object' || Array.isArray(index)) throw new Error(indexFile + ': not an index object');
    if (!Array.isArray(index.downloads)) index.downloads = [];
  }
  let entry = index.downloads.find((e) => e && e.name === name);
  if (!entry) {
    entry = { name, versions: [] };
    index.downloads.push(entry);
  }
  if (!Array.isArray(entry.versions)) entry.versions = [];
  entry.versions = [{ version, download_url: url }, ...entry.versions.filter((v) => !v || v.version !== version)];
  if ('latest_version' in entry) entry.latest_version = version;
  writeAtomic(indexFile, JSON.stringify(index, null, 2) + '\n');
  return index;
}

export function main(argv) {
  const o = parseArgs(argv);
  if (o.help) { process.stdout.write(usage()); return 0; }
  const pkg = buildPackage(o);
  let out = o.out;
  if (!out && o.repo) {
    mkdirSync(path.join(o.repo, 'packages'), { recursive: true });
    out = path.join(o.repo, 'packages', pkg.file);
  }
  if (!out) out = pkg.file;
  const rel = o.repo ? path.relative(o.repo, out) : '';
  if (o.repo && (rel.split(path.sep)[0] === '..' || path.isAbsolute(rel))) fail('--out must lie inside --repo');
  writeAtomic(out, pkg.bytes);
  console.log(`package ${out} (${pkg.bytes.length} B, binary sha256 ${pkg.sha256})`);
  if (o.repo) {
    const urlPath = rel.split(path.sep).map(encodeURIComponent).join('/');
    const url = o['base-url'] ? o['base-url'].replace(/\/+$/, '') + '/' + urlPath : urlPath;
    addToIndex(path.join(o.repo, 'releases.json'), o.name, o.version, url);
    console.log(`index ${path.join(o.repo, 'releases.json')}: ${o.name} ${o.version} -> ${url}`);
  }
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (e) {
    process.stderr.write('svk-package: ' + e.message + '\n' + (e.usage ? '\n' + usage() : ''));
    process.exitCode = e.usage ? 2 : 1;
  }
}
